// The web API through a real HTTP client against the server in this process and simulated units.
#include "server/WebRequests.h"
#include "show/ShowFormat.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>

using namespace servertest;

namespace
{
// Compares the whole mute array, so a channel muted beyond the listed ones fails the check just as
// a missing one does. Channels count from 1 while the array counts from 0: {1, 3, 5} sets places
// 0, 2 and 4, and a channel of 0 would fall outside.
bool onlyMuted(const SimUnitState& state, std::initializer_list<int> channels)
{
    // The empty braces zero the array, so places past a unit's last channel, such as channel 17
    // and up on the 16-channel Booth, must read unmuted too.
    std::array<uint8_t, UnitChannelCount> wanted{};
    for (int channel : channels)
        wanted[static_cast<std::size_t>(channel - 1)] = 1;
    return state.mutes == wanted;
}

// A show of the harness's two units: group "Fronts" = Stage Left 1-2 and all of Booth; snapshot
// "Quiet" = both unmuted at -6 dB.
void writeShow(ServerHarness& harness)
{
    Show show;
    for (std::size_t index = 0; index < 2; ++index)
    {
        ShowUnit unit;
        unit.label = index == 0 ? "Stage Left" : "Booth";
        unit.deviceType = index == 0 ? 4 : 2;
        unit.channels = index == 0 ? 24 : 16;
        // The address is read from the running simulated unit, so the harness has to exist before
        // the show is written.
        unit.address = harness.unit(index).address();
        show.units[harness.mac(index)] = unit;
        // One code step is 0.5 dB, so 12 means -6 dB. The first pass creates "Quiet" through
        // operator[]. The muted list is left empty, which makes a recall unmute the unit.
        show.snapshots["Quiet"].units[harness.mac(index)].attenuationCode = 12;
    }
    show.snapshots["Quiet"].taken = "2026-12-16T03:10:00.000Z";
    // Stage Left joins with channels 1 and 2 only. The empty channel list of Booth stands for the
    // whole unit, as the later mute of its channels 1 to 16 through the group bears out.
    show.groups["Fronts"].members = {{harness.mac(0), {1, 2}, {}}, {harness.mac(1), {}, {}}};
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. A request sent after this function returns therefore finds the show complete.
    std::ofstream(harness.showFile()) << ShowFormat::serialize(show);
}
} // namespace

namespace
{
// {"k0": 0, "k1": 1, ...}
std::string wideObject(int keys)
{
    std::string body = "{";
    // The comma goes in front of the second and later keys, so the text stays valid JSON and
    // reaches the check of the keys. With 3000 keys it is 42,780 bytes long, below the 64 KiB body
    // limit, so its size is not what gets it refused.
    for (int i = 0; i < keys; ++i)
        body += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
    return body + "}";
}
} // namespace

// Sends a table of good reads and bad requests to a single server, then compares the number of set
// commands sent to the units. As no row may change anything, rows can be added or reordered
// without upsetting the others.
TEST(ServerApi, EachEndpointAnswersAndRefusesBadInputChangingNothing)
{
    ServerHarness harness(twoUnits(101));
    writeShow(harness);
    const uint16_t port = harness.port();
    const std::string left = "/api/units/" + harness.mac(0);
    const std::string booth = "/api/units/" + harness.mac(1);

    // answerHolds is searched for in the raw body text, not in parsed JSON, which is why quotes
    // inside a message are written in their escaped form, as in the row that mutes "some".
    struct Case
    {
        std::string method;
        std::string target;
        std::string body;
        unsigned status;
        std::string answerHolds;
    };
    // Channel limits are those of the addressed unit: 25 is one past Stage Left's 24, and 17 is
    // one past Booth's 16. -0.3 dB falls between the 0.5 dB steps. 1e400 is beyond the largest
    // double, about 1.8e308, and 18446744073709551616 is 2 to the 64th, one more than an unsigned
    // 64-bit integer holds. The bytes ff and fe occur nowhere in valid UTF-8.
    const std::vector<Case> cases = {
        {"GET", "/api/units", "", 200, "\"name\":\"Stage Left\""},
        {"GET", left, "", 200, "\"muted\":[1]"},
        {"GET", "/api/units/024B49000009", "", 404, "no unit 02:4b:49:00:00:09 is known"},
        {"GET", "/api/units/not-a-mac", "", 404, "not a MAC address"},
        {"POST", left, "{\"mute\": [2,", 400, "the body is not JSON"},
        {"POST", left, "[1]", 400, "must be a JSON object"},
        {"POST", left, "{}", 400, "nothing to change"},
        {"POST", left, "{\"mute\": [25]}", 400, "channel 25 is out of range"},
        {"POST", booth, "{\"mute\": [17]}", 400, "17"},
        {"POST", left, "{\"mute\": \"some\"}", 400, "a list of channel numbers or \\\"all\\\""},
        {"POST", left, "{\"attenuationDb\": -0.3}", 400, "0.5 dB"},
        {"POST", left, "{\"attenuationDb\": 6}", 400, ""},
        {"POST", left, "{\"attenuationDb\": \"-6\"}", 400, "takes a number of dB"},
        {"POST", left, "{\"volume\": 3}", 400, "unknown key 'volume'"},
        {"POST", left, "{\"mute\": [3], \"unmute\": [3]}", 400, "both muted and unmuted"},
        {"POST", left + "/rename", "{\"name\": \"Bad/Name\"}", 400, "/"},
        {"POST", left + "/rename", "{\"name\": \"a name that is far too long for a unit\"}", 400, "29"},
        {"POST", left + "/rename", "{}", 400, "'name'"},
        {"DELETE", left, "", 405, "GET, POST"},
        {"GET", left + "/identify", "", 405, "POST"},
        {"GET", "/api/nothing", "", 404, "no such resource"},
        {"GET", "/api/snapshots", "", 200, "\"snapshot\":\"Quiet\""},
        {"POST", "/api/snapshots/Loud/recall", "{}", 404, "no snapshot named 'Loud'"},
        {"POST", "/api/snapshots/Quiet/recall", "{\"dryRun\": 1}", 400, "true or false"},
        {"POST", "/api/snapshots", "{\"name\": \"\"}", 400, "'name'"},
        {"POST", "/api/snapshots", "{\"name\": \"X\", \"colour\": 1}", 400, "unknown key 'colour'"},
        {"GET", "/api/groups", "", 200, "\"group\":\"Fronts\""},
        {"POST", "/api/groups/Backs", "{\"mute\": true}", 404, "no group named 'Backs'"},
        {"POST", "/api/groups/Fronts", "{\"mute\": true, \"attenuationDb\": -3}", 400, "either"},
        {"POST", "/api/groups/Fronts", "{\"mute\": 1}", 400, "true or false"},
        {"POST", "/api/units/%zz", "{}", 400, "%-escape"},
        {"POST", left, "{\"mute\": " + std::string(20000, '[') + std::string(20000, ']') + "}", 400,
         "nests deeper"},
        // Numbers the parser cannot hold, keys given twice, wide objects, broken UTF-8: all 400.
        {"POST", left, "{\"attenuationDb\": 1e400}", 400, "not JSON that this server can take"},
        {"POST", "/api/login", "{\"passphrase\": 1e400}", 400, "not JSON that this server can take"},
        {"POST", left, "{\"mute\": [18446744073709551616]}", 400, "not a channel number"},
        {"POST", left, "{\"mute\": [1], \"mute\": [2]}", 400, "'mute' is given twice"},
        {"POST", "/api/snapshots", "{\"name\": \"A\", \"note\": {\"x\": 1, \"x\": 2}}", 400, "given twice"},
        {"POST", left, "{\"mute\": [1], \"name\": \"\xff\xfe\"}", 400, "not JSON"},
        {"POST", left, wideObject(3000), 400, "unknown key"},
        {"POST", left, "{\"mute\": [" + std::string(30000, '1') + "]}", 400, ""},
    };
    // Counted once before the loop and compared once after it, so a mismatch says that some row
    // reached a unit but not which one.
    const std::size_t setsBefore = harness.setCount();
    for (const auto& c : cases)
    {
        HttpCall call;
        call.method = c.method;
        call.target = c.target;
        call.body = c.body;
        const auto result = http(port, call);
        EXPECT_EQ(result.status, c.status)
            << c.method << " " << c.target << " " << c.body << " -> " << result.body;
        EXPECT_NE(result.body.find(c.answerHolds), std::string::npos)
            << c.method << " " << c.target << " " << c.body << " -> " << result.body;
        // Refusals carry the JSON type too, so a client can parse an error the same way as a
        // result.
        EXPECT_EQ(result.header("content-type"), "application/json") << c.target;
    }
    EXPECT_EQ(harness.setCount(), setsBefore) << "a refused request sent something to a unit";

    // A body that is not JSON by its type, and one beyond 64 KiB.
    HttpCall form;
    // The expected 415 rather than 400 shows that the declared type is judged before the body is
    // parsed, since "mute=3" would not parse as JSON either.
    form.method = "POST";
    form.target = left;
    form.body = "mute=3";
    form.contentType = "application/x-www-form-urlencoded";
    EXPECT_EQ(http(port, form).status, 415u);
    // The padding alone is 70 * 1024 = 71,680 bytes against a limit of 65,536. "pad" is not a key
    // the API knows either, so 413 instead of 400 shows that size is judged before content.
    const auto large = post(port, left, "{\"mute\": [1], \"pad\": \"" + std::string(70 * 1024, 'x') + "\"}");
    EXPECT_EQ(large.status, 413u) << large.body;
    EXPECT_EQ(harness.setCount(), setsBefore);
}

// One continuous story: the steps start from the state that earlier ones left in the units and in
// the show file, so they cannot be reordered freely. Answers of the API are compared with what the
// simulated units received or what the show file holds.
TEST(ServerApi, ChangesGoThroughTheModelAndAnswerWithTheConfirmingReport)
{
    ServerHarness harness(twoUnits(102));
    writeShow(harness);
    const uint16_t port = harness.port();
    const std::string left = "/api/units/" + harness.mac(0);

    // The event position is read before the request and given to waitForSet as its start. Read
    // afterwards, it could already lie behind the set command that the request caused.
    std::size_t from = harness.simulator().eventCount();
    auto changed = post(port, left, R"({"mute": [3, 5], "attenuationDb": -12.5})");
    ASSERT_EQ(changed.status, 200u) << changed.body;
    // On top of what the unit reported: channel 1 stays muted.
    EXPECT_EQ(changed.json()["muted"], Json::parse("[1, 3, 5]"));
    // -12.5 dB divided by the step of -0.5 dB gives code 25.
    EXPECT_EQ(changed.json()["attenuationCode"], 25);
    EXPECT_TRUE(harness.waitForSet(
        0,
        [](const SimUnitState& s) {
            return onlyMuted(s, {1, 3, 5}) && s.attenuation == 25;
        },
        from));

    changed = post(port, left, R"({"unmute": "all"})");
    ASSERT_EQ(changed.status, 200u) << changed.body;
    EXPECT_EQ(changed.json()["muted"], Json::array());
    // The request names only mutes, so the attenuation code must come through unchanged from the
    // step before.
    EXPECT_EQ(changed.json()["attenuationCode"], 25);

    // Rename and identify under the CLI's rules; the new name shows in the unit list.
    const auto renamed = post(port, left + "/rename", R"({"name": "FOH Left"})");
    ASSERT_EQ(renamed.status, 200u) << renamed.body;
    EXPECT_EQ(renamed.json()["unit"]["name"], "FOH Left");
    EXPECT_EQ(renamed.json()["previousName"], "Stage Left");
    // Reads the name from the simulated unit itself, and the next line through a fresh GET, so the
    // rename is not judged by its own answer alone.
    EXPECT_EQ(harness.unit(0).record().unitName(), "FOH Left");
    EXPECT_EQ(get(port, left).json()["unit"]["name"], "FOH Left");
    const auto identified = post(port, "/api/units/" + harness.mac(1) + "/identify", "");
    EXPECT_EQ(identified.status, 200u) << identified.body;
    EXPECT_EQ(identified.json()["identify"], "sent");

    // Recall: each unit gets the snapshot's whole state; the show remembers it as active.
    from = harness.simulator().eventCount();
    // Stage Left stands at code 25 at this point with nothing muted, so the recall has to send it
    // the snapshot's code 12.
    const auto recalled = post(port, "/api/snapshots/Quiet/recall", "{}");
    ASSERT_EQ(recalled.status, 200u) << recalled.body;
    EXPECT_EQ(recalled.json()["ok"], true);
    const Json recallResults = recalled.json()["results"]; // named: the loop must not outlive it
    for (const auto& line : recallResults)
        EXPECT_TRUE(line["result"] == "applied" || line["result"] == "unchanged") << line.dump();
    EXPECT_TRUE(harness.waitForSet(
        0, [](const SimUnitState& s) { return onlyMuted(s, {}) && s.attenuation == 12; }, from));
    EXPECT_TRUE(harness.waitForSet(
        1, [](const SimUnitState& s) { return onlyMuted(s, {}) && s.attenuation == 12; }, from));
    const auto snapshots = get(port, "/api/snapshots").json();
    EXPECT_EQ(snapshots["active"], "Quiet");
    EXPECT_EQ(snapshots["modified"], false);

    // The dry run of a recall that matches already changes nothing.
    const auto dry = post(port, "/api/snapshots/Quiet/recall", R"({"dryRun": true})");
    ASSERT_EQ(dry.status, 200u);
    const Json dryResults = dry.json()["results"];
    for (const auto& line : dryResults)
    {
        EXPECT_EQ(line["result"], "dryRun");
        // Both units hold the state of "Quiet" since the recall, so the dry run finds no channel
        // left to mute.
        EXPECT_EQ(line["mute"], Json::array());
    }

    // A group: only its member channels change; its state follows the reports.
    from = harness.simulator().eventCount();
    const auto grouped = post(port, "/api/groups/Fronts", R"({"mute": true})");
    ASSERT_EQ(grouped.status, 200u) << grouped.body;
    // The recall left nothing muted, so finding exactly channels 1 and 2 shows that the mute did
    // not spread to channels 3 to 24.
    EXPECT_TRUE(harness.waitForSet(
        0,
        [](const SimUnitState& s) {
            return onlyMuted(s, {1, 2});
        },
        from));
    EXPECT_TRUE(harness.waitForSet(
        1,
        [](const SimUnitState& s) {
            return onlyMuted(s, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
        },
        from));
    const auto groups = get(port, "/api/groups").json();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["state"], "muted");
    // The group's mute moves the units away from "Quiet", so what read false right after the
    // recall must now read true.
    EXPECT_EQ(get(port, "/api/snapshots").json()["modified"], true);

    // A new snapshot from what the units report.
    const auto saved = post(port, "/api/snapshots", R"({"name": "Muted fronts", "note": "test"})");
    ASSERT_EQ(saved.status, 201u) << saved.body;
    EXPECT_EQ(saved.json()["units"].size(), 2u);
    // The lambda closes its stream before parsing starts and hands over the file as one string.
    // Reading from disk shows that the server stored the new snapshot and does not merely hold it
    // in memory.
    const auto show = ShowFormat::parse(
        [&]
        {
            std::ifstream in(harness.showFile());
            return std::string(std::istreambuf_iterator<char>(in), {});
        }(),
        harness.showFile());
    ASSERT_TRUE(show.ok()) << show.error();
    EXPECT_EQ(show.value().snapshots.at("Muted fronts").units.at(harness.mac(0)).muted,
              (std::vector<int>{1, 2}));
    // Taking a snapshot does not make it the active one; only the earlier recall did that.
    EXPECT_EQ(show.value().active, "Quiet");

    // A unit of the show that is not there: the others are recalled, the answer says which one is missing.
    Show withGhost = show.value();
    withGhost.units["02:00:00:00:00:99"] = ShowUnit{"Ghost", 2, 16, "127.0.0.99", "", {}};
    // "Ghostly" starts as a copy of "Quiet", so the two simulated units already have their
    // entries. The next line adds a third, for which no simulated unit answers.
    withGhost.snapshots["Ghostly"] = withGhost.snapshots.at("Quiet");
    withGhost.snapshots["Ghostly"].units["02:00:00:00:00:99"].attenuationCode = 2;
    // The file is replaced while the server runs. The recalls below must find "Ghostly", so they
    // depend on the server taking up the file's new content.
    std::ofstream(harness.showFile()) << ShowFormat::serialize(withGhost);
    for (const std::string body : {R"({"dryRun": true})", "{}"})
    {
        const auto partial = post(port, "/api/snapshots/Ghostly/recall", body);
        // An incomplete recall is still a 200: a caller has to look at "ok" and the result lines
        // to learn that a unit was left out. The dry run and the real recall must report the gap
        // alike.
        ASSERT_EQ(partial.status, 200u) << partial.body;
        EXPECT_EQ(partial.json()["ok"], false) << body;
        const Json lines = partial.json()["results"];
        const auto ghost =
            std::find_if(lines.begin(), lines.end(),
                         [](const Json& line) { return line["unit"]["mac"] == "02:00:00:00:00:99"; });
        // Has to be fatal, because the checks after it dereference the iterator, which is not
        // allowed for end().
        ASSERT_NE(ghost, lines.end());
        EXPECT_EQ((*ghost)["result"], "missing");
        EXPECT_NE((*ghost)["message"].get<std::string>().find("Ghost (02:00:00:00:00:99) is not found"),
                  std::string::npos);
    }

    // 202 is HTTP's "accepted": the test checks that the scan is taken on, not what it finds.
    const auto scan = post(port, "/api/scan", "");
    EXPECT_EQ(scan.status, 202u) << scan.body;
}

// The watcher is connected before the change is posted as a separate HTTP request, so what it
// learns of the change comes over the live stream. At the end its whole message list is checked
// for gaps.
TEST(ServerApi, AChangeFromOneClientShowsOnAnotherClientsLiveStream)
{
    ServerHarness harness(twoUnits(103));
    const uint16_t port = harness.port();
    WsClient watcher(port, "/api/ws");
    ASSERT_TRUE(watcher.open());
    const auto hello = watcher.waitFor([](const Json& m) { return m["event"] == "hello"; }, WaitLimit);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["role"], "operator");
    const auto sync = watcher.waitFor([](const Json& m) { return m["event"] == "sync"; }, WaitLimit);
    ASSERT_TRUE(sync);
    ASSERT_EQ((*sync)["units"].size(), 2u);

    // The searches below start at messages that arrive from here on, so neither the hello nor the
    // first sync can satisfy them.
    const std::size_t from = watcher.count();
    ASSERT_EQ(post(port, "/api/units/" + harness.mac(1), R"({"mute": [7]})").status, 200u);
    const auto state = watcher.waitFor(
        [&](const Json& m) {
            return m["event"] == "state" && m["unit"]["mac"] == harness.mac(1) &&
                   m["muted"] == Json::parse("[7]");
        },
        WaitLimit, from);
    EXPECT_TRUE(state);
    // Starts from the same position as the search before it, so the test holds whichever of the
    // two events comes first.
    const auto sent =
        watcher.waitFor([](const Json& m) { return m["event"] == "changeSent"; }, WaitLimit, from);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["origin"], "web operator 127.0.0.1");

    // Numbers increase by one, with nothing lost.
    uint64_t last = 0;
    for (const auto& message : watcher.messages())
    {
        if (message["event"] == "hello")
            continue;
        // Zero stands for no number seen yet, and a sync sets a new starting point instead of
        // being compared. After a sync numbered 40, for example, the next message must carry 41
        // and the one after it 42.
        if (last != 0 && message["event"] != "sync")
        {
            EXPECT_EQ(message["sequence"].get<uint64_t>(), last + 1) << message.dump();
        }
        last = message["sequence"].get<uint64_t>();
    }
}

// Walks one group through three changes that build on one another. The expected values follow from
// the order of the steps and from the units' differing attenuations at the start.
TEST(ServerApi, AGroupsStateGoesOutOnTheLiveStreamAsItsMemberUnitsReport)
{
    ServerHarness harness(twoUnits(105));
    writeShow(harness);
    const uint16_t port = harness.port();
    WsClient watcher(port, "/api/ws");
    ASSERT_TRUE(watcher.open());
    ASSERT_TRUE(watcher.waitFor([](const Json& m) { return m["event"] == "sync"; }, WaitLimit));

    // Stage Left reports channel 1 muted at -10 dB, Booth nothing muted at 0 dB.
    const auto groups = get(port, "/api/groups").json();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["state"], "mixed");
    EXPECT_EQ(groups[0]["reportedState"], "mixed");
    // A group has a single attenuation only when its member units agree. Otherwise the field is
    // JSON null, which compares equal to nullptr.
    EXPECT_EQ(groups[0]["attenuationDb"], nullptr) << "the units' attenuations differ";

    struct Step
    {
        const char* body;
        const char* state;
        Json attenuationDb;
    };
    // The mute leaves -10 and 0 dB in place, so the attenuation stays null. Setting -6 makes the
    // units agree and keeps the mute, and the last step lifts the mute and keeps -6.
    for (const Step& step :
         {Step{R"({"mute": true})", "muted", nullptr}, Step{R"({"attenuationDb": -6})", "muted", -6.0},
          Step{R"({"mute": false})", "unmuted", -6.0}})
    {
        const std::size_t from = watcher.count();
        ASSERT_EQ(post(port, "/api/groups/Fronts", step.body).status, 200u) << step.body;
        // Group events with an intermediate state may come while only one of the units has
        // reported. The predicate waits for the expected pair of state and attenuation and passes
        // over the rest.
        const auto told = watcher.waitFor(
            [&](const Json& m)
            {
                return m["event"] == "group" && m["group"] == "Fronts" && m["state"] == step.state &&
                       m["attenuationDb"] == step.attenuationDb;
            },
            WaitLimit, from);
        ASSERT_TRUE(told) << step.body;
        EXPECT_EQ((*told)["reportedState"], step.state) << step.body;
        EXPECT_EQ(get(port, "/api/groups").json()[0]["state"], step.state) << step.body;
    }
}

TEST(ServerApi, AReconnectingClientGetsWhatItMissedOrTheWholeState)
{
    ServerHarness harness(twoUnits(104));
    const uint16_t port = harness.port();
    uint64_t seen = 0;
    std::string instance;
    {
        // The inner scope destroys the first client, so the change posted after it happens while
        // that client is away. Only the last sequence number and the instance are carried out of
        // the scope, and they are what the next connection resumes with.
        WsClient first(port, "/api/ws");
        const auto hello = first.waitFor([](const Json& m) { return m["event"] == "hello"; }, WaitLimit);
        ASSERT_TRUE(hello);
        instance = (*hello)["instance"];
        const auto sync = first.waitFor([](const Json& m) { return m["event"] == "sync"; }, WaitLimit);
        ASSERT_TRUE(sync);
        seen = (*sync)["sequence"];
    }
    // Missed while away.
    ASSERT_EQ(post(port, "/api/units/" + harness.mac(0), R"({"mute": [4]})").status, 200u);

    // The two parameters belong together: a sequence number has a meaning only within the server
    // run that the instance names.
    WsClient resumed(port, "/api/ws?since=" + std::to_string(seen) + "&instance=" + instance);
    // Stage Left started with channel 1 muted, so muting channel 4 gives [1, 4] and not [4].
    const auto missed = resumed.waitFor(
        [&](const Json& m) { return m["event"] == "state" && m["muted"] == Json::parse("[1, 4]"); },
        WaitLimit);
    ASSERT_TRUE(missed);
    for (const auto& message : resumed.messages())
    {
        EXPECT_NE(message["event"], "sync") << "a client that can resume gets no whole state";
        if (message["event"] != "hello")
        {
            // The replay begins after the last number the client saw; a message at or below it
            // would be a repeat.
            EXPECT_GT(message["sequence"].get<uint64_t>(), seen);
        }
    }

    // Numbers from another run of the server mean nothing: the whole state instead.
    WsClient stranger(port, "/api/ws?since=" + std::to_string(seen) + "&instance=0123456789abcdef");
    const auto sync = stranger.waitFor([](const Json& m) { return m["event"] == "sync"; }, WaitLimit);
    ASSERT_TRUE(sync);
    bool found = false;
    // The order of the units in the sync is not assumed: one entry with the right MAC and mutes is
    // enough.
    for (const auto& unit : (*sync)["units"])
        found = found || (unit["unit"]["mac"] == harness.mac(0) && unit["muted"] == Json::parse("[1, 4]"));
    EXPECT_TRUE(found) << sync->dump();
}

namespace
{
// Unpacks in rounds of 16 KiB until zlib reports something other than Z_OK. A failure gives back a
// text in parentheses, so the comparison with the expected page fails and prints the reason.
std::string gunzip(const std::string& packed)
{
    z_stream stream{};
    // Adding 16 to the window bits makes zlib accept the gzip wrapper only; a zlib-wrapped or bare
    // deflate body ends in an error.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return "(inflateInit2 failed)";
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    std::string text;
    char chunk[16384];
    int status = Z_OK;
    while (status == Z_OK)
    {
        // Output space has to be offered anew in each round. What inflate leaves unused is
        // subtracted afterwards: with 384 of the 16384 bytes left over, 16000 are appended.
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        // When the input ends early, inflate can make no further progress and returns Z_BUF_ERROR,
        // so the loop ends without Z_STREAM_END instead of running forever.
        status = inflate(&stream, Z_NO_FLUSH);
        text.append(chunk, sizeof chunk - stream.avail_out);
    }
    // Reached after success and failure alike, so zlib's internal state is released in both cases.
    inflateEnd(&stream);
    return status == Z_STREAM_END ? text : "(not a whole gzip stream)";
}

// The lower-case header lines of a raw HTTP response, and what came after them.
std::pair<std::string, std::string> splitRawResponse(const std::string& raw)
{
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return {"", ""};
    // Keeps the line break after the last header, so a search for a header line together with its
    // "\r\n" works wherever the line stands. The body starts four bytes after the mark, past both
    // line breaks.
    std::string head = raw.substr(0, end + 2);
    // Lower-cases header values along with their names. The lambda takes an unsigned char because
    // tolower is undefined for negative char values.
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return {head, raw.substr(end + 4)};
}
} // namespace

TEST(ServerApi, PagesGoCompressedToClientsThatTakeGzipAndWholeToOthers)
{
    ServerHarness harness(twoUnits(109));
    const uint16_t port = harness.port();
    struct Case
    {
        std::string acceptEncoding; // "-": no header
        bool gzip;
    };
    // A quality of zero means "not acceptable", while 0.001 still allows gzip. "*" covers gzip
    // unless gzip is named itself, so "gzip;q=0.000, *" stays uncompressed. Names match in either
    // case, and empty places in the list are skipped.
    const std::vector<Case> cases = {
        {"-", false},
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"GZIP", true},
        {"x-gzip", true},
        {"br;q=1.0, gzip;q=0.5", true},
        {"deflate, br", false},
        {"identity", false},
        {"gzip;q=0", false},
        {"gzip;q=0.000, *", false},
        {"*", true},
        {"*;q=0", false},
        {",,, gzip ;q=1", true},
        {"gzip;q=0.001", true},
    };
    for (const std::string target : {"/", "/app.js", "/style.css", "/login", "/login.js"})
    {
        const auto whole = get(port, target);
        ASSERT_EQ(whole.status, 200u) << target;
        // Guards the size comparison below: gzip adds a header and trailer of its own, so a nearly
        // empty file could grow when packed.
        ASSERT_GT(whole.body.size(), 100u) << target;
        for (const auto& c : cases)
        {
            std::vector<std::pair<std::string, std::string>> headers;
            if (c.acceptEncoding != "-")
                headers.emplace_back("Accept-Encoding", c.acceptEncoding);
            const auto answer = get(port, target, headers);
            const std::string what = target + " with Accept-Encoding: " + c.acceptEncoding;
            ASSERT_EQ(answer.status, 200u) << what;
            // Vary is expected on uncompressed answers as well. Without it a shared cache could
            // hand the form stored for one client to another that cannot take it.
            EXPECT_EQ(answer.header("vary"), "Accept-Encoding") << what;
            EXPECT_EQ(answer.header("content-type"), whole.header("content-type")) << what;
            if (c.gzip)
            {
                EXPECT_EQ(answer.header("content-encoding"), "gzip") << what;
                EXPECT_LT(answer.body.size(), whole.body.size()) << what;
                EXPECT_EQ(gunzip(answer.body), whole.body) << what;
            }
            else
            {
                EXPECT_EQ(answer.header("content-encoding"), "") << what;
                EXPECT_EQ(answer.body, whole.body) << what;
            }
        }
    }

    // HEAD: the headers a GET would get, and no body, compressed or not.
    for (const bool gzip : {false, true})
    {
        const std::string acceptEncoding = gzip ? "Accept-Encoding: gzip\r\n" : "";
        // "Connection: close" makes the server end the connection after one answer, so the raw
        // text holds a single response.
        const auto [getHead, getBody] =
            splitRawResponse(rawExchange(port, "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                   acceptEncoding + "Connection: close\r\n\r\n"));
        const auto [head, body] =
            splitRawResponse(rawExchange(port, "HEAD /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                   acceptEncoding + "Connection: close\r\n\r\n"));
        EXPECT_EQ(head, getHead) << "gzip " << gzip;
        EXPECT_EQ(body, "") << "gzip " << gzip;
        // The length announced for HEAD must be that of the GET body in the same encoding, which
        // is the compressed size when gzip is accepted.
        EXPECT_NE(head.find("content-length: " + std::to_string(getBody.size()) + "\r\n"), std::string::npos)
            << head;
        EXPECT_EQ(head.find("content-encoding: gzip") != std::string::npos, gzip) << head;
    }

    // Answers that are not files of the page are not compressed, nor said to depend on it.
    const auto units = get(port, "/api/units", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(units.status, 200u);
    EXPECT_EQ(units.header("content-encoding"), "");
    EXPECT_EQ(get(port, "/missing.js", {{"Accept-Encoding", "gzip"}}).header("content-encoding"), "");
}

// The page is native ES modules: every one it imports, and every one it preloads, is served as
// JavaScript under the page's own policy, which lets module scripts from the server itself run.
TEST(ServerApi, EveryModuleOfThePageIsServedAsJavaScriptUnderItsPolicy)
{
    ServerHarness harness(twoUnits(106));
    const uint16_t port = harness.port();
    const auto page = get(port, "/");
    ASSERT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find(R"(<script type="module" src="/app.js">)"), std::string::npos);
    const std::regex preload(R"re(<link rel="modulepreload" href="([^"]+)">)re");
    std::set<std::string> preloaded;
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), preload);
         it != std::sregex_iterator(); ++it)
        preloaded.insert((*it)[1]);

    // Imports are relative to the importing module: "./js/x.js" from /app.js, "./x.js" from /js/*.
    const std::regex import(R"re(from "\./([^"]+)")re");
    std::set<std::string> imported;
    // toRead is a work list and read the set of paths already fetched. A module that several
    // others import, or that is part of a circle of imports, is fetched once, because insert
    // reports it as known.
    std::vector<std::string> toRead{"/app.js"};
    std::set<std::string> read;
    while (!toRead.empty())
    {
        const std::string path = toRead.back();
        toRead.pop_back();
        if (!read.insert(path).second)
            continue;
        const auto module = get(port, path);
        ASSERT_EQ(module.status, 200u) << path;
        EXPECT_EQ(module.header("content-type"), "text/javascript; charset=utf-8") << path;
        EXPECT_EQ(module.header("content-security-policy"), WebRequests::contentSecurityPolicy) << path;
        // Keeps the path up to its last slash: "/js/x.js" gives "/js/" and "/app.js" gives "/".
        // Put in front of a relative import, this makes a path the server can be asked for.
        const std::string folder = path.substr(0, path.rfind('/') + 1);
        for (auto it = std::sregex_iterator(module.body.begin(), module.body.end(), import);
             it != std::sregex_iterator(); ++it)
        {
            imported.insert(folder + (*it)[1].str());
            toRead.push_back(folder + (*it)[1].str());
        }
    }
    // Without a lower bound, two empty sets would compare equal below, and the test would pass
    // when the patterns no longer match the text.
    EXPECT_GT(imported.size(), 10u);
    // Sets make order and repeats irrelevant. app.js enters the imported set only if a module
    // imports it, so a preload for app.js alone would count as a difference.
    EXPECT_EQ(preloaded, imported) << "the page preloads exactly the modules app.js needs";
}

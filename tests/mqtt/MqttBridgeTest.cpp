// The MQTT bridge against a real broker (mosquitto, on loopback) and simulated units, with
// mosquitto_sub and mosquitto_pub as independent clients.
#include "tests/mqtt/MqttTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace
{
using namespace mqtttest;

constexpr const char* root = "oru/test";

std::string stateTopic(const std::string& mac)
{
    return std::string(root) + "/units/" + mac + "/state";
}

std::size_t countTopic(const Subscriber& subscriber, const std::string& topic)
{
    std::size_t count = 0;
    for (const auto& message : subscriber.messages())
        if (message.topic == topic)
            ++count;
    return count;
}

// The result published for a command on `topic`, from message index `from` on.
std::optional<Json> resultOf(const Subscriber& subscriber, const std::string& topic, std::size_t from = 0)
{
    const auto result = subscriber.waitForTopic(topic + "/result", WaitLimit, from);
    if (!result)
        return std::nullopt;
    return result->json();
}

TEST(MqttBridgeTest, EachUnitsStateIsTheApisObjectRetainedAndPublishedOnlyWhenItChanges)
{
    Broker broker;
    BridgeHarness harness(broker, twoUnits(1), {});
    Subscriber live(broker, {std::string(root) + "/#"});
    for (std::size_t unit = 0; unit < 2; ++unit)
    {
        ASSERT_TRUE(live.waitFor(
            [&](const Received& message) {
                return message.topic == stateTopic(harness.mac(unit)) &&
                       message.json() == harness.unitJson(unit);
            }))
            << harness.mac(unit);
        ASSERT_TRUE(live.waitFor(
            [&](const Received& message)
            {
                return message.topic == std::string(root) + "/units/" + harness.mac(unit) + "/availability" &&
                       message.payload == "online";
            }));
    }
    // A subscriber that comes later gets the retained status, state and availability at once.
    Subscriber late(broker, {std::string(root) + "/#"});
    std::map<std::string, Received> retained;
    for (const auto& message : late.messages())
        if (message.retained)
            retained[message.topic] = message;
    for (std::size_t unit = 0; unit < 2; ++unit)
    {
        const std::string units = std::string(root) + "/units/" + harness.mac(unit);
        ASSERT_TRUE(retained.count(units + "/state")) << units;
        EXPECT_EQ(retained[units + "/state"].json(), harness.unitJson(unit));
        EXPECT_EQ(retained[units + "/availability"].payload, "online");
    }
    EXPECT_EQ(retained[std::string(root) + "/status"].payload, "online");

    // Reports that change nothing publish nothing; the next change is the next state message.
    const std::string topic = stateTopic(harness.mac(0));
    const std::size_t before = countTopic(live, topic);
    const std::size_t messagesBefore = live.messages().size();
    ASSERT_TRUE(harness.unit(0).sendStateReport());
    ASSERT_TRUE(harness.unit(0).sendStateReport());
    SimUnitState changed = harness.unit(0).state();
    changed.attenuation = 41;
    harness.unit(0).setState(changed);
    ASSERT_TRUE(harness.unit(0).sendStateReport());
    const auto next = live.waitFor([&](const Received& message) { return message.topic == topic; }, WaitLimit,
                                   messagesBefore);
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->retained); // live, to a subscriber already there
    EXPECT_EQ(next->json()["attenuationCode"], 41);
    EXPECT_EQ(next->json()["attenuationDb"], -20.5);
    EXPECT_EQ(countTopic(live, topic), before + 1);

    // Each report is an event on the event stream, which is never retained.
    const auto event = live.waitFor(
        [&](const Received& message) {
            return message.topic == std::string(root) + "/events" && message.json()["attenuationCode"] == 41;
        });
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->retained);
    EXPECT_EQ(event->json()["event"], "state");
    Subscriber events(broker, {std::string(root) + "/events"});
    EXPECT_TRUE(events.messages().empty());
}

TEST(MqttBridgeTest, AMuteThroughMosquittoPubReachesTheUnitAndItsResultComesBack)
{
    Broker broker;
    BridgeHarness harness(broker, twoUnits(2), {});
    Subscriber subscriber(broker, {std::string(root) + "/#"});
    Subscriber replies(broker, {"replies/#"}, {"-F", "%t|%D|%p"});
    const std::string set = std::string(root) + "/units/" + harness.mac(1) + "/set";

    const std::size_t from = subscriber.messages().size();
    ASSERT_EQ(publish(broker, set, R"({"mute":[3]})"), 0);
    EXPECT_TRUE(harness.waitForSet(1, [](const SimUnitState& state) { return state.mutes[2] != 0; }));
    const auto result = resultOf(subscriber, set, from);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["status"], 200);
    EXPECT_EQ((*result)["body"]["muted"], Json::array({3}));
    EXPECT_TRUE(subscriber.waitFor(
        [&](const Received& message) {
            return message.topic == stateTopic(harness.mac(1)) && message.json()["muted"] == Json::array({3});
        },
        WaitLimit, from));

    // With an MQTT 5 response topic, the result goes there with the correlation data.
    ASSERT_EQ(publish(broker, set, R"({"unmute":[3]})",
                      {"-D", "publish", "response-topic", "replies/desk", "-D", "publish", "correlation-data",
                       "req-7"}),
              0);
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    std::string reply;
    while (reply.empty() && std::chrono::steady_clock::now() < deadline)
    {
        for (const auto& line : replies.lines())
            if (line.rfind("replies/desk|", 0) == 0)
                reply = line;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.substr(0, 19), "replies/desk|req-7|");
    const Json body = Json::parse(reply.substr(19));
    EXPECT_EQ(body["status"], 200);
    EXPECT_EQ(body["body"]["muted"], Json::array());

    // A response topic where units or sites listen is not used: the result takes the usual topic.
    const std::size_t again = subscriber.messages().size();
    ASSERT_EQ(
        publish(broker, set, R"({"mute":[4]})",
                {"-D", "publish", "response-topic", std::string(root) + "/units/" + harness.mac(0) + "/set"}),
        0);
    const auto redirected = resultOf(subscriber, set, again);
    ASSERT_TRUE(redirected);
    EXPECT_EQ((*redirected)["status"], 200);
    EXPECT_FALSE(
        subscriber.waitForTopic(std::string(root) + "/units/" + harness.mac(0) + "/set", 200ms, again));
}

TEST(MqttBridgeTest, BadCommandsGetAnErrorResultAndChangeNothing)
{
    Broker broker;
    BridgeHarness harness(broker, twoUnits(3), {});
    Subscriber subscriber(broker, {std::string(root) + "/#"});
    const std::string booth = std::string(root) + "/units/" + harness.mac(1);
    const std::size_t setsBefore = harness.setCount();
    struct Case
    {
        std::string topic;
        std::string payload;
        unsigned status;
        const char* words;
    };
    const std::vector<Case> cases{
        {booth + "/set", "{\"mute\": [1", 400, ""},
        {booth + "/set", R"({"mute":[17]})", 400, "17"},
        {booth + "/set", R"({"attenuationDb":-200})", 400, ""},
        {booth + "/set", R"({"volume":3})", 400, "volume"},
        {booth + "/set", std::string(9000, ' '), 413, "8192 bytes"},
        {std::string(root) + "/units/02:00:00:00:00:01/set", R"({"mute":[1]})", 404, "02:00:00:00:00:01"},
        {std::string(root) + "/units/not-a-mac/identify", "{}", 404, "not-a-mac"},
        {std::string(root) + "/snapshots/Nothing/recall", "{}", 404, "Nothing"},
        {std::string(root) + "/snapshots/recall", R"({"dryRun":true})", 400, "snapshot"},
        {std::string(root) + "/groups/Nobody/set", R"({"mute":true})", 404, "Nobody"},
    };
    for (const auto& item : cases)
    {
        const std::size_t from = subscriber.messages().size();
        ASSERT_EQ(publish(broker, item.topic, item.payload), 0);
        const auto result = resultOf(subscriber, item.topic, from);
        ASSERT_TRUE(result) << item.topic << " " << item.payload.substr(0, 40);
        EXPECT_EQ((*result)["status"], item.status) << item.topic << " " << item.payload.substr(0, 40);
        EXPECT_NE((*result)["body"]["error"].get<std::string>().find(item.words), std::string::npos)
            << (*result)["body"]["error"];
    }
    // A retained command is refused, and cleared at the broker so that no later subscriber gets it.
    const std::size_t from = subscriber.messages().size();
    ASSERT_EQ(publish(broker, booth + "/set", R"({"mute":"all"})", {"-r"}), 0);
    const auto retained = resultOf(subscriber, booth + "/set", from);
    ASSERT_TRUE(retained);
    EXPECT_EQ((*retained)["status"], 400);
    EXPECT_NE((*retained)["body"]["error"].get<std::string>().find("retain"), std::string::npos);
    ASSERT_TRUE(subscriber.waitFor([&](const Received& message)
                                   { return message.topic == booth + "/set" && message.payload.empty(); },
                                   WaitLimit, from));
    Subscriber later(broker, {booth + "/set"});
    EXPECT_TRUE(later.messages().empty());

    EXPECT_EQ(harness.setCount(), setsBefore);
    EXPECT_EQ(harness.unit(1).state(), SimUnitState{});
    EXPECT_GE(harness.bridge().counters().refused, 2u);
}

TEST(MqttBridgeTest, CommandsThatWaitedAtTheBrokerWhileTheBridgeWasAwayAreNeverApplied)
{
    Broker broker;
    BridgeHarness harness(broker, twoUnits(4), {});
    const std::string set = std::string(root) + "/units/" + harness.mac(1) + "/set";
    Subscriber status(broker, {std::string(root) + "/status"});
    harness.stopBridge();
    ASSERT_TRUE(status.waitFor([](const Received& message) { return message.payload == "offline"; }));
    const std::size_t away = status.messages().size();

    // While it is away: a command at QoS 1, and one published with the retain flag.
    const std::size_t setsBefore = harness.setCount();
    ASSERT_EQ(publish(broker, set, R"({"mute":[1]})"), 0);
    ASSERT_EQ(publish(broker, set, R"({"mute":[2]})", {"-r"}), 0);

    harness.startBridge();
    ASSERT_TRUE(
        status.waitFor([](const Received& message) { return message.payload == "online"; }, WaitLimit, away));
    // A command sent now is applied, and it is the only one the unit sees.
    Subscriber results(broker, {set + "/result"});
    ASSERT_EQ(publish(broker, set, R"({"mute":[5]})"), 0);
    ASSERT_TRUE(harness.waitForSet(
        1, [](const SimUnitState& state) { return state.mutes[4] != 0; }, 0));
    ASSERT_TRUE(results.waitForTopic(set + "/result"));
    EXPECT_EQ(harness.setCount(), setsBefore + 1);
    SimUnitState expected;
    expected.mutes[4] = 1;
    EXPECT_EQ(harness.unit(1).state(), expected);
}

TEST(MqttBridgeTest, ABrokerRestartRepublishesEveryStateAndTheDiscovery)
{
    Broker broker;
    BridgeHarness::Options options;
    options.discoveryPrefix = "homeassistant";
    BridgeHarness harness(broker, twoUnits(5), options);
    {
        Subscriber first(broker, {std::string(root) + "/#", "homeassistant/#"});
        ASSERT_TRUE(first.waitForTopic(stateTopic(harness.mac(1))));
    }
    broker.stop();
    ASSERT_TRUE(harness.waitForLog("MQTT: lost"));
    broker.start(); // empty: it kept nothing
    Subscriber after(broker, {std::string(root) + "/#", "homeassistant/#"});
    for (std::size_t unit = 0; unit < 2; ++unit)
        ASSERT_TRUE(after.waitFor(
            [&](const Received& message) {
                return message.topic == stateTopic(harness.mac(unit)) &&
                       message.json() == harness.unitJson(unit);
            }))
            << harness.mac(unit);
    ASSERT_TRUE(after.waitFor([](const Received& message)
                              { return message.topic == "oru/test/status" && message.payload == "online"; }));
    // 24 + 16 switches, and a number and a button each.
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    std::set<std::string> configs;
    while (configs.size() < 44 && std::chrono::steady_clock::now() < deadline)
    {
        for (const auto& message : after.messages())
            if (message.topic.rfind("homeassistant/", 0) == 0 && !message.payload.empty())
                configs.insert(message.topic);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(configs.size(), 44u);
    EXPECT_TRUE(configs.count("homeassistant/switch/" + HomeAssistantDiscovery::deviceId(harness.mac(0)) +
                              "/mute_24/config"));
    EXPECT_TRUE(configs.count("homeassistant/button/" + HomeAssistantDiscovery::deviceId(harness.mac(1)) +
                              "/identify/config"));
    EXPECT_TRUE(harness.waitForLog("MQTT: connected"));
    EXPECT_GE(harness.bridge().counters().connections, 2u);
}

// With a thousand units linked, the broker's socket is a descriptor from 1024 on, which select() cannot
// watch: the bridge must work with it all the same.
TEST(MqttBridgeTest, TheBrokersSocketMayBeAnyDescriptor)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2048)
        GTEST_SKIP() << "the hard limit of open files is " << limit.rlim_max;
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 2048);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> taken;
    while (taken.empty() || taken.back() < 1100)
        taken.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    {
        Broker broker;
        BridgeHarness harness(broker, twoUnits(10), {});
        Subscriber subscriber(broker, {std::string(root) + "/#"});
        ASSERT_TRUE(subscriber.waitForTopic(stateTopic(harness.mac(0))));
        const std::string set = std::string(root) + "/units/" + harness.mac(0) + "/set";
        ASSERT_EQ(publish(broker, set, R"({"mute":[7]})"), 0);
        EXPECT_TRUE(harness.waitForSet(0, [](const SimUnitState& state) { return state.mutes[6] != 0; }));
        const auto result = resultOf(subscriber, set);
        ASSERT_TRUE(result);
        EXPECT_EQ((*result)["status"], 200);
    }
    for (const int fd : taken)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(MqttBridgeTest, ABrokerWithPasswordsTakesTheBridgesCredentialsAndRefusesWrongOnes)
{
    Broker broker(Broker::Mode::Password);
    BridgeHarness::Options options;
    options.credentials = MqttCredentials{Broker::user, Broker::password};
    {
        BridgeHarness harness(broker, twoUnits(6), options);
        Subscriber subscriber(broker, {stateTopic(harness.mac(0))});
        EXPECT_TRUE(subscriber.waitForTopic(stateTopic(harness.mac(0))));
    }
    options.credentials = MqttCredentials{Broker::user, "wrong-password"};
    options.waitForConnection = false;
    BridgeHarness refused(broker, twoUnits(6), options);
    EXPECT_TRUE(refused.waitForLog("refused"))
        << (refused.logLines().empty() ? "" : refused.logLines().back());
    EXPECT_FALSE(refused.bridge().counters().connected);
}

TEST(MqttBridgeTest, AnMqttsBrokerIsTrustedThroughTheGivenCaOnly)
{
    Broker broker(Broker::Mode::Tls);
    BridgeHarness::Options options;
    options.caFile = broker.caFile();
    {
        BridgeHarness harness(broker, twoUnits(7), options);
        Subscriber subscriber(broker, {stateTopic(harness.mac(1))});
        EXPECT_TRUE(subscriber.waitForTopic(stateTopic(harness.mac(1))));
    }
    options.caFile.clear(); // the system's CAs do not know the test's
    options.waitForConnection = false;
    BridgeHarness untrusted(broker, twoUnits(7), options);
    EXPECT_TRUE(untrusted.waitForLog("certificate verify failed"))
        << (untrusted.logLines().empty() ? "" : untrusted.logLines().back());
    EXPECT_FALSE(untrusted.bridge().counters().connected);
}

TEST(MqttBridgeTest, AFloodOfCommandsIsBoundedAndNeverAnsweredMoreThanOnce)
{
    Broker broker;
    BridgeHarness::Options options;
    options.commandsPerSecond = 20;
    options.commandBurst = 20;
    BridgeHarness harness(broker, twoUnits(8), options);
    const std::string set = std::string(root) + "/units/" + harness.mac(0) + "/set";
    Subscriber results(broker, {set + "/result"});
    TempFolder folder;
    std::string lines;
    const int flood = 400;
    for (int i = 0; i < flood; ++i)
        lines += R"({"attenuationDb":-)" + std::to_string(i % 2) + "}\n";
    const std::string file = folder.write("flood", lines);
    const std::size_t setsBefore = harness.setCount();
    const auto started = std::chrono::steady_clock::now();
    std::string command = "mosquitto_pub";
    for (const auto& option : broker.clientOptions())
        command += " '" + option + "'";
    command += " -q 1 -t '" + set + "' -l < '" + file + "'";
    ASSERT_EQ(osctest::runToEnd({"/bin/sh", "-c", command}), 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() + 1;
    // Wait for the answers to settle.
    std::size_t answered = 0;
    for (int quiet = 0; quiet < 5; ++quiet)
    {
        std::this_thread::sleep_for(200ms);
        const std::size_t now = results.messages().size();
        if (now != answered)
            quiet = 0;
        answered = now;
    }
    std::size_t applied = 0;
    std::size_t busy = 0;
    for (const auto& message : results.messages())
    {
        const auto status = message.json()["status"];
        if (status == 200)
            ++applied;
        if (status == 429)
            ++busy;
    }
    const auto counters = harness.bridge().counters();
    EXPECT_GT(counters.dropped, 0u);
    EXPECT_LE(answered, static_cast<std::size_t>(flood)); // at most one answer per command
    EXPECT_LE(static_cast<double>(applied), 20 + 20 * seconds);
    EXPECT_LE(static_cast<double>(busy), 10 + 10 * seconds);
    EXPECT_LE(harness.setCount() - setsBefore, counters.commands);

    // Once it has passed, commands are taken again.
    std::this_thread::sleep_for(1s);
    const std::size_t from = results.messages().size();
    ASSERT_EQ(publish(broker, set, R"({"mute":[9]})"), 0);
    const auto result = resultOf(results, set, from);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["status"], 200);
}

TEST(MqttBridgeTest, TheShowsSnapshotsAndGroupsAnswerOverMqtt)
{
    Broker broker;
    const auto units = twoUnits(9);
    const std::string left = "02:00:7f:53:09:01";
    const std::string booth = "02:00:7f:53:09:02";
    Show show;
    show.units[left] = ShowUnit{"Stage Left", DeviceTypeOru24, 24, units[0].address, "", {}};
    show.units[booth] = ShowUnit{"Booth", DeviceTypeOru16, 16, units[1].address, "", {}};
    show.snapshots["Act 1"] =
        Snapshot{"2026-01-01T00:00:00.000Z", "", {{booth, SnapshotUnit{{2, 3}, 12, {}}}}, {}};
    show.groups["Desk"] = ShowGroup{{GroupMember{booth, {7, 8}, {}}}, "", {}};
    BridgeHarness::Options options;
    options.discoveryPrefix = "ha";
    options.show = show;
    BridgeHarness harness(broker, units, options);
    ASSERT_EQ(harness.mac(1), booth);
    Subscriber subscriber(broker, {std::string(root) + "/#", "ha/select/#"});

    const auto select = subscriber.waitForTopic("ha/select/oru_site_test/snapshot/config");
    ASSERT_TRUE(select);
    EXPECT_EQ(select->json()["options"], Json::array({"Act 1"}));

    // What Home Assistant's select sends: the snapshot named in the payload.
    std::size_t from = subscriber.messages().size();
    ASSERT_EQ(publish(broker, std::string(root) + "/snapshots/recall", R"({"snapshot":"Act 1"})"), 0);
    EXPECT_TRUE(harness.waitForSet(1, [](const SimUnitState& state)
                                   { return state.mutes[1] && state.mutes[2] && state.attenuation == 12; }));
    const auto recalled = resultOf(subscriber, std::string(root) + "/snapshots/recall", from);
    ASSERT_TRUE(recalled);
    EXPECT_EQ((*recalled)["status"], 200);
    EXPECT_EQ((*recalled)["body"]["snapshot"], "Act 1");
    EXPECT_TRUE(subscriber.waitFor(
        [](const Received& message)
        { return message.topic == "oru/test/snapshots/active" && message.json()["active"] == "Act 1"; },
        WaitLimit, from));

    from = subscriber.messages().size();
    ASSERT_EQ(publish(broker, std::string(root) + "/snapshots/Act 1/recall", R"({"dryRun":true})"), 0);
    const auto dryRun = resultOf(subscriber, std::string(root) + "/snapshots/Act 1/recall", from);
    ASSERT_TRUE(dryRun);
    EXPECT_EQ((*dryRun)["body"]["dryRun"], true);

    from = subscriber.messages().size();
    ASSERT_EQ(publish(broker, std::string(root) + "/groups/Desk/set", R"({"mute":true})"), 0);
    EXPECT_TRUE(
        harness.waitForSet(1, [](const SimUnitState& state) { return state.mutes[6] && state.mutes[7]; }));
    const auto group = resultOf(subscriber, std::string(root) + "/groups/Desk/set", from);
    ASSERT_TRUE(group);
    EXPECT_EQ((*group)["status"], 200);
    EXPECT_EQ((*group)["body"]["group"], "Desk");
}
} // namespace

// The bridge against simulated units, driven by liblo's own command-line client: oscsend sends,
// oscdump receives the feedback.

#include "show/ShowFormat.h"
#include "tests/osc/OscTestSupport.h"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <lo/lo.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace osctest;

namespace
{
const std::string Host = "127.0.0.1";

// Port 0 asks the system for any free port when a socket is bound to this endpoint.
boost::asio::ip::udp::endpoint loopback(uint16_t port)
{
    return {boost::asio::ip::make_address_v4(Host), port};
}

// Two 24-channel units and one 16-channel unit; Stage-Left starts with channels 1 and 2 muted.
std::vector<SimUnitConfig> threeUnits(int block)
{
    auto left = unitAt(testAddress(block, 1), DeviceTypeOru24, "Stage-Left");
    // The mute array counts from 0, so entries 0 and 1 are channels 1 and 2.
    left.state.mutes[0] = 1;
    left.state.mutes[1] = 1;
    // Attenuation is held in half-decibel steps: 20 is the -10 dB that start() waits for.
    left.state.attenuation = 20;
    // The space in this name is deliberate test data: in OSC addresses the unit appears as
    // Stage_Right, while the unit list gives the name as it is.
    return {left, unitAt(testAddress(block, 2), DeviceTypeOru24, "Stage Right"),
            unitAt(testAddress(block, 3), DeviceTypeOru16, "Booth")};
}

// Runs the bridge between simulated units and an oscdump that receives its feedback. A test calls
// start() first, which returns once the initial states have been mirrored, then notes the current
// event or line count, sends a message and waits for its effect beyond that mark. Without the
// mark, a wait could be met by something that happened earlier.
class OscBridgeTest : public ::testing::Test
{
protected:
    // Every case starts here with its own address block.
    void start(int addressBlock, const std::string& showFile = {})
    {
        // The block comes first because address() depends on it. The dump has to exist before the
        // harness: its port is the feedback target, and it must be listening when the first states
        // are sent.
        block = addressBlock;
        dump = std::make_unique<OscDump>();
        harness = std::make_unique<BridgeHarness>(
            threeUnits(block), std::vector<boost::asio::ip::udp::endpoint>{loopback(dump->port())}, showFile);
        // Each unit's link is up and its first report mirrored once its attenuation shows.
        ASSERT_TRUE(dump->waitForValue("/oru/Stage-Left/attenuation", "-10.000000", WaitLimit));
        ASSERT_TRUE(dump->waitForValue("/oru/Stage_Right/connected", "1", WaitLimit));
        ASSERT_TRUE(dump->waitForValue("/oru/Stage_Right/attenuation", "0.000000", WaitLimit));
        ASSERT_TRUE(dump->waitForValue("/oru/Booth/attenuation", "0.000000", WaitLimit));
    }

    // Zero tells that oscsend ran well, not that the bridge accepted the message: values that are
    // refused later also return 0 here.
    int send(const std::vector<std::string>& message) { return oscsend(Host, harness->port(), message); }

    std::string address(int host) const { return testAddress(block, host); }

    int block = 0;
    // Members are destroyed in reverse order, so the harness goes before the dump it sends to.
    std::unique_ptr<OscDump> dump;
    std::unique_ptr<BridgeHarness> harness;
};

// Compares the whole array, so a mute on any channel not listed makes it false; an empty list
// means nothing is muted. Channels count from 1 and must not exceed UnitChannelCount, because they
// index the array unchecked.
bool onlyMuted(const SimUnitState& state, std::initializer_list<int> channels)
{
    std::array<uint8_t, UnitChannelCount> wanted{};
    for (int channel : channels)
        wanted[static_cast<std::size_t>(channel - 1)] = 1;
    return state.mutes == wanted;
}
} // namespace

TEST_F(OscBridgeTest, SingleMuteChangesThatChannelOnTopOfTheReportedState)
{
    start(1);
    // Both marks are taken before sending, so a fast reply cannot slip in ahead of them.
    const std::size_t from = harness->simulator().eventCount();
    const std::size_t feedbackFrom = dump->lineCount();
    ASSERT_EQ(send({"/oru/Stage-Left/mute/5", "i", "1"}), 0);
    // A set carries the unit's complete state, so the bridge has to merge the change into what the
    // unit last reported. Channels 1 and 2 and the attenuation of 20 would be lost if it sent
    // channel 5 alone.
    EXPECT_TRUE(harness->waitForSet(
        0,
        [](const SimUnitState& s) {
            return onlyMuted(s, {1, 2, 5}) && s.attenuation == 20;
        },
        from));
    // The surface sees what the unit then reports, not merely what was asked: the whole state on
    // connect, then what changed.
    EXPECT_TRUE(dump->waitForValue("/oru/Stage-Left/mute/5", "1", WaitLimit, feedbackFrom));
    // No mark here: channel 1 was already muted at the start, so its value came with the initial
    // state and need not be repeated.
    EXPECT_TRUE(dump->waitForValue("/oru/Stage-Left/mute/1", "1", WaitLimit));

    ASSERT_EQ(send({"/oru/" + address(1) + "/mute/1", "F"}), 0);
    // The earlier mark can be reused, since the first set still had channel 1 muted and cannot
    // satisfy this condition.
    EXPECT_TRUE(harness->waitForSet(
        0,
        [](const SimUnitState& s) {
            return onlyMuted(s, {2, 5});
        },
        from));
    EXPECT_TRUE(dump->waitForValue("/oru/Stage-Left/mute/1", "0", WaitLimit, feedbackFrom));
}

TEST_F(OscBridgeTest, WildcardMuteAllReachesEveryUnit)
{
    start(2);
    const std::size_t from = harness->simulator().eventCount();
    ASSERT_EQ(send({"/oru/*/mute/all", "f", "1.0"}), 0);
    // Looks at the first count channels only, so a 16-channel unit is not expected to mute entries
    // it does not have. The count is captured by value because the returned check outlives this
    // call.
    const auto allOf = [](int count)
    {
        return [count](const SimUnitState& s)
        {
            for (int channel = 0; channel < count; ++channel)
                if (s.mutes[static_cast<std::size_t>(channel)] == 0)
                    return false;
            return true;
        };
    };
    EXPECT_TRUE(harness->waitForSet(0, allOf(24), from));
    EXPECT_TRUE(harness->waitForSet(1, allOf(24), from));
    EXPECT_TRUE(harness->waitForSet(2, allOf(16), from));
    EXPECT_TRUE(dump->waitForValue("/oru/Booth/mute/16", "1", WaitLimit));

    // A pattern over the MAC tokens of two units unmutes just those two.
    const std::size_t second = harness->simulator().eventCount();
    // The tokens are the MAC addresses without their colons, joined into one brace pattern such as
    // {aaa,bbb}.
    const std::string macs = "{" + OscAddressSpace::macToken(harness->unit(1).macText()) + "," +
                             OscAddressSpace::macToken(harness->unit(2).macText()) + "}";
    ASSERT_EQ(send({"/oru/" + macs + "/mute/all", "i", "0"}), 0);
    // A fresh mark and an empty list: after the mute above, every channel of these two units has
    // to be cleared again.
    EXPECT_TRUE(harness->waitForSet(
        1, [](const SimUnitState& s) { return onlyMuted(s, {}); }, second));
    EXPECT_TRUE(harness->waitForSet(
        2, [](const SimUnitState& s) { return onlyMuted(s, {}); }, second));
    EXPECT_TRUE(dump->waitForValue("/oru/Stage_Right/mute/24", "0", WaitLimit));
    EXPECT_EQ(harness->unit(0).state().mutes[23], 1); // the unit outside the pattern kept its mutes
}

TEST_F(OscBridgeTest, AttenuationGoesToTheNearerStepAndOutOfRangeIsRefused)
{
    start(3);
    const std::size_t from = harness->simulator().eventCount();
    // -6.3 dB is 12.6 half-decibel steps, which goes to 13. The feedback therefore reads -6.5, the
    // value the unit really has, and not the one that was sent.
    ASSERT_EQ(send({"/oru/Booth/attenuation", "f", "-6.3"}), 0);
    EXPECT_TRUE(harness->waitForSet(
        2, [](const SimUnitState& s) { return s.attenuation == 13; }, from));
    EXPECT_TRUE(dump->waitForValue("/oru/Booth/attenuation", "-6.500000", WaitLimit));

    // Taken after the first set has arrived, so that one is not counted below.
    const std::size_t sets = harness->setCount();
    ASSERT_EQ(send({"/oru/Booth/attenuation", "f", "-130"}), 0);
    ASSERT_EQ(send({"/oru/Booth/attenuation", "f", "2.5"}), 0);
    EXPECT_TRUE(harness->waitForLog("attenuation out of range", WaitLimit));
    // A double is accepted like a float, and -127.5 dB is the lowest valid value, code 255.
    ASSERT_EQ(send({"/oru/Booth/attenuation", "d", "-127.5"}), 0);
    EXPECT_TRUE(harness->waitForSet(
        2, [](const SimUnitState& s) { return s.attenuation == 255; }, from));
    // The two refused values were sent before the valid one, so by the time its set has arrived, a
    // wrongly forwarded one would show in the count.
    EXPECT_EQ(harness->setCount(), sets + 1); // only the valid value reached the unit
}

TEST_F(OscBridgeTest, UnitListIsAnsweredToTheSender)
{
    start(4);
    boost::asio::io_context io;
    // The list goes back to whoever asked, not to the feedback target, so the test needs a socket
    // of its own that both sends and receives.
    boost::asio::ip::udp::socket client(io, loopback(0));
    lo_message request = lo_message_new();
    std::size_t length = 0;
    // Given no buffer, liblo allocates one with malloc, which is why it is released with std::free
    // below.
    void* bytes = lo_message_serialise(request, "/oru/units", nullptr, &length);
    client.send_to(boost::asio::buffer(bytes, length), loopback(harness->port()));
    std::free(bytes);
    lo_message_free(request);

    std::vector<std::string> replies;
    // A blocking receive would hang if a reply were missing; this way the loop can check its
    // deadline between attempts.
    client.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (replies.size() < 3 && std::chrono::steady_clock::now() < deadline)
    {
        std::array<uint8_t, 2048> buffer{};
        boost::asio::ip::udp::endpoint from;
        boost::system::error_code error;
        const std::size_t got = client.receive_from(boost::asio::buffer(buffer), from, 0, error);
        // With nothing waiting the call fails with an error, so the loop pauses briefly and tries
        // again.
        if (error)
        {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        EXPECT_EQ(from.port(), harness->port()); // answered from the bridge's own port
        ASSERT_STREQ(lo_get_path(buffer.data(), static_cast<ssize_t>(got)), "/oru/units");
        int result = 0;
        lo_message reply = lo_message_deserialise(buffer.data(), got, &result);
        ASSERT_NE(reply, nullptr);
        // Checked before the arguments are read, because the helpers below rely on three strings
        // followed by two integers.
        ASSERT_STREQ(lo_message_get_types(reply), "sssii");
        // Arguments sit on 4-byte boundaries: read them as bytes, not through lo_arg.
        lo_arg** argv = lo_message_get_argv(reply);
        const auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(argv[i])); };
        const auto number = [&](int i)
        {
            int32_t value = 0;
            std::memcpy(&value, argv[i], sizeof value);
            return std::to_string(value);
        };
        // The texts are copied into a string of their own, since the arguments vanish when the
        // reply is freed.
        replies.push_back(text(0) + " " + text(1) + " " + text(2) + " " + number(3) + " " + number(4));
        lo_message_free(reply);
    }
    ASSERT_EQ(replies.size(), 3u);
    // Sorted as the app lists them: 16-channel units first, then by address.
    EXPECT_EQ(replies[0], "Booth " + address(3) + " " + harness->unit(2).macText() + " 16 1");
    // The name, address, MAC and channel count must match the simulated unit. Names appear as the
    // units have them, so the next line expects a space in Stage Right.
    EXPECT_EQ(replies[1], "Stage-Left " + address(1) + " " + harness->unit(0).macText() + " 24 1");
    EXPECT_EQ(replies[2], "Stage Right " + address(2) + " " + harness->unit(1).macText() + " 24 1");
}

TEST_F(OscBridgeTest, FeedbackFollowsAUnitThatChangesOnItsOwn)
{
    start(5);
    const std::size_t from = dump->lineCount();
    std::array<uint8_t, UnitChannelCount> mutes{};
    mutes[6] = 1;
    // Channel 7 is muted and 40 half-decibel steps make -20 dB, with no OSC message involved.
    harness->unit(1).setState(mutes, 40);
    ASSERT_TRUE(harness->unit(1).sendStateReport());
    // These waits also make sure that the bridge has taken in the report before the next mute is
    // sent.
    EXPECT_TRUE(dump->waitForValue("/oru/Stage_Right/mute/7", "1", WaitLimit, from));
    EXPECT_TRUE(dump->waitForValue("/oru/Stage_Right/attenuation", "-20.000000", WaitLimit, from));

    // A change built on the new report keeps what the unit did by itself.
    const std::size_t events = harness->simulator().eventCount();
    ASSERT_EQ(send({"/oru/Stage_Right/mute/8", "T"}), 0);
    // A set built on the older state would carry channel 8 alone and an attenuation of 0.
    EXPECT_TRUE(harness->waitForSet(
        1,
        [](const SimUnitState& s) {
            return onlyMuted(s, {7, 8}) && s.attenuation == 40;
        },
        events));

    // A lost connection is mirrored too.
    const std::size_t beforeDrop = dump->lineCount();
    // The unit starts refusing connections before the current one is cut, so the bridge cannot
    // simply reconnect at once.
    harness->unit(1).updateFaults([](SimFaults& faults)
                                  { faults.controlRefusal = SimRefusal::NotListening; });
    ASSERT_TRUE(harness->unit(1).resetControl());
    EXPECT_TRUE(dump->waitForValue("/oru/Stage_Right/connected", "0", WaitLimit, beforeDrop));
}

TEST_F(OscBridgeTest, BadInputChangesNothingAndTheBridgeCarriesOn)
{
    start(6);
    const std::size_t sets = harness->setCount();
    boost::asio::io_context io;
    boost::asio::ip::udp::socket client(io, loopback(0));
    // In order: an empty datagram, a path without its terminating zero, a bundle whose element
    // claims 99 bytes that do not follow, and a mute for all units that announces an integer but
    // ends before it. The last would change every unit if the missing value were made up.
    const std::vector<std::vector<uint8_t>> garbage = {
        {},
        {'/', 'o', 'r', 'u'},
        {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 99},
        {'/', 'o', 'r', 'u', '/', '*', '/', 'm', 'u', 't', 'e', '/', 'a', 'l', 'l', 0, ',', 'i', 0, 0},
    };
    for (const auto& datagram : garbage)
        client.send_to(boost::asio::buffer(datagram), loopback(harness->port()));
    // These five are well-formed OSC but wrong in content: the type, the number of values, a
    // channel above 24, the unit name and the address.
    EXPECT_EQ(send({"/oru/Stage-Left/mute/1", "s", "on"}), 0);
    EXPECT_EQ(send({"/oru/Stage-Left/mute/1", "ii", "1", "1"}), 0);
    EXPECT_EQ(send({"/oru/Stage-Left/mute/25", "i", "1"}), 0);
    EXPECT_EQ(send({"/oru/Nobody/mute/1", "i", "1"}), 0);
    EXPECT_EQ(send({"/oru/Stage-Left/volume", "f", "-3"}), 0);
    EXPECT_TRUE(harness->waitForLog("unknown address /oru/Stage-Left/volume", WaitLimit));
    EXPECT_TRUE(harness->waitForLog("malformed packet", WaitLimit));
    EXPECT_TRUE(harness->waitForLog("no unit matches /oru/Nobody/mute/1", WaitLimit));
    // The log lines awaited above show that the bad input has been processed, so an unchanged
    // count means that none of it led to a set.
    EXPECT_EQ(harness->setCount(), sets);
    // Nine bad inputs were sent, four raw datagrams and five messages; the bound leaves room for
    // one that is not counted.
    EXPECT_GE(harness->theBridge().refusals(), 8u);

    const std::size_t from = harness->simulator().eventCount();
    ASSERT_EQ(send({"/oru/Booth/mute/2", "i", "1"}), 0);
    EXPECT_TRUE(harness->waitForSet(
        2, [](const SimUnitState& s) { return onlyMuted(s, {2}); }, from));
    EXPECT_EQ(harness->setCount(), sets + 1);
}

TEST_F(OscBridgeTest, ShowSnapshotsAndGroupsAnswerWithTheActiveSnapshotAndGroupStateAsFeedback)
{
    // A show of the block's three units: group Fronts = Stage-Left 1-2 and Stage Right 1-2; snapshot
    // Quiet = every unit all unmuted at -6 dB.
    const int showBlock = 7;
    // The process id keeps test runs at the same time from sharing a folder.
    const auto folder =
        std::filesystem::temp_directory_path() / ("oru-osc-show-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / "show.json";
    Show show;
    for (const auto& config : threeUnits(showBlock))
    {
        ShowUnit unit;
        unit.label = config.name;
        unit.deviceType = config.deviceType;
        unit.channels = config.deviceType == DeviceTypeOru16 ? 16 : 24;
        unit.address = config.address;
        // The show file keys its units by MAC, so the key is put together from the last digit of
        // the address. This works for hosts 1 to 9; the assertion after start() checks one key
        // against the simulator.
        const std::string mac = "02:00:7f:4f:07:0" + config.address.substr(config.address.size() - 1);
        show.units[mac] = unit;
        // Indexing creates the snapshot on the first pass. Mutes keep their defaults, and 12
        // half-decibel steps are -6 dB.
        show.snapshots["Quiet"].units[mac].attenuationCode = 12;
    }
    show.snapshots["Quiet"].taken = "2026-12-16T03:10:00.000Z";
    show.groups["Fronts"].members = {{"02:00:7f:4f:07:01", {1, 2}, {}}, {"02:00:7f:4f:07:02", {1, 2}, {}}};
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // bridge reads it.
    std::ofstream(file) << ShowFormat::serialize(show);

    start(showBlock, file.string());
    ASSERT_EQ(harness->unit(0).macText(), "02:00:7f:4f:07:01");

    std::size_t from = dump->lineCount();
    std::size_t events = harness->simulator().eventCount();
    ASSERT_EQ(send({"/oru/snapshot/recall", "s", "Quiet"}), 0);
    // Stage-Left began with two muted channels and -10 dB, so the recall has to clear mutes as
    // well as set the level.
    for (std::size_t unit = 0; unit < 3; ++unit)
        EXPECT_TRUE(harness->waitForSet(
            unit, [](const SimUnitState& s) { return onlyMuted(s, {}) && s.attenuation == 12; }, events));
    EXPECT_TRUE(dump->waitForValue("/oru/snapshot/active", "\"Quiet\"", WaitLimit, from));
    EXPECT_TRUE(dump->waitForValue("/oru/snapshot/modified", "0", WaitLimit, from));
    EXPECT_TRUE(dump->waitForValue("/oru/group/Fronts/mute", "0", WaitLimit, from));

    // Someone at the unit mutes a channel: the live state no longer matches the snapshot.
    from = dump->lineCount();
    std::array<uint8_t, UnitChannelCount> mutes{};
    mutes[0] = 1;
    // The attenuation stays at the snapshot's 12, so the mute alone makes the difference. One of
    // the group's four member channels is now muted, which reads as 2, between 0 for none and 1
    // for all.
    harness->unit(1).setState(mutes, 12);
    ASSERT_TRUE(harness->unit(1).sendStateReport());
    EXPECT_TRUE(dump->waitForValue("/oru/snapshot/modified", "1", WaitLimit, from));
    EXPECT_TRUE(dump->waitForValue("/oru/group/Fronts/mute", "2", WaitLimit, from)); // mixed

    // Group mute: only the member channels of the member units change.
    from = dump->lineCount();
    events = harness->simulator().eventCount();
    ASSERT_EQ(send({"/oru/group/Fronts/mute", "i", "1"}), 0);
    EXPECT_TRUE(harness->waitForSet(
        0,
        [](const SimUnitState& s) {
            return onlyMuted(s, {1, 2});
        },
        events));
    // Channel 1 was already muted at the unit, so the group adds channel 2 and leaves the rest as
    // it was.
    EXPECT_TRUE(harness->waitForSet(
        1,
        [](const SimUnitState& s) {
            return onlyMuted(s, {1, 2});
        },
        events));
    EXPECT_TRUE(dump->waitForValue("/oru/group/Fronts/mute", "1", WaitLimit, from));
    const auto booth = harness->unit(2).macText();
    const auto all = harness->simulator().events();
    // Counts the state messages at Booth since the group mute. By now both member units have
    // received theirs, so a stray one for Booth would have had its chance to appear.
    EXPECT_EQ(std::count_if(all.begin() + static_cast<std::ptrdiff_t>(events), all.end(),
                            [&](const SimEvent& e)
                            { return e.unit == booth && e.isMessage(SimEvent::Control, UnitStateMessage); }),
              0)
        << "Booth is no member";

    // Unknown names are refused with a line, nothing sent.
    ASSERT_EQ(send({"/oru/snapshot/recall", "s", "Nope"}), 0);
    EXPECT_TRUE(harness->waitForLog("no snapshot named 'Nope'", WaitLimit));
    std::filesystem::remove_all(folder);
}

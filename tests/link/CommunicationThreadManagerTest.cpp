// The manager: its workers, its keys, the operations the user interface relies on, and its end.
#include "link/CommunicationThreadManager.h"

#include "tests/link/LinkTestSupport.h"

#include "protocol/MessageCatalogue.h"
#include "protocol/PacketHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

using namespace linktest;

namespace
{
// The pair is what getLinkStatus returns: first says whether a link exists under the key, second
// whether that link is connected. A link that is still waiting for its first heartbeat reply
// therefore reads {true, false}.
const std::pair<bool, bool> NoLink{false, false};
const std::pair<bool, bool> NotConnected{true, false};
const std::pair<bool, bool> Connected{true, true};

// The manager has to be owned by a shared_ptr, because starting a link takes a weak pointer to it
// and throws std::bad_weak_ptr otherwise.
std::shared_ptr<CommunicationThreadManager> makeManager(unsigned hardwareThreads = 2,
                                                        const LinkTimings& timings = fastTimings())
{
    return std::make_shared<CommunicationThreadManager>(timings, hardwareThreads);
}

// Connecting goes on in the workers after a start has returned, so tests poll for that status.
// Removal by Stop or stopAll is finished when the call returns, and is checked directly with
// getLinkStatus.
bool waitForStatus(CommunicationThreadManager& manager, VornDeviceTypes type, const std::string& id,
                   std::pair<bool, bool> status)
{
    return eventually([&] { return manager.getLinkStatus(type, id) == status; });
}
} // namespace

TEST(LinkManager, RunsOneWorkerWhenNothingIsReportedAndNeverMoreThanTwo)
{
    // Each pair is the reported hardware threads and the workers expected. Zero is what the
    // standard library reports when the number is unknown, and it must still give one worker or no
    // link would ever run; 8 is capped at 2.
    const std::pair<unsigned, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {8, 2}};
    for (const auto& c : cases)
    {
        auto manager = makeManager(c.first);
        EXPECT_EQ(manager->workerCount(), c.second) << c.first << " hardware threads";

        manager->stopAll();
        EXPECT_EQ(manager->workerCount(), 0u);
        const auto began = Clock::now();
        manager->stopAll();
        EXPECT_LT(secondsBetween(began, Clock::now()), 0.05) << "second stopAll returns at once";
    }
}

TEST(LinkManager, LinksAreKeyedByDeviceTypeAndUnitId)
{
    // Each simulated unit has an address of its own, so the Connect counts at the end tell which
    // unit was really contacted.
    SimulatedUnitFixture oru16("127.0.65.1", DeviceTypeOru16);
    SimulatedUnitFixture oru24("127.0.65.2", DeviceTypeOru24);
    SimulatedUnitFixture elsewhere("127.0.65.3", DeviceTypeOru16);
    auto manager = makeManager();
    const std::string id = oru16.unit->macText();

    // A device type value outside the known ones must leave no entry behind, and asking for its
    // status must give NoLink.
    manager->manageCommunicationThread(static_cast<VornDeviceTypes>(3), id, "127.0.65.1", id, Start);
    EXPECT_EQ(manager->getLinkStatus(static_cast<VornDeviceTypes>(3), id), NoLink);

    // One identifier, two kinds: two links, each to its own unit.
    manager->manageCommunicationThread(DeviceTypeOru16, id, "127.0.65.1", oru16.unit->macText(), Start);
    // The control value 7 is neither Start nor Stop by name, yet it is expected to start the link:
    // the wait for this key below needs it connected.
    manager->manageCommunicationThread(DeviceTypeOru24, id, "127.0.65.2", oru24.unit->macText(),
                                       static_cast<enCommunicationThreadControl>(7));
    // A second start of a known key is ignored, whatever address it names.
    manager->manageCommunicationThread(DeviceTypeOru16, id, "127.0.65.3", elsewhere.unit->macText(), Start);
    // Both links must be up before one is stopped; otherwise the counts of exactly one Connect per
    // unit could be read too early.
    EXPECT_TRUE(waitForStatus(*manager, DeviceTypeOru16, id, Connected));
    EXPECT_TRUE(waitForStatus(*manager, DeviceTypeOru24, id, Connected));

    manager->manageCommunicationThread(DeviceTypeOru24, id, "", "", Stop);
    // Both keys share the identifier, so this pair of checks fails if Stop looks at the identifier
    // alone and takes the 16-channel link down too.
    EXPECT_EQ(manager->getLinkStatus(DeviceTypeOru24, id), NoLink);
    EXPECT_EQ(manager->getLinkStatus(DeviceTypeOru16, id), Connected);
    manager->manageCommunicationThread(DeviceTypeOru24, id, "", "", Stop); // unknown key: nothing

    EXPECT_EQ(oru16.count(SimEvent::Connect), 1u);
    EXPECT_EQ(oru24.count(SimEvent::Connect), 1u);
    EXPECT_EQ(elsewhere.count(SimEvent::Connect), 0u);
    EXPECT_EQ(manager->getLinkStatus(DeviceTypeOru16, "02:00:00:00:00:00"), NoLink);

    // Links call back through a weak pointer, which a manager owned any other way cannot give.
    CommunicationThreadManager unshared(fastTimings(), 1);
    EXPECT_THROW(unshared.manageCommunicationThread(DeviceTypeOru16, id, "127.0.65.1", id, Start),
                 std::bad_weak_ptr);
}

// The user interface's round trip: status while connecting, a command, a status request and the
// report it brings back, and the connection callback.
TEST(LinkManager, CarriesCommandsAndReportsOfAConnectedLink)
{
    SimFaults faults;
    // A link counts as connected only after the first valid heartbeat reply. Holding that reply
    // back for 300 ms leaves time to see the NotConnected state below.
    faults.heartbeatReplyDelayMs = 300;
    SimulatedUnitFixture sim("127.0.65.10", DeviceTypeOru24, faults);
    // Channel index 3 and attenuation 17 differ from the defaults, so finding them at their body
    // offsets later shows that the report came from this unit's state.
    std::array<uint8_t, UnitChannelCount> mutes{};
    mutes[3] = 1;
    sim.unit->setState(mutes, 17);

    auto manager = makeManager();
    // The callback runs on a worker thread, hence the atomic. The condition adds 1 only for a
    // connected report with the right type and identifier, so reports of a lost link don't disturb
    // the expected total of 1.
    std::atomic<int> trueReports{0};
    manager->setConnectionStateCallback(
        [&](VornDeviceTypes type, const std::string& id, bool connected)
        { trueReports += connected && type == DeviceTypeOru24 && id == "unit-a"; });
    manager->manageCommunicationThread(DeviceTypeOru24, "unit-a", "127.0.65.10", sim.unit->macText(), Start);

    EXPECT_EQ(manager->getLinkStatus(DeviceTypeOru24, "unit-a"), NotConnected);
    CommunicationThread::RawRxPacket packet;
    EXPECT_FALSE(manager->popReceivedPacket(DeviceTypeOru24, "unit-a", packet));
    EXPECT_FALSE(manager->popReceivedPacket(DeviceTypeOru16, "unit-a", packet));

    ASSERT_TRUE(waitForStatus(*manager, DeviceTypeOru24, "unit-a", Connected));
    // Waited for separately, since the status can already read Connected a moment before the
    // callback has run.
    EXPECT_TRUE(eventually([&] { return trueReports == 1; }));

    OruPacketTxItem status;
    status.messageType = StatusRequest;
    manager->sendPacket(DeviceTypeOru24, "unit-a", status);
    // The answer arrives on a worker, so the pop is repeated until it yields a packet; a pop from
    // an empty queue just returns false.
    ASSERT_TRUE(eventually([&] { return manager->popReceivedPacket(DeviceTypeOru24, "unit-a", packet); }));
    ASSERT_EQ(packet.length, UnitStatePacketSize);
    EXPECT_EQ(
        PacketHeader::decodeFrom(packet.data.data()),
        (PacketHeader{UnitStateBodySize, PacketMagic, UnitStateMessage, headerDeviceType(DeviceTypeOru24)}));
    EXPECT_EQ(packet.data[HeaderSize + 3], 1);
    EXPECT_EQ(packet.data[HeaderSize + UnitStateAttenuationOffset], 17);

    manager->sendPacket(DeviceTypeOru24, "unit-a", unitStateItem(99));
    manager->sendPacket(DeviceTypeOru16, "unit-a", unitStateItem(5)); // no such link: dropped
    EXPECT_TRUE(eventually([&] { return sim.unit->state().attenuation == 99; }));

    manager->manageCommunicationThread(DeviceTypeOru24, "unit-a", "", "", Stop);
    EXPECT_EQ(manager->getLinkStatus(DeviceTypeOru24, "unit-a"), NoLink);
    // Once the link is removed, its key yields no packets, not even ones received before the stop.
    EXPECT_FALSE(manager->popReceivedPacket(DeviceTypeOru24, "unit-a", packet));
}

// A manager that was stopped and then given a link again runs its workers again, and its
// destruction stops them again.
TEST(LinkManager, StartAfterStopAllRunsAgainAndEndsCleanly)
{
    SimulatedUnitFixture sim("127.0.65.20", DeviceTypeOru16);
    auto manager = makeManager();
    const std::string id = sim.unit->macText();
    manager->manageCommunicationThread(DeviceTypeOru16, id, "127.0.65.20", id, Start);
    ASSERT_TRUE(waitForStatus(*manager, DeviceTypeOru16, id, Connected));

    manager->stopAll();
    EXPECT_EQ(manager->getLinkStatus(DeviceTypeOru16, id), NoLink);
    // The key is gone when stopAll returns, but the unit notices the closed socket in its own
    // time, so this event is waited for.
    EXPECT_TRUE(sim.waitForNth(SimEvent::Disconnect, 1));

    manager->manageCommunicationThread(DeviceTypeOru16, id, "127.0.65.20", id, Start);
    // The start itself brought the workers back, as many as before: two, from the two hardware
    // threads makeManager passes by default.
    EXPECT_EQ(manager->workerCount(), 2u);
    EXPECT_TRUE(waitForStatus(*manager, DeviceTypeOru16, id, Connected));
    // Links hold only weak pointers, so this releases the last owner and runs the destructor here.
    // The second Disconnect shows that it closed the link without a stopAll.
    manager.reset();
    EXPECT_TRUE(sim.waitForNth(SimEvent::Disconnect, 2));
}

// Links that report all the time while the manager is being destroyed: once destruction has
// begun, reports stop reaching the installed callback (bar those already under way on a worker).
TEST(LinkManager, NoCallbackOnceDestructionHasBegun)
{
    SimFaults faults;
    // With nobody listening, each attempt fails and is reported. Together with the 1 ms reconnect
    // delays below, 16 links give a constant stream of reports for destruction to cut into.
    faults.controlRefusal = SimRefusal::NotListening;
    SimulatedUnitFixture sim("127.0.65.30", DeviceTypeOru24, faults);
    LinkTimings timings = fastTimings();
    timings.fastReconnectDelay = std::chrono::milliseconds(1);
    timings.slowReconnectDelay = std::chrono::milliseconds(1);
    auto manager = makeManager(2, timings);

    std::atomic<bool> destroying{false};
    std::atomic<int> reports{0};
    std::atomic<int> late{0};
    manager->setConnectionStateCallback(
        [&](VornDeviceTypes, const std::string&, bool)
        {
            late += destroying ? 1 : 0;
            ++reports;
        });
    for (int i = 0; i < 16; ++i)
        manager->manageCommunicationThread(DeviceTypeOru24, "unit-" + std::to_string(i), "127.0.65.30",
                                           "02:00:7f:00:41:1e", Start);
    ASSERT_TRUE(eventually([&] { return reports > 500; }));

    // Set before the reset, so a report that slips in between the two lines counts as late. With
    // two workers that allows at most 2.
    destroying = true;
    manager.reset();
    const int atEnd = reports;
    EXPECT_LE(late, 2) << "at most one report per worker already past the check";
    // 100 ms is many times the 1 ms reconnect delay, so a link that was still alive would raise
    // the count in this time.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reports, atEnd);
}

// Links started together do not beat together: each one's first heartbeat falls at its own point of
// the second half of the interval after its connect, and together they cover most of that half.
TEST(LinkManager, FirstHeartbeatsOfLinksStartedTogetherAreSpread)
{
    constexpr std::size_t UnitCount = 16;
    UnitSimulator simulator;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < UnitCount; ++i)
    {
        SimUnitConfig config;
        config.address = "127.0.66." + std::to_string(i + 1);
        config.deviceType = DeviceTypeOru16;
        ids.push_back(simulator.addUnit(config).macText());
    }
    simulator.start();
    auto manager = makeManager(2, LinkTimings());
    for (std::size_t i = 0; i < UnitCount; ++i)
        manager->manageCommunicationThread(DeviceTypeOru16, ids[i], "127.0.66." + std::to_string(i + 1),
                                           ids[i], Start);
    for (const std::string& id : ids)
        ASSERT_TRUE(waitForStatus(*manager, DeviceTypeOru16, id, Connected));

    std::map<uint64_t, double> connectedAt;
    std::vector<double> firstAfterMs;
    for (const SimEvent& e : simulator.events())
    {
        if (e.is(SimEvent::Control, SimEvent::Connect))
            connectedAt[e.connection] = e.timeMs;
        else if (e.isMessage(SimEvent::Control, HeartbeatMessage) && connectedAt.count(e.connection) != 0)
        {
            firstAfterMs.push_back(e.timeMs - connectedAt[e.connection]);
            connectedAt.erase(e.connection);
        }
    }
    ASSERT_EQ(firstAfterMs.size(), UnitCount);
    const auto [earliest, latest] = std::minmax_element(firstAfterMs.begin(), firstAfterMs.end());
    EXPECT_GE(*earliest, 450.0) << "not before half the interval";
    EXPECT_LE(*latest, 1400.0) << "no later than the interval (with room for a slow machine)";
    EXPECT_GE(*latest - *earliest, 300.0) << "spread over the window, not bunched";
}

// For a consumer that keeps state per connection: every report carries the number of its connection, a
// command for a connection that has dropped is refused, and a link replaced for a new address (without
// waiting for the old one to close) gets numbers of its own.
TEST(LinkManager, NumbersTheConnectionsAndSendsOnlyOnTheOneNamed)
{
    UnitSimulator sim;
    SimUnitConfig first;
    first.address = "127.0.65.40";
    SimulatedUnit& before = sim.addUnit(first);
    SimUnitConfig moved = first;
    moved.address = "127.0.65.41";
    moved.mac = before.mac();
    SimulatedUnit& after = sim.addUnit(moved);
    sim.start();
    const std::string id = before.macText();

    auto manager = makeManager();
    std::mutex mutex;
    std::vector<std::pair<uint64_t, bool>> states;
    std::vector<uint64_t> packets;
    manager->setNumberedCallbacks(
        [&](VornDeviceTypes, const std::string&, uint64_t connection, bool connected)
        {
            std::lock_guard<std::mutex> lock(mutex);
            states.emplace_back(connection, connected);
        },
        [&](VornDeviceTypes, const std::string&, uint64_t connection, const std::vector<uint8_t>&)
        {
            std::lock_guard<std::mutex> lock(mutex);
            packets.push_back(connection);
        });
    auto lastUp = [&]() -> uint64_t
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = states.rbegin(); it != states.rend(); ++it)
            if (it->second)
                return it->first;
        return 0;
    };
    auto ups = [&]
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(states.begin(), states.end(), [](const auto& s) { return s.second; });
    };

    manager->manageCommunicationThread(DeviceTypeOru24, id, first.address, id, Start);
    ASSERT_TRUE(eventually([&] { return ups() == 1; }));
    const uint64_t one = lastUp();
    EXPECT_NE(one, 0u);
    ASSERT_TRUE(manager->sendPacketOn(DeviceTypeOru24, id, one, statusRequestItem(), false));
    ASSERT_TRUE(eventually(
        [&]
        {
            std::lock_guard<std::mutex> lock(mutex);
            return packets.size() == 1 && packets.front() == one;
        }));

    ASSERT_TRUE(before.resetControl());
    ASSERT_TRUE(eventually([&] { return ups() == 2; }));
    const uint64_t two = lastUp();
    EXPECT_NE(two, one);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(states[1], std::make_pair(one, false)) << "the end names the connection that ended";
    }
    EXPECT_FALSE(manager->sendPacketOn(DeviceTypeOru24, id, one, unitStateItem(5), true));
    EXPECT_FALSE(manager->sendPacketOn(DeviceTypeOru16, id, two, unitStateItem(5), true)) << "no such link";

    const auto replacing = Clock::now();
    manager->restartCommunicationThread(DeviceTypeOru24, id, moved.address, id);
    EXPECT_LT(secondsBetween(replacing, Clock::now()), 0.5);
    ASSERT_TRUE(eventually([&] { return ups() == 3; }));
    const uint64_t three = lastUp();
    EXPECT_NE(three, two);
    EXPECT_FALSE(manager->sendPacketOn(DeviceTypeOru24, id, two, unitStateItem(6), true));
    ASSERT_TRUE(manager->sendPacketOn(DeviceTypeOru24, id, three, unitStateItem(7), true));
    EXPECT_TRUE(eventually([&] { return after.state().attenuation == 7; }));
    EXPECT_EQ(before.state().attenuation, 0);
    manager->stopAll();
    sim.stop();
}

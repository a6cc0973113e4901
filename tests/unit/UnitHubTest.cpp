// The live model of the units against simulated units on loopback: subscribers, rescans and the
// read-modify-write rule under crossing reports and bursts.
#include "unit/UnitHub.h"
#include "tools/oru-unit-sim/UnitSimulator.h"
#include "unit/EventInbox.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include <future>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: sanitizer builds on a shared two-core machine are slow.
constexpr auto WaitLimit = 15s;

// 127.84.<block>.<host>: each test case has its own block, so cases can run at the same time.
std::string address(int block, int host)
{
    return "127.84." + std::to_string(block) + "." + std::to_string(host);
}

SimUnitConfig unitAt(const std::string& where, int32_t deviceType)
{
    SimUnitConfig config;
    config.address = where;
    config.deviceType = deviceType;
    config.name = "Unit " + where;
    return config;
}

FoundUnit foundOf(SimulatedUnit& unit)
{
    return {unit.address(), unit.record()};
}

// Short link timings, so a dropped link comes back within a test's patience.
UnitHubSettings quickSettings()
{
    UnitHubSettings settings;
    LinkTimings timings;
    timings.connectTimeout = 500ms;
    timings.fastReconnectDelay = 100ms;
    timings.slowReconnectDelay = 200ms;
    timings.heartbeatInterval = 200ms;
    timings.heartbeatReplyTimeout = 500ms;
    timings.heartbeatResendLimit = 1;
    settings.linkTimings = timings;
    return settings;
}

// A hub on an io_context with a thread of its own, and an inbox of its events.
class HubFixture : public ::testing::Test
{
protected:
    void startHub(UnitHubSettings settings = quickSettings())
    {
        hub = UnitHub::create(io, std::move(settings));
        inbox = std::make_unique<EventInbox>(*hub, io.get_executor());
        ioThread = std::thread([this] { io.run(); });
    }

    void TearDown() override
    {
        if (hub)
        {
            inbox.reset();
            std::promise<void> stopped;
            hub->stop([&stopped] { stopped.set_value(); });
            stopped.get_future().wait_for(WaitLimit);
            work.reset();
            io.stop();
            ioThread.join();
            hub->stopLinks();
            hub.reset();
        }
        sim.stop();
    }

    // The earliest event of this kind for this unit (any unit when mac is empty) that no earlier
    // wait returned, waiting for it if it has not come yet.
    std::optional<UnitEvent> waitFor(UnitEvent::Kind kind, const std::string& mac,
                                     const std::function<bool(const UnitEvent&)>& also = nullptr)
    {
        auto matches = [&](const UnitEvent& event) {
            return event.kind == kind && (mac.empty() || event.unit.key.mac == mac) && (!also || also(event));
        };
        for (std::size_t index = 0; index < history.size(); ++index)
            if (!taken[index] && matches(history[index]))
            {
                taken[index] = true;
                return history[index];
            }
        const auto deadline = Clock::now() + WaitLimit;
        while (auto event = inbox->next(deadline))
        {
            history.push_back(*event);
            taken.push_back(matches(*event));
            if (taken.back())
                return event;
        }
        return std::nullopt;
    }

    UnitHub::ChangeResult change(const UnitKey& key, const UnitChange& what)
    {
        std::promise<UnitHub::ChangeResult> result;
        hub->change(key, what, "test", io.get_executor(),
                    [&result](const UnitHub::ChangeResult& outcome) { result.set_value(outcome); });
        auto future = result.get_future();
        EXPECT_EQ(future.wait_for(WaitLimit), std::future_status::ready);
        return future.get();
    }

    UnitSimulator sim;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<UnitHub> hub;
    std::unique_ptr<EventInbox> inbox;
    std::thread ioThread;
    std::vector<UnitEvent> history;
    std::vector<bool> taken;
};

using UnitHubTest = HubFixture;

TEST_F(UnitHubTest, TwoSubscribersOnTheirOwnExecutorsSeeTheSameDropAndReturn)
{
    SimulatedUnit& unit = sim.addUnit(unitAt(address(1, 1), DeviceTypeOru16));
    sim.start();
    startHub();

    // A second subscriber on a strand of a second io_context: its own executor and thread.
    boost::asio::io_context otherIo;
    auto otherWork = boost::asio::make_work_guard(otherIo);
    std::thread otherThread([&otherIo] { otherIo.run(); });
    std::mutex seenMutex;
    std::vector<std::string> seen;
    auto other = hub->subscribe(boost::asio::make_strand(otherIo),
                                [&](const UnitEvent& event)
                                {
                                    if (event.kind == UnitEvent::Kind::LinkUp ||
                                        event.kind == UnitEvent::Kind::LinkDown)
                                    {
                                        std::lock_guard<std::mutex> lock(seenMutex);
                                        seen.push_back(event.kind == UnitEvent::Kind::LinkUp ? "up" : "down");
                                    }
                                });

    hub->applyScan({foundOf(unit)}, true);
    ASSERT_TRUE(waitFor(UnitEvent::Kind::LinkUp, unit.macText()));
    unit.updateFaults([](SimFaults& faults) { faults.controlRefusal = SimRefusal::NotListening; });
    ASSERT_TRUE(unit.resetControl());
    const auto down = waitFor(UnitEvent::Kind::LinkDown, unit.macText());
    ASSERT_TRUE(down);
    EXPECT_FALSE(down->unit.connected());
    unit.updateFaults([](SimFaults& faults) { faults.controlRefusal = SimRefusal::None; });
    const auto up = waitFor(UnitEvent::Kind::LinkUp, unit.macText());
    ASSERT_TRUE(up);
    ASSERT_TRUE(waitFor(UnitEvent::Kind::StateReported, unit.macText())); // asked for on every connect

    const auto deadline = Clock::now() + WaitLimit;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            if (seen.size() >= 3 || Clock::now() > deadline)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    other->reset();
    otherWork.reset();
    otherThread.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"up", "down", "up"}));
}

TEST_F(UnitHubTest, AReportThatCrossesAChangeIsKeptAndTheChangeIsNotUndone)
{
    SimulatedUnit& unit = sim.addUnit(unitAt(address(2, 1), DeviceTypeOru24));
    sim.start();
    startHub(UnitHubSettings{}); // the real heartbeat rules: a short stall must not drop the link
    hub->applyScan({foundOf(unit)}, true);
    ASSERT_TRUE(waitFor(UnitEvent::Kind::StateReported, unit.macText()));
    const UnitKey key = UnitKey::of(foundOf(unit));

    // The unit stops reading, so our change to channel 2 waits in its socket; meanwhile someone at
    // the unit mutes channel 5 and the unit reports that on its own.
    unit.updateFaults([](SimFaults& faults) { faults.stallControl = true; });
    std::promise<UnitHub::ChangeResult> first;
    hub->change(key, UnitChange::mute(1u << 1, true), "test", io.get_executor(),
                [&first](const UnitHub::ChangeResult& result) { first.set_value(result); });
    ASSERT_TRUE(waitFor(UnitEvent::Kind::ChangeSent, unit.macText()));
    auto byItself = unit.state();
    byItself.mutes[4] = 1;
    unit.setState(byItself);
    ASSERT_TRUE(unit.sendStateReport());
    ASSERT_TRUE(waitFor(UnitEvent::Kind::StateReported, unit.macText(),
                        [](const UnitEvent& event) { return event.unit.reported->mutes[4]; }));

    // The next change keeps the unit's own change and the one still in flight, and adds its own.
    std::promise<UnitHub::ChangeResult> second;
    hub->change(key, UnitChange::mute(1u << 2, true), "test", io.get_executor(),
                [&second](const UnitHub::ChangeResult& result) { second.set_value(result); });
    ASSERT_TRUE(waitFor(UnitEvent::Kind::ChangeSent, unit.macText()));
    unit.updateFaults([](SimFaults& faults) { faults.stallControl = false; });

    auto firstResult = first.get_future();
    auto secondResult = second.get_future();
    ASSERT_EQ(firstResult.wait_for(WaitLimit), std::future_status::ready);
    ASSERT_EQ(secondResult.wait_for(WaitLimit), std::future_status::ready);
    EXPECT_TRUE(succeeded(firstResult.get().outcome));
    const auto last = secondResult.get();
    EXPECT_EQ(last.outcome, ChangeOutcome::Confirmed) << last.message;
    const auto state = unit.state();
    EXPECT_TRUE(state.mutes[1]);
    EXPECT_TRUE(state.mutes[2]);
    EXPECT_TRUE(state.mutes[4]) << "the second change undid the unit's own change";

    // Every UnitState the unit received held the unit's change once it had been reported.
    const auto sets = sim.events();
    int setsSeen = 0;
    for (const auto& event : sets)
        if (event.isMessage(SimEvent::Control, UnitStateMessage) && event.mutes)
        {
            ++setsSeen;
            EXPECT_TRUE((*event.mutes)[1]) << "set " << setsSeen << " lost the change in flight";
            if (setsSeen == 2)
            {
                EXPECT_TRUE((*event.mutes)[4]) << "set 2 undid the unit's own change";
            }
        }
    EXPECT_EQ(setsSeen, 2);
}

TEST_F(UnitHubTest, ABurstOfChangesEndsInTheLastStateWithOneStatusRequestOutstandingAtATime)
{
    SimUnitConfig config = unitAt(address(3, 1), DeviceTypeOru16);
    config.faults.statusReplyDelayMs = 20; // replies late: requests sent without waiting would pile up
    SimulatedUnit& unit = sim.addUnit(config);
    sim.start();
    startHub(UnitHubSettings{});
    hub->applyScan({foundOf(unit)}, true);
    ASSERT_TRUE(waitFor(UnitEvent::Kind::StateReported, unit.macText()));
    const UnitKey key = UnitKey::of(foundOf(unit));
    const auto requestsBefore = hub->statusRequestsSent();
    sim.clearEvents();

    std::mutex resultsMutex;
    std::vector<UnitHub::ChangeResult> results;
    for (int step = 1; step <= 100; ++step)
        hub->change(key, UnitChange::attenuation(static_cast<uint8_t>(step)), "test", io.get_executor(),
                    [&](const UnitHub::ChangeResult& result)
                    {
                        std::lock_guard<std::mutex> lock(resultsMutex);
                        results.push_back(result);
                    });
    const auto deadline = Clock::now() + WaitLimit;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(resultsMutex);
            if (results.size() == 100 || Clock::now() > deadline)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> lock(resultsMutex);
    ASSERT_EQ(results.size(), 100u);
    for (const auto& result : results)
        EXPECT_TRUE(succeeded(result.outcome)) << result.changeId << ": " << result.message;
    EXPECT_EQ(unit.state().attenuation, 100);

    // At the unit: never a second status request before the answer to the first went out.
    int unanswered = 0;
    int requests = 0;
    for (const auto& event : sim.events())
    {
        if (event.isMessage(SimEvent::Control, StatusRequest))
        {
            ++requests;
            ++unanswered;
            EXPECT_LE(unanswered, 1) << "status request " << requests << " while one was unanswered";
        }
        else if (event.is(SimEvent::Control, SimEvent::Sent) && event.messageType == UnitStateMessage)
            unanswered = std::max(0, unanswered - 1);
    }
    EXPECT_EQ(static_cast<uint64_t>(requests), hub->statusRequestsSent() - requestsBefore);
    EXPECT_LT(requests, 20) << "a burst of changes became a burst of status requests";
}

TEST_F(UnitHubTest, ARescanMovesAUnitToItsNewAddressAndMarksAMissingOneWhileItsLinkStays)
{
    SimUnitConfig movingConfig = unitAt(address(4, 1), DeviceTypeOru24);
    SimulatedUnit& moving = sim.addUnit(movingConfig);
    SimulatedUnit& staying = sim.addUnit(unitAt(address(4, 2), DeviceTypeOru16));
    // The same unit (same MAC) answering at another address, as after a new DHCP lease.
    SimUnitConfig movedConfig = unitAt(address(4, 3), DeviceTypeOru24);
    movedConfig.mac = moving.mac();
    SimulatedUnit& moved = sim.addUnit(movedConfig);
    sim.start();
    startHub();

    hub->applyScan({foundOf(moving), foundOf(staying)}, true);
    ASSERT_TRUE(waitFor(UnitEvent::Kind::StateReported, moving.macText()));
    ASSERT_TRUE(waitFor(UnitEvent::Kind::StateReported, staying.macText()));

    hub->applyScan({foundOf(moved)}, true);
    const auto changed = waitFor(UnitEvent::Kind::Changed, moving.macText());
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->unit.found.address, address(4, 3));
    EXPECT_NE(changed->message.find("moved"), std::string::npos) << changed->message;
    const auto missing = waitFor(UnitEvent::Kind::Missing, staying.macText());
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->unit.missing);
    // The moved unit's new link reaches it at its new address.
    ASSERT_TRUE(waitFor(UnitEvent::Kind::LinkUp, moving.macText(),
                        [](const UnitEvent& event) { return event.unit.found.address == address(4, 3); }));
    ASSERT_TRUE(sim.waitForEvent(
        [&](const SimEvent& event)
        { return event.address == address(4, 3) && event.is(SimEvent::Control, SimEvent::Connect); },
        WaitLimit));

    std::promise<std::vector<UnitView>> listed;
    hub->units(io.get_executor(), [&listed](const std::vector<UnitView>& units) { listed.set_value(units); });
    auto units = listed.get_future().get();
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].found.address, address(4, 3));
    EXPECT_FALSE(units[0].missing);
    EXPECT_TRUE(units[1].missing);
    EXPECT_TRUE(units[1].connected()) << "a missing unit keeps its link";
}

TEST_F(UnitHubTest, ChangesAreRefusedUntilTheUnitHasReportedAndUnknownUnitsNeverGetOne)
{
    SimUnitConfig config = unitAt(address(5, 1), DeviceTypeOru16);
    config.faults.noStatusReply = true;
    SimulatedUnit& unit = sim.addUnit(config);
    sim.start();
    startHub();
    hub->applyScan({foundOf(unit)}, true);
    ASSERT_TRUE(waitFor(UnitEvent::Kind::LinkUp, unit.macText()));
    const UnitKey key = UnitKey::of(foundOf(unit));

    const auto early = change(key, UnitChange::mute(1, true));
    EXPECT_EQ(early.outcome, ChangeOutcome::NotSent);
    EXPECT_NE(early.message.find("has not reported"), std::string::npos) << early.message;
    const auto unknown = change(UnitKey{DeviceTypeOru24, "02:00:00:00:00:01"}, UnitChange::mute(1, true));
    EXPECT_EQ(unknown.outcome, ChangeOutcome::NotSent);
    EXPECT_EQ(sim.waitForEvent([](const SimEvent& event)
                               { return event.isMessage(SimEvent::Control, UnitStateMessage); },
                               200ms),
              std::nullopt);
}
} // namespace

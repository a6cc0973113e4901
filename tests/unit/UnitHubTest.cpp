// The live model of the units against simulated units on loopback: subscribers, rescans and the
// read-modify-write rule under crossing reports and bursts.
#include "unit/UnitHub.h"
#include "tests/unit/HubShutdown.h"
#include "tests/unit/checker/HistoryRun.h"
#include "tools/oru-unit-sim/UnitSimulator.h"
#include "unit/EventInbox.h"
#include "unit/UnitMirror.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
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
            shutDownHub(hub, inbox, work, io, ioThread, WaitLimit);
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

namespace
{
// One step of a case: a change made at the unit itself (reported to nobody), or a change through the
// model, which must end applied.
struct Step
{
    bool atUnit;
    UnitChange change;
};

struct ReadBeforeWriteCase
{
    const char* name;
    int block;
    std::vector<Step> steps;
};

} // namespace

// Every set is made from the report that answered the status request just before it: a change made at
// the unit since the model's last set is kept, and a value once replaced is never sent back.
TEST_F(UnitHubTest, ASetCarriesWhatTheUnitReportedJustBeforeIt)
{
    const ReadBeforeWriteCase cases[] = {
        {"a mute at the unit survives the next change",
         21,
         {{true, UnitChange::mute(1u << 4, true)}, {false, UnitChange::mute(1u << 1, true)}}},
        {"an unmute at the unit after a mute survives too",
         22,
         {{true, UnitChange::mute(1u << 4, true)},
          {false, UnitChange::mute(1u << 1, true)},
          {true, UnitChange::mute(1u << 4, false)},
          {false, UnitChange::attenuation(10)}}},
        {"an attenuation set at the unit survives a mute",
         23,
         {{true, UnitChange::attenuation(40)}, {false, UnitChange::mute(1u << 2, true)}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SimulatedUnit& unit = sim.addUnit(unitAt(address(c.block, 1), DeviceTypeOru24));
        sim.start();
        if (!hub)
            startHub();
        hub->applyScan({foundOf(unit)}, false);
        ASSERT_TRUE(waitFor(UnitEvent::Kind::StateReported, unit.macText()));
        const UnitKey key = UnitKey::of(foundOf(unit));

        SimUnitState expected = unit.state();
        uint32_t modelMutes = 0;
        bool modelAttenuation = false;
        for (const auto& step : c.steps)
        {
            expected = checker::appliedTo(expected, step.change);
            if (step.atUnit)
            {
                unit.changeLocally(checker::appliedTo(unit.state(), step.change));
                continue;
            }
            modelMutes |= step.change.muteMask;
            modelAttenuation = modelAttenuation || step.change.attenuationCode.has_value();
            const auto result = change(key, step.change);
            EXPECT_EQ(result.outcome, ChangeOutcome::Applied) << result.message;
            EXPECT_EQ(unit.state(), expected);
        }

        // At the unit: each set equals the report made just before it on its connection, but for what
        // the model was asked to change.
        std::optional<SimEvent> lastReport;
        int sets = 0;
        for (const auto& event : sim.events())
        {
            if (event.unit != unit.macText())
                continue;
            if (event.is(SimEvent::Control, SimEvent::Report))
                lastReport = event;
            if (!event.isMessage(SimEvent::Control, UnitStateMessage) || !event.mutes)
                continue;
            ++sets;
            ASSERT_TRUE(lastReport) << "a set before any report";
            EXPECT_EQ(lastReport->connection, event.connection);
            for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
            {
                if (((modelMutes >> channel) & 1u) == 0)
                {
                    EXPECT_EQ((*event.mutes)[channel], (*lastReport->mutes)[channel])
                        << "set " << sets << ", channel " << channel + 1;
                }
            }
            if (!modelAttenuation)
            {
                EXPECT_EQ(event.attenuation, lastReport->attenuation) << "set " << sets;
            }
        }
        EXPECT_EQ(sets, static_cast<int>(std::count_if(c.steps.begin(), c.steps.end(),
                                                       [](const Step& step) { return !step.atUnit; })));
    }
}

// Changes that come faster than a set may follow share one: only the newest whole state reaches the
// unit, the changes it replaced end superseded (not applied), and at most one status request is
// outstanding at a time.
TEST_F(UnitHubTest, ABurstOfChangesBecomesOneSetAndEndsInTheLastState)
{
    SimUnitConfig config = unitAt(address(3, 1), DeviceTypeOru16);
    config.faults.statusReplyDelayMs = 20; // replies late: the burst is all waiting when the answer comes
    SimulatedUnit& unit = sim.addUnit(config);
    sim.start();
    startHub(UnitHubSettings{});
    hub->applyScan({foundOf(unit)}, true);
    ASSERT_TRUE(waitFor(UnitEvent::Kind::StateReported, unit.macText()));
    const UnitKey key = UnitKey::of(foundOf(unit));
    const auto requestsBefore = hub->statusRequestsSent();
    sim.clearEvents();

    std::mutex resultsMutex;
    std::map<uint64_t, UnitHub::ChangeResult> results;
    for (int step = 1; step <= 100; ++step)
        hub->change(key, UnitChange::attenuation(static_cast<uint8_t>(step)), "test", io.get_executor(),
                    [&](const UnitHub::ChangeResult& result)
                    {
                        std::lock_guard<std::mutex> lock(resultsMutex);
                        results[result.changeId] = result;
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
    EXPECT_EQ(results.rbegin()->second.outcome, ChangeOutcome::Applied) << results.rbegin()->second.message;
    for (auto it = results.begin(); std::next(it) != results.end(); ++it)
        EXPECT_EQ(it->second.outcome, ChangeOutcome::Superseded) << it->first << ": " << it->second.message;
    EXPECT_EQ(unit.state().attenuation, 100);

    // At the unit: never a second status request before the answer to the first was made.
    int unanswered = 0;
    int requests = 0;
    std::vector<int> sets;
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
        else if (event.isMessage(SimEvent::Control, UnitStateMessage))
            sets.push_back(event.attenuation.value_or(-1));
    }
    EXPECT_EQ(static_cast<uint64_t>(requests), hub->statusRequestsSent() - requestsBefore);
    EXPECT_LT(requests, 10) << "a burst of changes became a burst of status requests";
    ASSERT_FALSE(sets.empty());
    EXPECT_LE(sets.size(), 3u) << "the burst became many sets";
    EXPECT_EQ(sets.back(), 100);
}

namespace
{
struct SupersededCase
{
    const char* name;
    int block;
    bool unitTakesSets;
    ChangeOutcome older;
    ChangeOutcome newer;
};
} // namespace

// A change that a later one of its set covers is superseded only when the later one is applied;
// otherwise it fails with it, and says so.
TEST_F(UnitHubTest, ASupersededChangeSharesTheFateOfTheChangeThatSupersededIt)
{
    const SupersededCase cases[] = {
        {"the later one applied", 24, true, ChangeOutcome::Superseded, ChangeOutcome::Applied},
        {"the unit takes no set", 25, false, ChangeOutcome::NotShown, ChangeOutcome::NotShown},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SimUnitConfig config = unitAt(address(c.block, 1), DeviceTypeOru24);
        config.faults.statusReplyDelayMs = 50; // both changes wait for the same answer
        config.faults.ignoreSets = !c.unitTakesSets;
        SimulatedUnit& unit = sim.addUnit(config);
        sim.start();
        if (!hub)
            startHub();
        hub->applyScan({foundOf(unit)}, false);
        ASSERT_TRUE(waitFor(UnitEvent::Kind::StateReported, unit.macText()));
        const UnitKey key = UnitKey::of(foundOf(unit));

        std::promise<UnitHub::ChangeResult> older;
        std::promise<UnitHub::ChangeResult> newer;
        // The unit holds channel 7 unmuted: the later change is the one that needs the unit to take it.
        hub->change(key, UnitChange::mute(1u << 6, false), "test", io.get_executor(),
                    [&older](const UnitHub::ChangeResult& result) { older.set_value(result); });
        hub->change(key, UnitChange::mute(1u << 6, true), "test", io.get_executor(),
                    [&newer](const UnitHub::ChangeResult& result) { newer.set_value(result); });
        auto olderResult = older.get_future();
        auto newerResult = newer.get_future();
        ASSERT_EQ(olderResult.wait_for(WaitLimit), std::future_status::ready);
        ASSERT_EQ(newerResult.wait_for(WaitLimit), std::future_status::ready);
        const auto first = olderResult.get();
        const auto second = newerResult.get();
        EXPECT_EQ(first.outcome, c.older) << first.message;
        EXPECT_EQ(second.outcome, c.newer) << second.message;
        EXPECT_NE(first.message.find("superseded by"), std::string::npos) << first.message;
    }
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

namespace
{
enum class Reader
{
    HeldUpExecutor, // the subscriber's executor runs nothing for a while
    InboxNotRead    // an inbox whose thread does not read it
};

struct OverflowCase
{
    const char* name;
    int block;
    Reader reader;
};
} // namespace

// A subscriber that falls behind loses the events it did not take, never memory: in their place it
// gets one Overflow that carries every unit as it is at that point, then the events after it, so what
// it builds from them ends equal to the model.
TEST_F(UnitHubTest, ASubscriberThatFallsBehindGetsTheUnitsInPlaceOfWhatItMissed)
{
    const OverflowCase cases[] = {
        {"an executor held up", 26, Reader::HeldUpExecutor},
        {"an inbox nobody reads", 27, Reader::InboxNotRead},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SimulatedUnit& unit = sim.addUnit(unitAt(address(c.block, 1), DeviceTypeOru16));
        sim.start();
        if (!hub)
        {
            // Above what one step of the model makes at once, far below what ten changes make.
            UnitHubSettings settings = quickSettings();
            settings.subscriberQueueLimit = 8;
            startHub(settings);
        }
        hub->applyScan({foundOf(unit)}, false);
        ASSERT_TRUE(waitFor(UnitEvent::Kind::StateReported, unit.macText()));
        const UnitKey key = UnitKey::of(foundOf(unit));

        // The slow reader: events reach it only once the changes below are done.
        boost::asio::io_context slowIo;
        std::mutex seenMutex;
        std::vector<UnitEvent> seen;
        std::shared_ptr<UnitHub::Subscription> held;
        std::unique_ptr<EventInbox> unread;
        if (c.reader == Reader::HeldUpExecutor)
            held = hub->subscribe(slowIo.get_executor(),
                                  [&](const UnitEvent& event)
                                  {
                                      std::lock_guard<std::mutex> lock(seenMutex);
                                      seen.push_back(event);
                                  });
        else
            unread = std::make_unique<EventInbox>(*hub, io.get_executor(), 4);

        for (uint8_t code = 1; code <= 10; ++code)
            EXPECT_EQ(change(key, UnitChange::attenuation(code)).outcome, ChangeOutcome::Applied);
        if (held)
            slowIo.run();
        else
            while (auto event = unread->next(Clock::now() + 500ms))
                seen.push_back(*event);

        std::lock_guard<std::mutex> lock(seenMutex);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().kind, UnitEvent::Kind::Overflow);
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                                [](const UnitEvent& event)
                                { return event.kind == UnitEvent::Kind::Overflow; }),
                  1);
        EXPECT_LE(seen.size(), 8u);
        UnitMirror mirror;
        for (const auto& event : seen)
            if (event.kind == UnitEvent::Kind::Overflow)
                mirror.reset(event.units);
            else
                mirror.apply(event);
        const UnitView* view = mirror.find(key);
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(view->reported);
        EXPECT_EQ(view->reported->attenuationCode, 10);
        if (held)
            held->reset();
    }
}

namespace
{
enum class DropWhile
{
    WaitingForTheReport, // the answer the set would be made from has not come
    WaitingForTheAnswer  // the set went out; the answer that would confirm it has not come
};

struct DropCase
{
    const char* name;
    int block;
    DropWhile when;
};
} // namespace

// A change caught by a dropped link fails as LinkLost, and nothing of it is sent again by itself: not
// on the next connection, not ever.
TEST_F(UnitHubTest, AChangeCaughtByADroppedLinkFailsAndIsNeverSentAgain)
{
    const DropCase cases[] = {
        {"waiting for its report", 28, DropWhile::WaitingForTheReport},
        {"waiting for its answer", 29, DropWhile::WaitingForTheAnswer},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SimulatedUnit& unit = sim.addUnit(unitAt(address(c.block, 1), DeviceTypeOru24));
        sim.start();
        if (!hub)
        {
            UnitHubSettings settings = quickSettings();
            settings.writeInterval = 1000ms; // the request that would confirm a set comes late
            startHub(settings);
        }
        hub->applyScan({foundOf(unit)}, false);
        ASSERT_TRUE(waitFor(UnitEvent::Kind::StateReported, unit.macText()));
        const UnitKey key = UnitKey::of(foundOf(unit));
        const std::size_t from = sim.eventCount();

        if (c.when == DropWhile::WaitingForTheReport)
            unit.updateFaults([](SimFaults& faults) { faults.statusReplyDelayMs = 5000; });
        std::promise<UnitHub::ChangeResult> result;
        hub->change(key, UnitChange::mute(1u << 8, true), "test", io.get_executor(),
                    [&result](const UnitHub::ChangeResult& outcome) { result.set_value(outcome); });
        if (c.when == DropWhile::WaitingForTheAnswer)
        {
            ASSERT_TRUE(sim.waitForEvent([&](const SimEvent& event)
                                         { return event.isMessage(SimEvent::Control, UnitStateMessage); },
                                         WaitLimit, from));
        }
        else
        {
            ASSERT_TRUE(sim.waitForEvent([&](const SimEvent& event)
                                         { return event.isMessage(SimEvent::Control, StatusRequest); },
                                         WaitLimit, from));
        }
        ASSERT_TRUE(unit.resetControl());
        auto outcome = result.get_future();
        ASSERT_EQ(outcome.wait_for(WaitLimit), std::future_status::ready);
        EXPECT_EQ(outcome.get().outcome, ChangeOutcome::LinkLost);

        unit.updateFaults([](SimFaults& faults) { faults.statusReplyDelayMs = 0; });
        const auto down = waitFor(UnitEvent::Kind::LinkDown, unit.macText());
        ASSERT_TRUE(down);
        const auto after = [&](const UnitEvent& event) { return event.sequence > down->sequence; };
        ASSERT_TRUE(waitFor(UnitEvent::Kind::LinkUp, unit.macText(), after));
        ASSERT_TRUE(waitFor(UnitEvent::Kind::StateReported, unit.macText(), after));
        std::this_thread::sleep_for(300ms);
        const auto events = sim.events();
        const auto sets = std::count_if(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(),
                                        [](const SimEvent& event)
                                        { return event.isMessage(SimEvent::Control, UnitStateMessage); });
        EXPECT_EQ(sets, c.when == DropWhile::WaitingForTheReport ? 0 : 1);
    }
}

// One scan at a time, and the one who asks hears at once whether theirs started.
TEST_F(UnitHubTest, AScanAskedForWhileOneRunsIsRefusedAtOnce)
{
    SimUnitConfig config = unitAt(address(30, 1), DeviceTypeOru16);
    config.faults.discoveryReplyDelayMs = 1500; // the first scan waits for this unit
    sim.addUnit(config);
    sim.start();
    startHub();
    const auto target = boost::asio::ip::make_address_v4(address(30, 1));
    AsyncScanner::Options options;
    options.timeout = 3000ms;

    std::promise<std::pair<bool, std::string>> first;
    std::promise<std::pair<bool, std::string>> second;
    std::promise<void> firstDone;
    hub->scan(
        {target}, options, io.get_executor(), [&firstDone](const ScanSummary&) { firstDone.set_value(); },
        [&first](bool started, const std::string& why) {
            first.set_value({started, why});
        });
    hub->scan({target}, options, io.get_executor(), nullptr,
              [&second](bool started, const std::string& why) {
                  second.set_value({started, why});
              });
    const auto one = first.get_future().get();
    const auto two = second.get_future().get();
    EXPECT_TRUE(one.first);
    EXPECT_FALSE(two.first);
    EXPECT_EQ(two.second, "a scan is running");
    EXPECT_EQ(firstDone.get_future().wait_for(WaitLimit), std::future_status::ready);
}
// Renames and identifies still waiting for the unit's discovery service when the model stops are each
// answered, never left waiting.
TEST_F(UnitHubTest, RequestsStillQueuedWhenTheModelStopsAreAllAnswered)
{
    SimUnitConfig config = unitAt(address(31, 1), DeviceTypeOru16);
    config.faults.discoveryReplyDelayMs = 1500; // the running rename holds the only place in the pool
    SimulatedUnit& unit = sim.addUnit(config);
    sim.start();
    UnitHubSettings settings = quickSettings();
    settings.identifyConcurrency = 1;
    startHub(settings);
    hub->applyScan({foundOf(unit)}, true);
    const UnitKey key = UnitKey::of(foundOf(unit));

    std::promise<std::string> running, queuedRename, queuedIdentify;
    hub->rename(key, "First", "test", io.get_executor(),
                [&running](bool, const std::string& message, const UnitView&)
                { running.set_value(message); });
    hub->rename(key, "Second", "test", io.get_executor(),
                [&queuedRename](bool ok, const std::string& message, const UnitView&)
                { queuedRename.set_value((ok ? "ok: " : "") + message); });
    hub->identify(key, "test", io.get_executor(),
                  [&queuedIdentify](bool ok, const std::string& message)
                  { queuedIdentify.set_value((ok ? "ok: " : "") + message); });

    std::promise<void> stopped;
    hub->stop([&stopped] { stopped.set_value(); });
    auto rename = queuedRename.get_future();
    auto identify = queuedIdentify.get_future();
    ASSERT_EQ(rename.wait_for(WaitLimit), std::future_status::ready);
    ASSERT_EQ(identify.wait_for(WaitLimit), std::future_status::ready);
    EXPECT_EQ(rename.get(), "the model is stopping");
    EXPECT_EQ(identify.get(), "the model is stopping");
    EXPECT_EQ(stopped.get_future().wait_for(WaitLimit), std::future_status::ready);
    EXPECT_EQ(running.get_future().wait_for(WaitLimit), std::future_status::ready);
}

// A model whose links are stopped from the owner's thread right after stop() was called, while reports
// still wait on the busy strand: the links go only once the stop has run there, and no handler
// reaches them after that.
TEST_F(UnitHubTest, LinksStoppedRightAfterStopAreNotReachedByHandlersStillQueued)
{
    std::vector<SimulatedUnit*> units;
    for (int host = 1; host <= 3; ++host)
        units.push_back(&sim.addUnit(unitAt(address(33, host), DeviceTypeOru24)));
    sim.start();
    startHub();
    std::vector<FoundUnit> found;
    for (auto* unit : units)
        found.push_back(foundOf(*unit));
    hub->applyScan(found, true);
    for (const auto* unit : units)
        ASSERT_TRUE(waitFor(UnitEvent::Kind::StateReported, unit->macText()));

    // The strand is held up while the units report: their packets queue behind the stop.
    std::promise<void> held;
    boost::asio::post(io,
                      [&held]
                      {
                          held.set_value();
                          std::this_thread::sleep_for(std::chrono::milliseconds(300));
                      });
    held.get_future().wait();
    for (int round = 0; round < 20; ++round)
        for (auto* unit : units)
            ASSERT_TRUE(unit->sendStateReport());
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the links have read them
    std::promise<void> stopped;
    hub->stop([&stopped] { stopped.set_value(); });
    hub->stopLinks();
    EXPECT_EQ(stopped.get_future().wait_for(WaitLimit), std::future_status::ready);
}
} // namespace

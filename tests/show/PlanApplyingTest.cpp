// A recall's or a group's plans applied through the model of the units, against simulated units on
// loopback: every unit's part at once, each unit's result named as the show's commands name it.
#include "show/PlanApplying.h"
#include "tests/unit/HubShutdown.h"
#include "tools/oru-unit-sim/UnitSimulator.h"
#include "unit/EventInbox.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include <future>
#include <set>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto WaitLimit = 15s; // sanitizer builds on a shared two-core machine are slow

SimUnitConfig unitAt(int host, int32_t deviceType, const std::string& name)
{
    SimUnitConfig config;
    config.address = "127.88.0." + std::to_string(host);
    config.deviceType = deviceType;
    config.name = name;
    return config;
}

// The plan every unit gets: channels 1 and 3 muted, the others open, -12.5 dB.
const SnapshotUnit Target{{1, 3}, 25, {}};

// Three units cover the ways a set can end: the taker starts in another state and follows, the
// holder already has what Target asks for, and the locked one is reachable but ignores sets. The
// hub works on its own thread while the test body waits on futures and the inbox.
class PlanApplyingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        taker = &sim.addUnit(unitAt(1, DeviceTypeOru16, "Taker"));
        SimUnitConfig holderConfig = unitAt(2, DeviceTypeOru16, "Holder");
        // The mutes array counts from 0, so entries 0 and 2 are the channels 1 and 3 of Target;
        // with code 25 the holder starts out matching the plan.
        holderConfig.state.mutes[0] = holderConfig.state.mutes[2] = 1;
        holderConfig.state.attenuation = 25;
        holder = &sim.addUnit(holderConfig);
        SimUnitConfig lockedConfig = unitAt(3, DeviceTypeOru24, "Locked");
        lockedConfig.faults.ignoreSets = true;
        locked = &sim.addUnit(lockedConfig);
        sim.start();

        hub = UnitHub::create(io);
        // The inbox exists before the scan is applied, so it is in place when the first unit
        // reports.
        inbox = std::make_unique<EventInbox>(*hub, io.get_executor());
        ioThread = std::thread([this] { io.run(); });
        std::vector<FoundUnit> found;
        for (SimulatedUnit* unit : {taker, holder, locked})
            found.push_back({unit->address(), unit->record()});
        hub->applyScan(found, true);
        // Kept as a set of MAC addresses because a unit may report more than once; a plain count
        // could reach three while a unit is still silent.
        std::set<std::string> reported;
        const auto deadline = Clock::now() + WaitLimit;
        while (reported.size() < found.size())
        {
            const auto event = inbox->next(deadline);
            // An empty event means the deadline has passed. After a fatal failure here gtest skips
            // the test body but still runs TearDown, so the thread and the simulator are shut down
            // all the same.
            ASSERT_TRUE(event) << "every unit reports once linked";
            if (event->kind == UnitEvent::Kind::StateReported)
                reported.insert(event->unit.key.mac);
        }
    }

    void TearDown() override
    {
        // The hub goes down first, while the simulated units are still there; the simulator stops
        // after it.
        shutDownHub(hub, inbox, work, io, ioThread, WaitLimit);
        sim.stop();
    }

    // Blocks until the hub has answered on the io thread. It must not be called from that thread,
    // since the answer could then never arrive.
    std::vector<UnitView> views()
    {
        std::promise<std::vector<UnitView>> list;
        hub->units(io.get_executor(), [&list](const std::vector<UnitView>& units) { list.set_value(units); });
        return list.get_future().get();
    }

    // Counts from an index taken earlier with eventCount(), so sets from SetUp or from a previous
    // case are left out.
    std::size_t setsReceivedBy(const SimulatedUnit& unit, std::size_t fromEvent) const
    {
        const auto events = sim.events();
        std::size_t count = 0;
        for (std::size_t index = fromEvent; index < events.size(); ++index)
            count += events[index].address == unit.address() &&
                     events[index].isMessage(SimEvent::Control, UnitStateMessage);
        return count;
    }

    UnitSimulator sim;
    SimulatedUnit* taker = nullptr;
    SimulatedUnit* holder = nullptr;
    SimulatedUnit* locked = nullptr;
    boost::asio::io_context io;
    // Keeps io.run() from returning while no work is queued. It is declared after io, so it is
    // also destroyed before it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<UnitHub> hub;
    std::unique_ptr<EventInbox> inbox;
    std::thread ioThread;
};
} // namespace

TEST_F(PlanApplyingTest, EveryUnitsPartGoesOutAtOnceAndEachResultIsNamed)
{
    const std::string gone = "02:4b:49:00:29:1e"; // not in the model
    struct Case
    {
        const char* name;
        bool skipWhenShown;
        std::string holderResult;
        std::size_t setsToHolder;
    };
    // The order matters. In the recall the taker still differs from Target and gets its set; after
    // that it holds its part, and only the second case, which does not skip, sends to it again.
    const std::vector<Case> cases = {
        {"a recall: nothing goes to a unit that holds its part", true, "unchanged", 0},
        {"a group command: every unit gets its set", false, "applied", 1},
    };
    for (const auto& c : cases)
    {
        // Read anew for each case, because the taker's state changed in the one before.
        const auto units = views();
        std::vector<ShowPlan::UnitPlan> plans;
        for (const auto& view : units)
            plans.push_back({view.key.mac, ShowPlan::snapshotChange(Target, view.channels)});
        // Added last on purpose: the checks on results.back() below rely on this place.
        plans.push_back({gone, ShowPlan::snapshotChange(Target, 24)});
        const std::size_t fromEvent = sim.eventCount();

        std::vector<std::string> told;
        std::promise<std::vector<PlanApplying::UnitResult>> finished;
        // The callbacks fill told without a lock. The strand keeps them from overlapping, and the
        // future hands their writes to this thread before told is read.
        const auto strand = boost::asio::make_strand(io);
        PlanApplying::apply(
            *hub, plans,
            [&](const std::string& mac)
            {
                // A reach holds either the unit's view or the message that becomes its result's
                // text, as checked below for the missing unit.
                for (const auto& view : units)
                    if (view.key.mac == mac)
                        return PlanApplying::Reach{view, {}};
                return PlanApplying::Reach{std::nullopt, "Gone (" + mac + ") is not found"};
            },
            {"test", 3000ms, c.skipWhenShown}, strand,
            [&told](const PlanApplying::UnitResult& result) { told.push_back(result.mac); },
            [&finished](std::vector<PlanApplying::UnitResult> results)
            { finished.set_value(std::move(results)); });
        auto future = finished.get_future();
        ASSERT_EQ(future.wait_for(WaitLimit), std::future_status::ready) << c.name;
        const auto results = future.get();

        // Looked up by MAC address, so the test does not depend on the order in which the hub
        // lists its units.
        const std::map<std::string, std::string> expected{{taker->macText(), "applied"},
                                                          {holder->macText(), c.holderResult},
                                                          {locked->macText(), "notConfirmed"},
                                                          {gone, "missing"}};
        ASSERT_EQ(results.size(), plans.size()) << c.name;
        for (std::size_t index = 0; index < plans.size(); ++index)
        {
            const auto& result = results[index];
            EXPECT_EQ(result.mac, plans[index].mac) << c.name << ": in the order of the plans";
            EXPECT_EQ(result.result, expected.at(result.mac)) << c.name << ": " << result.mac;
            // The message is empty exactly when the unit holds its part; notConfirmed and missing
            // must both come with an explanation.
            const bool holds = result.result == "applied" || result.result == "unchanged";
            EXPECT_EQ(result.message.empty(), holds)
                << c.name << ": " << result.mac << ": " << result.message;
        }
        EXPECT_EQ(results.back().message, "Gone (" + gone + ") is not found");
        EXPECT_FALSE(results.back().unit);
        for (const auto& result : results)
            if (result.mac == taker->macText())
            {
                ASSERT_TRUE(result.unit && result.unit->reported);
                EXPECT_EQ(result.unit->reported->attenuationCode, 25) << "the unit as its result found it";
            }
        EXPECT_FALSE(PlanApplying::allSucceeded(results));
        EXPECT_TRUE(PlanApplying::anyResult(results, "notConfirmed"));

        ASSERT_EQ(told.size(), plans.size()) << c.name;
        // told follows the order in which results are known, while results follows the plans: the
        // missing unit comes first in one and last in the other.
        EXPECT_EQ(told.front(), gone) << c.name << ": a unit not reached is told first";
        EXPECT_EQ(setsReceivedBy(*taker, fromEvent), 1u) << c.name;
        EXPECT_EQ(setsReceivedBy(*holder, fromEvent), c.setsToHolder) << c.name;
        // The holder had the target state from the start, so equal states mean that the taker has
        // arrived there too.
        EXPECT_EQ(taker->state(), holder->state()) << c.name;
    }
}

TEST(PlanApplying, ResultNamesAreTheShowCommandsOwn)
{
    // Seven outcomes share five names: NotShown and NoReport both read as notConfirmed, LinkLost
    // and NotSent both as missing.
    const std::vector<std::pair<ChangeOutcome, std::string>> names = {
        {ChangeOutcome::Applied, "applied"},       {ChangeOutcome::Superseded, "superseded"},
        {ChangeOutcome::Unchanged, "unchanged"},   {ChangeOutcome::NotShown, "notConfirmed"},
        {ChangeOutcome::NoReport, "notConfirmed"}, {ChangeOutcome::LinkLost, "missing"},
        {ChangeOutcome::NotSent, "missing"},
    };
    for (const auto& [outcome, name] : names)
        EXPECT_EQ(PlanApplying::resultName(outcome), name) << outcomeName(outcome);
}

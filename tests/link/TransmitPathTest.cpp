// Commands queued on a link leave in order, batched into writes of at most 896 bytes, and of sets in
// a row only the newest; what was queued for a connection that is gone never leaves; a unit that
// stops reading costs the connection.
#include "tests/link/LinkTestSupport.h"

#include "protocol/MessageCatalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace linktest;

namespace
{
struct BatchCase
{
    const char* name;
    const char* address;
    // One item each: S a set (numbered in queue order by its attenuation code), R a status request,
    // X an item of a type the builder refuses.
    std::string items;
    std::vector<std::size_t> expectedWrites;
    std::vector<int> expectedSets; // attenuation codes the unit receives, in order
};

// The unit's reads (one per write on loopback) that carried UnitState packets, and the
// attenuation codes of those packets in arrival order.
struct Received
{
    std::vector<std::size_t> writes;
    std::vector<int> attenuations;
};

Received unitStateTraffic(const UnitSimulator& simulator)
{
    Received received;
    std::optional<std::size_t> lastRead;
    bool lastReadCounted = false;
    for (const SimEvent& e : simulator.events())
    {
        if (e.is(SimEvent::Control, SimEvent::Read))
        {
            lastRead = e.byteCount;
            lastReadCounted = false;
        }
        else if (e.isMessage(SimEvent::Control, UnitStateMessage))
        {
            received.attenuations.push_back(e.attenuation.value_or(-1));
            if (lastRead && !lastReadCounted)
                received.writes.push_back(*lastRead);
            lastReadCounted = true;
        }
    }
    return received;
}
} // namespace

// Items pushed on a connected link within one slot leave together in its next batch: in order, at most
// 896 bytes a write, and a set followed by another set with no status request between them is replaced
// by it, since each carries the whole state.
TEST(LinkTransmitPath, QueuedCommandsLeaveInOrderInBatchesOfAtMost896BytesNewestSetOnly)
{
    std::string pairs;
    std::vector<int> everySecond;
    for (int i = 0; i < 19; ++i)
    {
        pairs += "SR";
        everySecond.push_back(2 * i);
    }
    const BatchCase cases[] = {
        {"three sets in a row: the newest", "127.0.63.1", "SSS", {37}, {2}},
        {"a status request between keeps both", "127.0.63.2", "SRS", {86}, {0, 2}},
        {"then three in a row", "127.0.63.3", "SRSSS", {86}, {0, 4}},
        {"refused type skipped", "127.0.63.4", "SXRS", {86}, {0, 3}},
        {"19 pairs split after 18", "127.0.63.5", pairs, {882, 49}, everySecond},
    };
    for (const BatchCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        LinkRecorder recorder;
        SimulatedUnitFixture sim(c.address);
        LinkHarness harness;
        LinkTimings timings;
        timings.packetTaskPeriod = 300ms; // the case's items are all queued long before the next slot
        auto link = harness.startLink(c.address, DeviceTypeOru24, sim.unit->macText(), timings, recorder);
        ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 1; }));
        ASSERT_TRUE(link->transmitQueue().push(statusRequestItem())); // leaves at once, and starts a slot
        ASSERT_TRUE(sim.waitForNthMessage(StatusRequest, 1));

        for (std::size_t i = 0; i < c.items.size(); ++i)
        {
            OruPacketTxItem item =
                c.items[i] == 'R' ? statusRequestItem() : unitStateItem(static_cast<uint8_t>(i));
            if (c.items[i] == 'X')
                item.messageType = 7;
            ASSERT_TRUE(link->transmitQueue().push(item));
        }

        ASSERT_TRUE(sim.waitForNthMessage(UnitStateMessage, c.expectedSets.size()));
        ASSERT_TRUE(eventually([&] { return link->transmitQueue().empty(); }));
        std::this_thread::sleep_for(50ms); // nothing more comes
        const Received received = unitStateTraffic(sim.simulator);
        EXPECT_EQ(received.writes, c.expectedWrites);
        EXPECT_EQ(received.attenuations, c.expectedSets);
        EXPECT_EQ(recorder.snapshot().count(true), 1u);
        EXPECT_EQ(sim.count(SimEvent::Rejected), 0u);
    }
}

namespace
{
enum class Gone
{
    BeforeAnyConnection, // pushed while the link was still connecting
    WithTheConnection,   // waiting for its slot when the connection dropped
    ForAnEarlierNumber   // pushed for the number of a connection that has dropped since
};

struct GoneCase
{
    const char* name;
    const char* address;
    Gone when;
};
} // namespace

// What was queued for a connection that is gone, or while none was up, never goes out on the next one:
// a whole state set then would overwrite what the unit holds by now.
TEST(LinkTransmitPath, WhatWasQueuedForAConnectionThatIsGoneNeverLeaves)
{
    const GoneCase cases[] = {
        {"before any connection", "127.0.63.30", Gone::BeforeAnyConnection},
        {"with the connection", "127.0.63.31", Gone::WithTheConnection},
        {"for an earlier connection's number", "127.0.63.32", Gone::ForAnEarlierNumber},
    };
    for (const GoneCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        LinkRecorder recorder;
        SimulatedUnitFixture sim(c.address);
        LinkHarness harness;
        LinkTimings timings = fastTimings();
        timings.packetTaskPeriod = 300ms;
        auto link = harness.makeLink(c.address, DeviceTypeOru24, sim.unit->macText(), timings, recorder);
        EXPECT_FALSE(link->transmitOn(link->connectionNumber(), unitStateItem(1), false))
            << "no connection yet";
        if (c.when == Gone::BeforeAnyConnection)
        {
            ASSERT_TRUE(link->transmitQueue().push(unitStateItem(1)));
        }
        link->start();
        ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 1; }));
        const uint64_t first = link->connectionNumber();
        EXPECT_NE(first, 0u);

        if (c.when != Gone::BeforeAnyConnection)
        {
            ASSERT_TRUE(link->transmitOn(first, statusRequestItem(), false)); // leaves at once, starts a slot
            ASSERT_TRUE(sim.waitForNthMessage(StatusRequest, 1));
            if (c.when == Gone::WithTheConnection)
            {
                ASSERT_TRUE(link->transmitOn(first, unitStateItem(2), false)); // waits for the slot
            }
            ASSERT_TRUE(sim.unit->resetControl());
            ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 2; }));
            EXPECT_NE(link->connectionNumber(), first);
            EXPECT_FALSE(link->transmitOn(first, unitStateItem(3), true));
        }
        // A heartbeat period and two slots on the new connection: long enough for anything queued.
        std::this_thread::sleep_for(timings.heartbeatInterval + 2 * timings.packetTaskPeriod);
        EXPECT_EQ(sim.countMessages(UnitStateMessage), 0u);
        ASSERT_TRUE(link->transmitOn(link->connectionNumber(), unitStateItem(4), false));
        const auto set = sim.waitForNthMessage(UnitStateMessage, 1);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->attenuation, 4);
    }
}

// A set pushed with `now` leaves at once instead of waiting for the slot after the last batch.
TEST(LinkTransmitPath, ASetPushedForNowDoesNotWaitForItsSlot)
{
    LinkRecorder recorder;
    SimulatedUnitFixture sim("127.0.63.33");
    LinkHarness harness;
    LinkTimings timings;
    timings.packetTaskPeriod = 2s;
    auto link = harness.startLink("127.0.63.33", DeviceTypeOru24, sim.unit->macText(), timings, recorder);
    ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 1; }));
    const uint64_t connection = link->connectionNumber();
    ASSERT_TRUE(link->transmitOn(connection, statusRequestItem(), false));
    ASSERT_TRUE(sim.waitForNthMessage(StatusRequest, 1));

    const auto pushedAt = Clock::now();
    ASSERT_TRUE(link->transmitOn(connection, unitStateItem(9), true));
    ASSERT_TRUE(sim.waitForNthMessage(UnitStateMessage, 1));
    EXPECT_LT(secondsBetween(pushedAt, Clock::now()), 1.0) << "well before the 2 s slot";
}

// The unit stops reading while commands keep coming: the write that cannot finish within the real
// 1 s is cancelled with the pending read, and the link reconnects long before the heartbeat would
// have given up.
TEST(LinkTransmitPath, StalledWriteEndsTheConnection)
{
    LinkRecorder recorder;
    SimFaults faults;
    faults.controlReceiveBufferBytes = 2048; // a small window backs up soon
    SimulatedUnitFixture sim("127.0.63.10", DeviceTypeOru24, faults);
    LinkHarness harness;
    LinkTimings timings;
    timings.packetTaskPeriod = std::chrono::milliseconds(1); // fill the socket buffers quickly
    auto link = harness.startLink("127.0.63.10", DeviceTypeOru24, sim.unit->macText(), timings, recorder);
    ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 1; }));

    sim.unit->updateFaults([](SimFaults& f) { f.stallControl = true; });
    const auto stalledAt = Clock::now();
    bool broken = false;
    for (uint32_t i = 0; !broken && Clock::now() - stalledAt < 12s; ++i)
    {
        while (link->transmitQueue().size() < 4096)
            pushSetAndRequest(*link, static_cast<uint8_t>(i));
        broken = recorder.waitFor([](const auto& r) { return r.count(false) == 1; }, 20ms);
    }
    ASSERT_TRUE(broken);
    const auto reports = recorder.snapshot();
    EXPECT_LT(secondsBetween(stalledAt, reports.states.back().at), 10.0) << "well before 9 heartbeats";
    EXPECT_TRUE(reports.hasDiagnostic("Error during header read (socket not closed)."));
    EXPECT_FALSE(reports.hasDiagnostic("Max retries reached in checkHeartbeatReply()"));
    EXPECT_TRUE(sim.waitForNth(SimEvent::Connect, 2)) << "reconnected at once";

    link->transmitQueue().clear();
    sim.unit->updateFaults([](SimFaults& f) { f.stallControl = false; });
    ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 2; }, 20s));
}

namespace
{
// One write of commands as the unit read it: when, and how many UnitState packets it carried
// (counted from the packets, so a heartbeat read in the same go does not blur the figure).
struct Batch
{
    double timeMs;
    std::size_t packets;
};

std::vector<Batch> unitStateBatches(const UnitSimulator& simulator)
{
    std::vector<Batch> batches;
    bool readCounted = true;
    double readAt = 0;
    for (const SimEvent& e : simulator.events())
    {
        if (e.is(SimEvent::Control, SimEvent::Read))
        {
            readAt = e.timeMs;
            readCounted = false;
        }
        else if (e.isMessage(SimEvent::Control, UnitStateMessage))
        {
            if (readCounted)
                ++batches.back().packets;
            else
                batches.push_back({readAt, 1});
            readCounted = true;
        }
    }
    return batches;
}

std::shared_ptr<CommunicationThread> connectedLink(LinkHarness& harness, SimulatedUnitFixture& sim,
                                                   const std::string& address, const LinkTimings& timings,
                                                   LinkRecorder& recorder)
{
    auto link = harness.startLink(address, DeviceTypeOru24, sim.unit->macText(), timings, recorder);
    EXPECT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 1; }));
    return link;
}
} // namespace

// A burst pushed onto a connected link: queue order kept, at most 18 sets with their status requests
// (882 bytes) per write, and the writes one packet-task period apart. The unit tells the writes apart
// only by when it reads them, so the period is longer than the usual 10 ms: a reader that a loaded
// machine holds up for one period would see two writes as one.
TEST(LinkTransmitPath, BurstLeavesInOrderOneBatchPerPeriod)
{
    constexpr std::size_t BurstSize = 120; // seven batches, or eight when the first goes out early
    constexpr double PeriodMs = 50.0;
    LinkTimings timings;
    timings.packetTaskPeriod = std::chrono::milliseconds(50);
    LinkRecorder recorder;
    SimulatedUnitFixture sim("127.0.63.20");
    LinkHarness harness;
    auto link = connectedLink(harness, sim, "127.0.63.20", timings, recorder);

    for (std::size_t i = 0; i < BurstSize; ++i)
        ASSERT_TRUE(pushSetAndRequest(*link, static_cast<uint8_t>(i)));
    ASSERT_TRUE(sim.waitForNthMessage(UnitStateMessage, BurstSize));

    std::vector<int> expectedOrder(BurstSize);
    for (std::size_t i = 0; i < BurstSize; ++i)
        expectedOrder[i] = static_cast<int>(i);
    EXPECT_EQ(unitStateTraffic(sim.simulator).attenuations, expectedOrder);

    const std::vector<Batch> batches = unitStateBatches(sim.simulator);
    ASSERT_GE(batches.size(), BurstSize / 18);
    for (std::size_t i = 0; i < batches.size(); ++i)
    {
        SCOPED_TRACE("batch " + std::to_string(i));
        EXPECT_LE(batches[i].packets, 18u);
        if (i > 0)
        {
            EXPECT_GE(batches[i].timeMs - batches[i - 1].timeMs, PeriodMs / 2) << "no two batches together";
        }
    }
    // Single gaps may look short when the unit read one write late; over the burst the period holds.
    EXPECT_GE(batches.back().timeMs - batches.front().timeMs,
              PeriodMs * static_cast<double>(batches.size() - 1) - PeriodMs / 2);
}

// A link with nothing queued does not wait for a period to pass: a command leaves as soon as it is
// pushed. The exact delay is a benchmark figure; the bound here leaves room for sanitizer builds.
TEST(LinkTransmitPath, CommandOnAnIdleLinkLeavesAtOnce)
{
    LinkRecorder recorder;
    SimulatedUnitFixture sim("127.0.63.21");
    LinkHarness harness;
    auto link = connectedLink(harness, sim, "127.0.63.21", LinkTimings(), recorder);

    std::vector<double> delaysMs;
    for (uint8_t i = 0; i < 5; ++i)
    {
        std::this_thread::sleep_for(30ms); // idle for longer than the period
        const std::size_t seen = sim.simulator.eventCount();
        const auto pushedAt = Clock::now();
        ASSERT_TRUE(link->transmitQueue().push(unitStateItem(i)));
        ASSERT_TRUE(sim.simulator.waitForEvent([](const SimEvent& e)
                                               { return e.isMessage(SimEvent::Control, UnitStateMessage); },
                                               5000ms, seen));
        delaysMs.push_back(1000.0 * secondsBetween(pushedAt, Clock::now()));
    }
    std::sort(delaysMs.begin(), delaysMs.end());
    EXPECT_LT(delaysMs[delaysMs.size() / 2], 10.0 + 25.0) << "median";
    EXPECT_LT(delaysMs.back(), 250.0);
}

// Under steady traffic the link looks at its queue every period instead of being woken per push; once
// the traffic stops it sleeps again. A command pushed around that switch (gaps on both sides of three
// quiet periods) still leaves, in order, and one after a long pause leaves at once again.
TEST(LinkTransmitPath, CommandsAroundTheEndOfSteadyTrafficAllLeaveInOrder)
{
    LinkRecorder recorder;
    SimulatedUnitFixture sim("127.0.63.23");
    LinkHarness harness;
    auto link = connectedLink(harness, sim, "127.0.63.23", LinkTimings(), recorder);

    const std::size_t before = sim.countMessages(UnitStateMessage);
    std::vector<int> expectedOrder;
    uint8_t code = 0;
    for (const auto gap : {20ms, 25ms, 30ms, 35ms, 40ms, 45ms})
    {
        for (int i = 0; i < 10; ++i) // 3 ms apart: steady traffic
        {
            expectedOrder.push_back(code);
            ASSERT_TRUE(pushSetAndRequest(*link, code++));
            std::this_thread::sleep_for(3ms);
        }
        std::this_thread::sleep_for(gap);
        expectedOrder.push_back(code);
        const auto pushedAt = Clock::now();
        ASSERT_TRUE(pushSetAndRequest(*link, code++));
        ASSERT_TRUE(sim.waitForNthMessage(UnitStateMessage, before + expectedOrder.size()))
            << "a command pushed " << gap.count() << " ms after steady traffic never left";
        // Not left for the next heartbeat to take along.
        EXPECT_LT(1000.0 * secondsBetween(pushedAt, Clock::now()), 250.0)
            << "after a gap of " << gap.count() << " ms";
    }
    std::vector<int> received = unitStateTraffic(sim.simulator).attenuations;
    received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(received, expectedOrder);

    std::this_thread::sleep_for(100ms); // asleep again
    const std::size_t seen = sim.simulator.eventCount();
    const auto pushedAt = Clock::now();
    ASSERT_TRUE(link->transmitQueue().push(unitStateItem(code)));
    ASSERT_TRUE(sim.simulator.waitForEvent(
        [](const SimEvent& e) { return e.isMessage(SimEvent::Control, UnitStateMessage); }, 5000ms, seen));
    EXPECT_LT(1000.0 * secondsBetween(pushedAt, Clock::now()), 250.0);
}

// Commands flowing all the time neither delay nor multiply heartbeats: each follows the previous one's
// answer by the interval, and none goes unanswered.
TEST(LinkTransmitPath, HeartbeatsKeepTheirPeriodWhileCommandsFlow)
{
    const LinkTimings timings = fastTimings();
    const double intervalMs = std::chrono::duration<double, std::milli>(timings.heartbeatInterval).count();
    LinkRecorder recorder;
    SimulatedUnitFixture sim("127.0.63.22");
    LinkHarness harness;
    auto link = connectedLink(harness, sim, "127.0.63.22", timings, recorder);

    const std::size_t before = sim.countMessages(UnitStateMessage);
    const auto flowEnds = Clock::now() + 1500ms;
    std::size_t pushed = 0;
    while (Clock::now() < flowEnds)
    {
        ASSERT_TRUE(pushSetAndRequest(*link, static_cast<uint8_t>(pushed++)));
        std::this_thread::sleep_for(3ms);
    }
    ASSERT_TRUE(sim.waitForNthMessage(UnitStateMessage, before + pushed));

    // Heartbeats and answers of the flow's window, in order on the one connection.
    std::vector<double> heartbeats;
    std::vector<double> answers;
    for (const SimEvent& e : sim.simulator.events())
    {
        if (e.isMessage(SimEvent::Control, HeartbeatMessage))
            heartbeats.push_back(e.timeMs);
        else if (e.is(SimEvent::Control, SimEvent::Sent) && e.messageType == HeartbeatMessage)
            answers.push_back(e.timeMs);
    }
    ASSERT_GE(heartbeats.size(), 10u);
    ASSERT_GE(answers.size(), heartbeats.size() - 1);
    for (std::size_t i = 1; i < heartbeats.size(); ++i)
    {
        SCOPED_TRACE("heartbeat " + std::to_string(i));
        EXPECT_GE(heartbeats[i] - heartbeats[i - 1], intervalMs - 1.0) << "never early";
        EXPECT_LE(heartbeats[i] - answers[i - 1], 2 * intervalMs) << "not held up by the commands";
    }
    EXPECT_EQ(recorder.snapshot().count(false), 0u);
    EXPECT_EQ(sim.count(SimEvent::Connect), 1u);
}

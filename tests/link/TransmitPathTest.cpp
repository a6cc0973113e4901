// Commands queued on a link leave in order, batched into writes of at most 896 bytes; a unit that
// stops reading costs the connection.
#include "tests/link/LinkTestSupport.h"

#include "protocol/MessageCatalogue.h"

#include <gtest/gtest.h>

using namespace linktest;

namespace
{
struct BatchCase
{
    const char* name;
    const char* address;
    std::vector<int32_t> messageTypes; // one item each, numbered in queue order by its attenuation code
    std::vector<std::size_t> expectedWrites;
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

// Items queued before the link is connected wait for it, then leave together in the first batch.
TEST(LinkTransmitPath, QueuedCommandsLeaveInOrderInBatchesOfAtMost896Bytes)
{
    const BatchCase cases[] = {
        {"three in one write", "127.0.63.1", {2, 2, 2}, {111}},
        {"25 split after 24", "127.0.63.2", std::vector<int32_t>(25, 2), {888, 37}},
        {"refused type skipped", "127.0.63.3", {2, 7, 2}, {74}},
    };
    for (const BatchCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        LinkRecorder recorder;
        SimulatedUnitFixture sim(c.address);
        LinkHarness harness;
        auto link =
            harness.startLink(c.address, DeviceTypeOru24, sim.unit->macText(), LinkTimings(), recorder);

        std::vector<int> expectedOrder;
        for (std::size_t i = 0; i < c.messageTypes.size(); ++i)
        {
            OruPacketTxItem item = unitStateItem(static_cast<uint8_t>(i));
            item.messageType = c.messageTypes[i];
            ASSERT_TRUE(link->transmitQueue().push(item));
            if (item.messageType == UnitStateMessage)
                expectedOrder.push_back(static_cast<int>(i));
        }

        ASSERT_TRUE(sim.waitForNthMessage(UnitStateMessage, expectedOrder.size()));
        ASSERT_TRUE(eventually([&] { return link->transmitQueue().empty(); }));
        const Received received = unitStateTraffic(sim.simulator);
        EXPECT_EQ(received.writes, c.expectedWrites);
        EXPECT_EQ(received.attenuations, expectedOrder);
        EXPECT_EQ(recorder.snapshot().count(true), 1u);
        EXPECT_EQ(sim.count(SimEvent::Rejected), 0u);
    }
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
            link->transmitQueue().push(unitStateItem(static_cast<uint8_t>(i)));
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

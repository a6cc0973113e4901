// Connecting, the heartbeat that makes a link connected, and reconnecting after failures.
// The timelines run with the real time-outs; the rest with short ones.
#include "tests/link/LinkTestSupport.h"

#include "protocol/MacAddress.h"
#include "protocol/MessageCatalogue.h"

#include <gtest/gtest.h>

using namespace linktest;

namespace
{
struct HeartbeatCase
{
    const char* name;
    const char* address;
    bool linkUsesUnitMac;    // otherwise the link is given a MAC text that does not parse
    bool unitRepliesForeign; // the unit changes the last MAC byte of every reply
    bool expectConnected;
};

const HeartbeatCase heartbeatCases[] = {
    {"own MAC echoed", "127.0.60.1", true, false, true},
    {"foreign MAC in reply", "127.0.60.2", true, true, false},
    {"unparsable MAC text sends and accepts zero bytes", "127.0.60.3", false, false, true},
};
} // namespace

TEST(LinkConnectCycle, OnlyAReplyCarryingTheLinksOwnMacCounts)
{
    for (const HeartbeatCase& c : heartbeatCases)
    {
        SCOPED_TRACE(c.name);
        LinkRecorder recorder;
        SimFaults faults;
        faults.foreignHeartbeatMac = c.unitRepliesForeign;
        SimulatedUnitFixture sim(c.address, DeviceTypeOru24, faults);
        LinkHarness harness;
        const std::string macText = c.linkUsesUnitMac ? sim.unit->macText() : "00:1B-2C:0A:FF:03";
        auto link = harness.startLink(c.address, DeviceTypeOru24, macText, fastTimings(), recorder);

        const auto firstHeartbeat = sim.waitForNthMessage(HeartbeatMessage, 1);
        ASSERT_TRUE(firstHeartbeat);
        const MacBytes expectedBody = c.linkUsesUnitMac ? sim.unit->mac() : MacBytes{};
        EXPECT_EQ(firstHeartbeat->mac, macToText(expectedBody));
        ASSERT_EQ(firstHeartbeat->bytes.size(), HeartbeatRequestSize);

        if (c.expectConnected)
        {
            ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 1; }));
            EXPECT_TRUE(link->isConnected());
            continue;
        }
        // Several foreign replies later the link is still waiting for a valid one.
        ASSERT_TRUE(sim.waitForNthMessage(HeartbeatMessage, 4));
        EXPECT_FALSE(link->isConnected());
        const auto reports = recorder.snapshot();
        EXPECT_EQ(reports.count(true), 0u);
        MacBytes foreign = sim.unit->mac();
        foreign[5] ^= 0xFF;
        EXPECT_TRUE(reports.hasDiagnostic("Invalid heartbeat reply detected (Mac/IP: " + macToText(foreign) +
                                          "/" + c.address + ")"));
    }
}

TEST(LinkConnectCycle, FirstAnsweredHeartbeatMakesTheLinkConnected)
{
    LinkRecorder recorder;
    SimFaults faults;
    faults.heartbeatReplyDelayMs = 700; // a visible gap between heartbeat and answer
    SimulatedUnitFixture sim("127.0.60.10", DeviceTypeOru16, faults);
    LinkHarness harness;
    auto link =
        harness.startLink("127.0.60.10", DeviceTypeOru16, sim.unit->macText(), LinkTimings(), recorder);

    const auto connect = sim.waitForNth(SimEvent::Connect, 1);
    ASSERT_TRUE(connect);
    ASSERT_TRUE(eventually([&] { return link->isLinkActive(); }));
    EXPECT_FALSE(link->isConnected());

    const auto heartbeat = sim.waitForNthMessage(HeartbeatMessage, 1);
    ASSERT_TRUE(heartbeat);
    // Within the first second, at this link's own point of the second half (links connected together
    // spread their first heartbeats over it).
    const double firstAfterMs = heartbeat->timeMs - connect->timeMs;
    EXPECT_GE(firstAfterMs, 450.0) << "not before half the interval";
    EXPECT_LE(firstAfterMs, 1400.0) << "no later than the interval (with room for a slow machine)";
    EXPECT_FALSE(link->isConnected()) << "a heartbeat alone does not connect";
    EXPECT_TRUE(recorder.snapshot().states.empty());

    ASSERT_TRUE(recorder.waitFor([](const auto& r) { return !r.states.empty(); }));
    const auto reports = recorder.snapshot();
    ASSERT_EQ(reports.states.size(), 1u);
    EXPECT_TRUE(reports.states.front().connected);

    // The next heartbeat follows 1 s after the answer, not after the previous heartbeat.
    const auto second = sim.waitForNthMessage(HeartbeatMessage, 2);
    ASSERT_TRUE(second);
    EXPECT_GE(second->timeMs - heartbeat->timeMs, 1600.0);
    EXPECT_LE(second->timeMs - heartbeat->timeMs, 2600.0);
}

// A unit that accepts but never answers: nine heartbeats, then the link gives up. Until then it is
// not connected, so what the unit sends is not delivered; and since it never was connected, the
// next attempt waits like one after a refused connect, and there is no change of state to report.
TEST(LinkConnectCycle, NineUnansweredHeartbeatsEndTheConnection)
{
    LinkRecorder recorder;
    SimFaults faults;
    faults.noHeartbeatReply = true;
    SimulatedUnitFixture sim("127.0.60.20", DeviceTypeOru24, faults);
    LinkHarness harness;
    auto link =
        harness.startLink("127.0.60.20", DeviceTypeOru24, sim.unit->macText(), LinkTimings(), recorder);

    ASSERT_TRUE(sim.waitForNthMessage(HeartbeatMessage, 1));
    ASSERT_TRUE(sim.unit->sendStateReport());
    ASSERT_TRUE(sim.unit->sendRawOnControl(rawPacket(0, PacketMagic, StatusRequest, DeviceTypeOru24, {})));

    const auto firstConnect = sim.waitForNth(SimEvent::Connect, 1);
    const auto disconnect = sim.waitForNth(SimEvent::Disconnect, 1, 25s);
    const auto secondConnect = sim.waitForNth(SimEvent::Connect, 2, 5s);
    ASSERT_TRUE(firstConnect && disconnect && secondConnect);

    std::size_t heartbeatsOnFirst = 0;
    for (const SimEvent& e : sim.simulator.events())
        if (e.isMessage(SimEvent::Control, HeartbeatMessage) && e.connection == firstConnect->connection)
            ++heartbeatsOnFirst;
    EXPECT_EQ(heartbeatsOnFirst, 9u);

    const double lifetimeMs = disconnect->timeMs - firstConnect->timeMs;
    EXPECT_GE(lifetimeMs, 13500.0);
    EXPECT_LE(lifetimeMs, 17500.0);
    const double retryMs = secondConnect->timeMs - disconnect->timeMs;
    EXPECT_GE(retryMs, 1900.0) << "the 2 s delay of a failed connect";
    EXPECT_LE(retryMs, 2700.0);

    const auto reports = recorder.snapshot();
    EXPECT_TRUE(reports.states.empty());
    EXPECT_TRUE(reports.packets.empty());
    CommunicationThread::RawRxPacket packet;
    EXPECT_FALSE(link->receiveQueue().pop(packet));
    ASSERT_FALSE(reports.diagnostics.empty());
    EXPECT_EQ(reports.diagnostics.back().text, "Max retries reached in checkHeartbeatReply()");
    EXPECT_EQ(reports.diagnostics.back().error,
              boost::system::errc::make_error_code(boost::system::errc::timed_out));
}

TEST(LinkConnectCycle, RefusedConnectsAreRetriedFiveTimesFastThenSlowly)
{
    LinkRecorder recorder;
    SimFaults faults;
    faults.controlRefusal = SimRefusal::NotListening;
    SimulatedUnitFixture sim("127.0.60.30", DeviceTypeOru24, faults);
    LinkHarness harness;
    auto link =
        harness.startLink("127.0.60.30", DeviceTypeOru24, sim.unit->macText(), LinkTimings(), recorder);

    ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.states.size() >= 8; }, 30s));
    const auto reports = recorder.snapshot();
    const double expectedGaps[] = {2, 2, 2, 2, 2, 5, 5};
    for (std::size_t i = 0; i < 7; ++i)
    {
        EXPECT_FALSE(reports.states[i].connected);
        const double gap = secondsBetween(reports.states[i].at, reports.states[i + 1].at);
        EXPECT_GE(gap, expectedGaps[i] - 0.1) << "gap " << i;
        EXPECT_LE(gap, expectedGaps[i] + 0.7) << "gap " << i;
    }
    EXPECT_EQ(reports.count(true), 0u);
}

TEST(LinkConnectCycle, SilentUnitCostsTheConnectTimeoutOnEveryAttempt)
{
    LinkRecorder recorder;
    SilentListener silent("127.0.60.40", ControlPortOru24);
    LinkHarness harness;
    const auto started = Clock::now();
    auto link =
        harness.startLink("127.0.60.40", DeviceTypeOru24, "02:00:7f:00:3c:28", LinkTimings(), recorder);

    ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.states.size() >= 2; }, 15s));
    const auto reports = recorder.snapshot();
    const double first = secondsBetween(started, reports.states[0].at);
    const double second = secondsBetween(reports.states[0].at, reports.states[1].at);
    EXPECT_GE(first, 2.9);
    EXPECT_LE(first, 3.8);
    EXPECT_GE(second, 4.9) << "2 s wait, then another 3 s connect time-out";
    EXPECT_LE(second, 5.8);
    EXPECT_FALSE(reports.states[0].connected || reports.states[1].connected);
}

// Units are addressed by their IPv4 text; anything else ends the start without any lookup or
// traffic, and the link stays idle until it is stopped.
TEST(LinkConnectCycle, UnresolvableAddressLeavesTheLinkIdle)
{
    LinkRecorder recorder;
    LinkHarness harness;
    auto link =
        harness.startLink("unit.invalid", DeviceTypeOru24, "02:00:7f:00:3c:3c", fastTimings(), recorder);

    ASSERT_TRUE(recorder.waitFor([](const auto& r) { return !r.diagnostics.empty(); }));
    std::this_thread::sleep_for(300ms); // several reconnect delays: nothing follows
    const auto reports = recorder.snapshot();
    ASSERT_EQ(reports.diagnostics.size(), 1u);
    EXPECT_EQ(reports.diagnostics.front().text, "Exception in run()");
    EXPECT_EQ(reports.diagnostics.front().error,
              boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
    EXPECT_TRUE(reports.states.empty());
    EXPECT_TRUE(link->isRunning());
    EXPECT_FALSE(link->isLinkActive());
}

TEST(LinkConnectCycle, ConnectionBrokenByTheUnitIsReestablishedAtOnce)
{
    struct BreakCase
    {
        const char* name;
        const char* address;
        bool reset;
    };
    const BreakCase cases[] = {{"reset", "127.0.60.50", true}, {"orderly close", "127.0.60.51", false}};
    for (const BreakCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        LinkRecorder recorder;
        SimulatedUnitFixture sim(c.address);
        LinkHarness harness;
        auto link =
            harness.startLink(c.address, DeviceTypeOru24, sim.unit->macText(), LinkTimings(), recorder);
        ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 1; }));

        ASSERT_TRUE(c.reset ? sim.unit->resetControl() : sim.unit->closeControl());
        const auto broken = sim.waitForNth(SimEvent::Disconnect, 1);
        const auto again = sim.waitForNth(SimEvent::Connect, 2);
        ASSERT_TRUE(broken && again);
        EXPECT_LT(again->timeMs - broken->timeMs, 1000.0)
            << "the 2 s reconnect delay is only for failed connects";

        ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 2; }));
        const auto reports = recorder.snapshot();
        ASSERT_EQ(reports.states.size(), 3u);
        EXPECT_FALSE(reports.states[1].connected);
        EXPECT_TRUE(reports.hasDiagnostic("Connection closed or reset during header read."));
    }
}

namespace
{
struct BrokenAtOnceCase
{
    const char* name;
    const char* address;
    SimFaults faults;
    const char* reason;
};

SimFaults brokenAtOnce(void (*set)(SimFaults&))
{
    SimFaults faults;
    set(faults);
    return faults;
}

const BrokenAtOnceCase brokenAtOnceCases[] = {
    {"garbage instead of a header", "127.0.60.60",
     brokenAtOnce([](SimFaults& f) { f.garbageOnConnect = true; }), "Invalid body size in header read."},
    {"header announcing 897 body bytes", "127.0.60.61",
     brokenAtOnce([](SimFaults& f) { f.oversizedHeaderOnConnect = true; }),
     "Invalid body size in header read."},
    {"closed right after the accept", "127.0.60.62",
     brokenAtOnce([](SimFaults& f) { f.controlRefusal = SimRefusal::CloseAtOnce; }),
     "Connection closed or reset during header read."},
};

// Times (ms since the simulator began) at which the unit took control connections, including those
// it closed at once.
std::vector<double> controlAccepts(const UnitSimulator& simulator)
{
    std::vector<double> times;
    for (const SimEvent& e : simulator.events())
        if (e.is(SimEvent::Control, SimEvent::Connect) || e.is(SimEvent::Control, SimEvent::Refused))
            times.push_back(e.timeMs);
    return times;
}

bool waitForAccepts(const UnitSimulator& simulator, std::size_t count, Clock::duration timeout = WaitLimit)
{
    return eventually([&] { return controlAccepts(simulator).size() >= count; }, timeout);
}
} // namespace

// A unit that takes the connection and breaks it before any heartbeat is answered is not linked:
// every such connection is a failed attempt, retried after the fast delay five times, then after
// the slow one, and none of them changes the reported state.
TEST(LinkConnectCycle, ConnectionsBrokenBeforeTheFirstAnswerAreRetriedLikeFailedConnects)
{
    for (const BrokenAtOnceCase& c : brokenAtOnceCases)
    {
        SCOPED_TRACE(c.name);
        LinkRecorder recorder;
        SimulatedUnitFixture sim(c.address, DeviceTypeOru24, c.faults);
        LinkHarness harness;
        auto link =
            harness.startLink(c.address, DeviceTypeOru24, sim.unit->macText(), fastTimings(), recorder);

        ASSERT_TRUE(waitForAccepts(sim.simulator, 9));
        const auto accepts = controlAccepts(sim.simulator);
        for (std::size_t i = 1; i < 9; ++i)
        {
            const double expectedMs = i <= 5 ? 100 : 250; // fastTimings: 100 ms, then 250 ms
            EXPECT_GE(accepts[i] - accepts[i - 1], expectedMs - 10) << "gap before connection " << i + 1;
        }
        const auto reports = recorder.snapshot();
        EXPECT_TRUE(reports.states.empty()) << "no state change to report";
        EXPECT_TRUE(reports.hasDiagnostic(c.reason));
        EXPECT_FALSE(link->isConnected());
    }
}

// The storm of the real timings: a unit answering every connect with garbage sees one connection
// per 2 s.
TEST(LinkConnectCycle, GarbageOnEveryConnectionCostsOneConnectionPerTwoSeconds)
{
    LinkRecorder recorder;
    SimFaults faults;
    faults.garbageOnConnect = true;
    SimulatedUnitFixture sim("127.0.60.63", DeviceTypeOru24, faults);
    LinkHarness harness;
    auto link =
        harness.startLink("127.0.60.63", DeviceTypeOru24, sim.unit->macText(), LinkTimings(), recorder);

    ASSERT_TRUE(waitForAccepts(sim.simulator, 3, 15s));
    const auto accepts = controlAccepts(sim.simulator);
    for (std::size_t i = 1; i < 3; ++i)
    {
        EXPECT_GE(accepts[i] - accepts[i - 1], 1900.0);
        EXPECT_LE(accepts[i] - accepts[i - 1], 2700.0);
    }
    EXPECT_TRUE(recorder.snapshot().states.empty());
}

// Once a connection has worked, its failure is reported, reconnected at once and clears the count
// of failed attempts: the next broken connections are retried after the fast delay again.
TEST(LinkConnectCycle, ABrokenConnectedLinkReconnectsAtOnceAndStartsTheCountAgain)
{
    LinkRecorder recorder;
    SimFaults faults;
    faults.garbageOnConnect = true;
    SimulatedUnitFixture sim("127.0.60.64", DeviceTypeOru24, faults);
    LinkHarness harness;
    LinkTimings timings = fastTimings();
    timings.fastReconnectDelay = 300ms;
    timings.slowReconnectDelay = 800ms;
    timings.fastReconnectLimit = 2;
    auto link = harness.startLink("127.0.60.64", DeviceTypeOru24, sim.unit->macText(), timings, recorder);

    ASSERT_TRUE(waitForAccepts(sim.simulator, 4)); // past the fast attempts
    sim.unit->updateFaults([](SimFaults& f) { f.garbageOnConnect = false; });
    ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 1; }));

    sim.unit->updateFaults([](SimFaults& f) { f.garbageOnConnect = true; });
    const std::size_t before = controlAccepts(sim.simulator).size();
    ASSERT_TRUE(sim.unit->resetControl());
    ASSERT_TRUE(waitForAccepts(sim.simulator, before + 3));
    const auto accepts = controlAccepts(sim.simulator);
    const auto resetEvent = sim.simulator.waitForEvent(
        [](const SimEvent& e)
        { return e.is(SimEvent::Control, SimEvent::Disconnect) && e.detail == "reset by the unit"; },
        0ms);
    ASSERT_TRUE(resetEvent);
    EXPECT_LT(accepts[before] - resetEvent->timeMs, 250.0) << "reconnected at once";
    for (std::size_t i = before + 1; i < before + 3; ++i)
    {
        EXPECT_GE(accepts[i] - accepts[i - 1], 290.0) << "fast delay";
        EXPECT_LT(accepts[i] - accepts[i - 1], 750.0) << "not yet the slow one";
    }

    const auto reports = recorder.snapshot();
    ASSERT_EQ(reports.states.size(), 2u);
    EXPECT_TRUE(reports.states[0].connected);
    EXPECT_FALSE(reports.states[1].connected);
}

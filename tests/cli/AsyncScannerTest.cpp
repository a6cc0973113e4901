// The asynchronous scan in the core, against simulated units on loopback.
#include "CliTestSupport.h"

#include "discovery/AsyncScanner.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>

#include <gtest/gtest.h>

using namespace clitest;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;

namespace
{
// Gathers what the two callbacks deliver. units and foundAfter grow together, so the same index in
// both belongs to the same answer.
struct ScanRun
{
    std::vector<FoundUnit> units;
    std::vector<std::chrono::steady_clock::duration> foundAfter;
    ScanSummary summary;
    // A count instead of a flag, so a completion reported twice shows up as 2.
    int doneCalls = 0;
};

// Runs one scan to its end on the calling thread. The callbacks capture locals by reference, which
// holds because io.run() returns before those locals go away. A keepGoing that returns false stops
// the scan at that unit; without one the scan runs through.
ScanRun scan(const std::vector<std::string>& addresses, AsyncScanner::Options options,
             std::function<bool(const FoundUnit&)> keepGoing = nullptr)
{
    std::vector<address_v4> candidates;
    for (const auto& text : addresses)
        candidates.push_back(make_address_v4(text));
    boost::asio::io_context io;
    auto scanner = AsyncScanner::create(io, candidates, options);
    ScanRun run;
    const auto start = std::chrono::steady_clock::now();
    scanner->start(
        [&](const FoundUnit& unit)
        {
            // The unit is stored before keepGoing is asked, so the unit that causes a stop is
            // still part of the result.
            run.units.push_back(unit);
            run.foundAfter.push_back(std::chrono::steady_clock::now() - start);
            if (keepGoing && !keepGoing(unit))
                scanner->stop();
        },
        [&](const ScanSummary& summary)
        {
            run.summary = summary;
            ++run.doneCalls;
        });
    // The callbacks fill run without a lock, which relies on them being called from this thread.
    io.run();
    return run;
}

std::vector<std::string> block(int blockNumber, int first, int last)
{
    std::vector<std::string> addresses;
    for (int host = first; host <= last; ++host)
        addresses.push_back(address(blockNumber, host));
    return addresses;
}
} // namespace

TEST(AsyncScanner, FindsEveryUnitOnceWithinItsConcurrencyBound)
{
    UnitSimulator sim;
    for (int host = 1; host <= 6; ++host)
        sim.addUnit(
            unit(address(1, host), host % 2 ? DeviceTypeOru16 : DeviceTypeOru24, "u" + std::to_string(host)));
    sim.start();

    AsyncScanner::Options options;
    options.maxInFlight = 3;
    // Units, then addresses where loopback refuses at once, and a unit probed twice.
    auto addresses = block(1, 1, 20);
    // Host 2 is already in the block, so there are 21 candidates but 20 distinct addresses. The
    // repeat counts as a candidate and as a probe, yet the unit is reported once.
    addresses.push_back(address(1, 2));
    const auto run = scan(addresses, options);

    EXPECT_EQ(run.doneCalls, 1);
    ASSERT_EQ(run.units.size(), 6u);
    // Several probes are in flight at once, so units arrive in answer order, not address order.
    std::vector<std::string> found;
    for (const auto& foundUnit : run.units)
        found.push_back(foundUnit.address);
    // Sorting as text matches host order here because the hosts found have one digit; "10" would
    // sort before "2".
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, block(1, 1, 6));
    EXPECT_EQ(run.summary.units, 6u);
    EXPECT_EQ(run.summary.candidates, 21u);
    EXPECT_EQ(run.summary.probes, 21u);
    EXPECT_LE(run.summary.peakInFlight, 3u);
    EXPECT_FALSE(run.units.front().reportedAddressDiffers());
}

TEST(AsyncScanner, ALaterPassProbesOnlyWhatDidNotAnswerAfterThePause)
{
    UnitSimulator sim;
    sim.addUnit(unit(address(2, 1), DeviceTypeOru24, "early"));
    auto late = unit(address(2, 2), DeviceTypeOru16, "late");
    late.faults.discoveryRefusal = SimRefusal::NotListening;
    // The reference is kept so that the opener thread can change this unit while the simulator
    // runs.
    auto& lateUnit = sim.addUnit(late);
    sim.start();

    AsyncScanner::Options options;
    options.passes = 2;
    options.passPause = std::chrono::milliseconds(400);
    // The late unit starts listening during the pause.
    std::thread opener(
        [&]
        {
            // 150 ms falls well inside the 400 ms pause: pass 1 finds the unit refusing, pass 2
            // finds it listening.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            lateUnit.updateFaults([](SimFaults& faults) { faults.discoveryRefusal = SimRefusal::None; });
        });
    const auto run = scan({address(2, 1), address(2, 2), address(2, 3)}, options);
    // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable would end the whole program.
    opener.join();

    ASSERT_EQ(run.units.size(), 2u);
    EXPECT_EQ(run.units[1].record.unitName(), "late");
    // Measured from the start of the scan, so the time includes pass 1 and the full pause.
    EXPECT_GE(run.foundAfter[1], std::chrono::milliseconds(400));
    EXPECT_EQ(run.summary.probes, 5u); // 3 in pass 1, the 2 silent ones in pass 2
    // The simulator's own log backs up the probe count: an early unit asked again in pass 2 would
    // show 2 connections.
    int earlyConnections = 0;
    for (const auto& event : sim.events())
        if (event.address == address(2, 1) && event.is(SimEvent::Discovery, SimEvent::Connect))
            ++earlyConnections;
    EXPECT_EQ(earlyConnections, 1);
}

TEST(AsyncScanner, ASilentAddressCostsItsTimeOutAndStopEndsTheScanEarly)
{
    // Accepts and never answers: each probe waits out its time-out.
    auto mute = unit(address(3, 1), DeviceTypeOru24, "mute");
    mute.faults.discoveryReplyDelayMs = 60000;
    UnitSimulator sim;
    sim.addUnit(mute);
    sim.addUnit(unit(address(3, 2), DeviceTypeOru16, "found"));
    sim.start();

    AsyncScanner::Options options;
    options.timeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    auto run = scan({address(3, 1), address(3, 2)}, options);
    const auto whole = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.units.size(), 1u);
    // The lower bound shows that the mute unit's time-out was waited for, the upper one that its
    // 60 s reply delay was not.
    EXPECT_GE(whole, std::chrono::milliseconds(300));
    EXPECT_LT(whole, std::chrono::milliseconds(2000));

    // Stopping at the first unit does not wait for the silent address.
    options.timeout = std::chrono::milliseconds(10000);
    start = std::chrono::steady_clock::now();
    run = scan({address(3, 1), address(3, 2)}, options, [](const FoundUnit&) { return false; });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    // A stopped scan still reports its completion, and does so once.
    EXPECT_EQ(run.doneCalls, 1);
    EXPECT_TRUE(run.summary.stoppedEarly);
}

TEST(AsyncScanner, TheAnsweringAddressIsKeptWhenTheRecordNamesAnother)
{
    const auto record =
        UnitRecord::make(DeviceTypeOru24, "Behind NAT", {0x02, 0x4b, 0x49, 0, 0, 0x44}, {10, 1, 2, 3}, false);
    FixedRecordResponder responder(address(4, 1), record);
    const auto run = scan({address(4, 1)}, AsyncScanner::Options{});
    ASSERT_EQ(run.units.size(), 1u);
    EXPECT_EQ(run.units[0].address, address(4, 1));
    EXPECT_EQ(run.units[0].record.ipText(), "10.1.2.3");
    EXPECT_TRUE(run.units[0].reportedAddressDiffers());
}

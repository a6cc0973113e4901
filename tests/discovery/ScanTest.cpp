/*
 * Runs whole scans over a fake interface list and simulated units on loopback. A scan probes the
 * block of each own address, pauses, then probes again the addresses that have not answered. The
 * tests tell the passes apart by counting connections per unit, and wait on the completion
 * callback before they read the list. They also cover a scan cut short by destruction, one with
 * nothing to probe and one whose thread cannot start.
 */
#include "log/AppLogger.h"
#include "tests/discovery/DiscoveryTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <system_error>

using namespace discoverytest;

namespace
{
// Scan tests wait on the completion callback; the time-out only bounds silent peers.
constexpr uint32_t scanTimeoutMs = 1500;

// Keyed by MAC because probes may answer in any order, so the list order is not fixed. A duplicate
// makes emplace return false, which is reported as a failure while the first record is kept.
std::map<std::string, UnitRecord> byMac(const std::vector<UnitRecord>& records)
{
    std::map<std::string, UnitRecord> map;
    for (const auto& record : records)
        EXPECT_TRUE(map.emplace(record.macText(), record).second) << "listed twice: " << record.macText();
    return map;
}

// Such a unit takes the connection but gives no reply, so it counts as silent and each probe
// leaves one connection to count.
SimUnitConfig closingAtOnce(const std::string& address)
{
    auto config = unitAt(address);
    config.faults.discoveryRefusal = SimRefusal::CloseAtOnce;
    return config;
}
} // namespace

TEST(ScanTest, ListsEachUnitOnceAndProbesOnlySilentAddressesAgain)
{
    UnitSimulator sim;
    const auto front = sim.addUnit(unitAt("127.0.21.10", "Front", DeviceTypeOru24)).record();
    const auto monitor = sim.addUnit(unitAt("127.0.21.11", "Monitor", DeviceTypeOru16)).record();
    sim.addUnit(closingAtOnce("127.0.21.12"));
    sim.start();

    // Own address .1 makes .2 to .254 the candidates, which takes in all three units.
    NetworkDiscovery discovery(interfacesWith({ethernet("en0", "127.0.21.1")}), scanTimeoutMs);
    CompletionProbe first;
    CompletionProbe second;
    // Output is captured only until the scan ends, so failure messages are not swallowed.
    testing::internal::CaptureStdout();
    discovery.startScan(first.callback());
    // Must be read straight after the start, before waiting, to see the scan in progress.
    const bool runningAfterStart = !discovery.isScanComplete();
    discovery.startScan(second.callback()); // ignored while the first scan runs
    const bool completed = first.waitFor();
    const std::string printed = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(completed);
    EXPECT_TRUE(runningAfterStart);
    EXPECT_TRUE(discovery.isScanComplete());
    EXPECT_EQ(printed, "Interface: en0\tAddress: 127.0.21.1 (LoopBack: 0)\n");
    EXPECT_EQ(first.count(), 1);
    EXPECT_EQ(second.count(), 0);

    const auto found = byMac(discovery.getUnits());
    EXPECT_EQ(found,
              (std::map<std::string, UnitRecord>{{front.macText(), front}, {monitor.macText(), monitor}}));
    // Units that answered are contacted in the first pass only, the silent one in both, hence 1, 1
    // and 2.
    EXPECT_EQ(discoveryConnections(sim, "127.0.21.10"), 1);
    EXPECT_EQ(discoveryConnections(sim, "127.0.21.11"), 1);
    EXPECT_EQ(discoveryConnections(sim, "127.0.21.12"), 2);
}

TEST(ScanTest, TwoOwnAddressesInOneBlockListAUnitOnce)
{
    UnitSimulator sim;
    const auto unit = sim.addUnit(unitAt("127.0.22.20")).record();
    sim.addUnit(closingAtOnce("127.0.22.11")); // an own address: only in the other one's block
    sim.addUnit(closingAtOnce("127.0.22.30")); // in both blocks
    sim.start();

    NetworkDiscovery discovery(
        interfacesWith({ethernet("en0", "127.0.22.10"), ethernet("en1", "127.0.22.11")}), scanTimeoutMs);
    CompletionProbe done;
    discovery.startScan(done.callback());
    ASSERT_TRUE(done.waitFor());

    EXPECT_EQ(discovery.getUnits(), std::vector<UnitRecord>{unit});
    EXPECT_EQ(discoveryConnections(sim, "127.0.22.11"), 2); // once per pass
    EXPECT_EQ(discoveryConnections(sim, "127.0.22.30"), 4); // twice per pass
    // Both probes of the first pass may reach the unit before either has answered.
    const int unitConnections = discoveryConnections(sim, "127.0.22.20");
    // One connection if the first probe had set the answered flag before the other began, two if
    // they overlapped. The second pass adds none, since the unit has answered by then.
    EXPECT_TRUE(unitConnections == 1 || unitConnections == 2) << unitConnections;
}

TEST(ScanTest, DestructionDuringThePauseSkipsTheSecondPass)
{
    UnitSimulator sim;
    sim.addUnit(unitAt("127.0.23.10"));
    sim.addUnit(closingAtOnce("127.0.23.254")); // the last candidate of a pass
    sim.start();

    // Declared before the discovery object because its callback points into the probe, which must
    // outlive the scan.
    CompletionProbe done;
    auto discovery =
        std::make_unique<NetworkDiscovery>(interfacesWith({ethernet("en0", "127.0.23.1")}), scanTimeoutMs);
    // Taken with the simulator already running and no scan yet, so one thread more than this is
    // the scan thread alone.
    const long idleThreads = processThreadCount();
    discovery->startScan(done.callback());
    // The first pass is over once its last probe has been started and only the scan thread is left.
    ASSERT_TRUE(eventually(
        [&]
        {
            // The thread count by itself would also fit the moment before the first probe starts.
            // The contact with the last candidate and the listed unit rule that out.
            return discoveryConnections(sim, "127.0.23.254") > 0 && !discovery->getUnits().empty() &&
                   processThreadCount() <= idleThreads + 1;
        }));

    const auto start = std::chrono::steady_clock::now();
    discovery.reset();
    EXPECT_LT(elapsedSince(start), std::chrono::milliseconds(600)); // the pause alone is 1 s

    // Read without waiting: the callback of an interrupted scan must have run, once, by the time
    // the destructor returns.
    EXPECT_EQ(done.count(), 1);
    // A second pass would have contacted this silent unit again and made it 2.
    EXPECT_EQ(discoveryConnections(sim, "127.0.23.254"), 1);
}

TEST(ScanTest, LoopbackOnlyLogsAndCompletesWithNoUnits)
{
    NetworkDiscovery discovery(
        interfacesWith({{"lo", AF_INET, "127.0.0.1", true}, {"lo", AF_INET6, "", true}}), scanTimeoutMs);
    CompletionProbe done;
    testing::internal::CaptureStdout();
    discovery.startScan(done.callback());
    const bool completed = done.waitFor();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(completed);
    EXPECT_EQ(printed, "Interface: lo\tAddress: 127.0.0.1 (LoopBack: 1)\n");
    // A loopback interface is printed but gives no own address, so there is nothing to probe and
    // the scan still has to call back.
    EXPECT_TRUE(discovery.getUnits().empty());
    EXPECT_TRUE(
        AppLogger::instance().getLogFile().loadFileAsString().contains("No IPs assigned to this computer!"));
}

namespace
{
// A discovery object whose first scan thread cannot be made, as when the system is out of threads.
class NoThreadAtFirst final : public NetworkDiscovery
{
public:
    using NetworkDiscovery::NetworkDiscovery;
    int attempts = 0;

protected:
    std::shared_ptr<std::thread> startScanThread(std::function<void()> body) override
    {
        // Throws what std::thread itself throws when no thread can be made. Later attempts go to
        // the real implementation, so the same object can fail once and then scan.
        if (++attempts == 1)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return NetworkDiscovery::startScanThread(std::move(body));
    }
};
} // namespace

TEST(ScanTest, AScanThreadThatCannotStartLeavesDiscoveryReadyForTheNextScan)
{
    UnitSimulator sim;
    const auto unit = sim.addUnit(unitAt("127.0.29.10")).record();
    sim.start();
    NoThreadAtFirst discovery(interfacesWith({ethernet("en0", "127.0.29.1")}), scanTimeoutMs);

    CompletionProbe failed;
    // The false return is the only signal to the caller, as the callback is not called for a scan
    // that never began.
    EXPECT_FALSE(discovery.startScan(failed.callback()));
    // If the failed start left the scan marked as running, the next startScan would be ignored.
    EXPECT_TRUE(discovery.isScanComplete());
    EXPECT_EQ(failed.count(), 0);

    CompletionProbe next;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(discovery.startScan(next.callback()));
    const bool completed = next.waitFor();
    // Fetched only to end the capture; the printed text is not part of this test.
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(completed);
    EXPECT_EQ(discovery.getUnits(), std::vector<UnitRecord>{unit});
    // One failed attempt and one successful, so the scan thread was requested once per startScan
    // call.
    EXPECT_EQ(discovery.attempts, 2);

    const auto log = AppLogger::instance().getLogFile().loadFileAsString();
    EXPECT_TRUE(log.contains("Vorn Discovery: scan not started: ")) << log;
}

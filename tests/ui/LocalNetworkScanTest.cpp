// The app's scan: the machine's own /24 blocks in two passes, what it prints and logs, and the units it
// hands to the model, against simulated units and scripted peers on loopback.
#include "ui/LocalNetworkScan.h"
#include "tests/discovery/DiscoveryTestSupport.h"
#include "tests/discovery/LoopbackPeer.h"
#include "tests/log/LogTestSupport.h"
#include "ui/AppLogger.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

using namespace discoverytest;
using std::chrono::milliseconds;

namespace
{
constexpr milliseconds probeTimeout{500};
constexpr auto waitLimit = std::chrono::seconds(20);

// One scan on an io thread of its own, with a model of its own, ended as the app ends it.
class ScanRun
{
public:
    explicit ScanRun(InterfaceSource interfaces)
        : work(boost::asio::make_work_guard(io)), hub(UnitHub::create(io)),
          scan(std::make_shared<LocalNetworkScan>(io, hub, std::move(interfaces), probeTimeout,
                                                  [this](const std::vector<UnitView>& units)
                                                  {
                                                      std::lock_guard<std::mutex> lock(mutex);
                                                      found = units;
                                                      ++doneCalls;
                                                      changed.notify_all();
                                                  })),
          thread([this] { io.run(); })
    {
    }

    ~ScanRun()
    {
        boost::asio::post(io, [this] { scan->stop([this] { hub->stop([this] { io.stop(); }); }); });
        thread.join();
        hub->stopLinks();
    }

    void start()
    {
        boost::asio::post(io, [scan = scan] { scan->start(); });
    }

    // The units handed on when the scan ended, by address.
    std::optional<std::vector<std::string>> waitForUnits()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, waitLimit, [this] { return doneCalls > 0; }))
            return std::nullopt;
        std::vector<std::string> addresses;
        for (const auto& unit : found)
            addresses.push_back(unit.found.address);
        std::sort(addresses.begin(), addresses.end());
        return addresses;
    }

    // Stops the scan on the io thread; true when its `then` ran within the limit.
    bool stop(milliseconds limit)
    {
        std::promise<void> stopped;
        auto whenStopped = stopped.get_future();
        boost::asio::post(io, [this, &stopped] { scan->stop([&stopped] { stopped.set_value(); }); });
        return whenStopped.wait_for(limit) == std::future_status::ready;
    }

    int doneCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return doneCalls;
    }

private:
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::shared_ptr<UnitHub> hub;
    std::shared_ptr<LocalNetworkScan> scan;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<UnitView> found;
    int doneCalls = 0;
    std::thread thread;
};

SimUnitConfig closingAtOnce(const std::string& address)
{
    auto config = unitAt(address);
    config.faults.discoveryRefusal = SimRefusal::CloseAtOnce;
    return config;
}

// What the app's log gained since this object was made.
class LogTail
{
public:
    LogTail() : from(logtest::contentsOf(AppLogger::instance().getLogFile()).size()) {}
    std::string text() const { return logtest::contentsOf(AppLogger::instance().getLogFile()).substr(from); }

private:
    std::size_t from;
};
} // namespace

TEST(LocalNetworkScan, PrintsTheInterfacesLogsAndListsEachUnitOnceAtTheAddressThatAnswered)
{
    // A reply that names another address than the one it came from.
    auto elsewhere = UnitRecord::make(DeviceTypeOru24, "Elsewhere", {0x00, 0x1b, 0x2c, 0x20, 0x00, 0x41},
                                      {10, 20, 30, 40}, false);

    struct Case
    {
        const char* name;
        std::vector<InterfaceAddress> interfaces;
        std::vector<SimUnitConfig> units;
        std::optional<std::string> peerAt; // a peer that answers with `elsewhere`
        std::string printed;
        std::vector<std::string> listed;
        std::map<std::string, int> connections; // discovery connections each address saw
        std::string logged;                     // a line the scan adds to the app's log
    };
    const std::vector<Case> cases{
        {"one own address: the second pass probes only the silent addresses",
         {ethernet("en0", "127.0.21.1")},
         {unitAt("127.0.21.10", "Front", DeviceTypeOru24), unitAt("127.0.21.11", "Monitor", DeviceTypeOru16),
          closingAtOnce("127.0.21.12")},
         std::nullopt,
         "Interface: en0\tAddress: 127.0.21.1 (LoopBack: 0)\n",
         {"127.0.21.10", "127.0.21.11"},
         {{"127.0.21.10", 1}, {"127.0.21.11", 1}, {"127.0.21.12", 2}},
         ""},
        {"two own addresses in one block",
         {ethernet("en0", "127.0.22.10"), ethernet("en1", "127.0.22.11")},
         // 127.0.22.11 is in the block of the other own address only; .30 is in both.
         {unitAt("127.0.22.20"), closingAtOnce("127.0.22.11"), closingAtOnce("127.0.22.30")},
         std::nullopt,
         "Interface: en0\tAddress: 127.0.22.10 (LoopBack: 0)\nInterface: en1\tAddress: 127.0.22.11 "
         "(LoopBack: 0)\n",
         {"127.0.22.20"},
         {{"127.0.22.20", 2}, {"127.0.22.11", 2}, {"127.0.22.30", 4}},
         ""},
        {"loopback only",
         {{"lo", AF_INET, "127.0.0.1", true}, {"lo", AF_INET6, "", true}},
         {},
         std::nullopt,
         "Interface: lo\tAddress: 127.0.0.1 (LoopBack: 1)\n",
         {},
         {},
         "] No IPs assigned to this computer!\r\n"},
        {"a reply naming another address",
         {ethernet("en0", "127.0.23.1")},
         {},
         "127.0.23.41",
         "Interface: en0\tAddress: 127.0.23.1 (LoopBack: 0)\n",
         {"127.0.23.41"},
         {},
         "] Vorn Discovery: unit 00:1b:2c:20:00:41 reported address 10.20.30.40 but answered from "
         "127.0.23.41; "
         "using 127.0.23.41\r\n"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        UnitSimulator sim;
        for (const auto& unit : c.units)
            sim.addUnit(unit);
        sim.start();
        std::optional<testpeer::ScriptedPeer> peer;
        if (c.peerAt)
            peer.emplace(
                *c.peerAt, DiscoveryPort,
                testpeer::ScriptedPeer::Script{12, {elsewhere.bytes.begin(), elsewhere.bytes.end()}, false});
        const LogTail log;

        ScanRun run(interfacesWith(c.interfaces));
        // Output is captured only until the scan ends, so failure messages are not swallowed.
        testing::internal::CaptureStdout();
        run.start();
        const auto listed = run.waitForUnits();
        const std::string printed = testing::internal::GetCapturedStdout();

        ASSERT_TRUE(listed);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(*listed, c.listed);
        for (const auto& [address, count] : c.connections)
            EXPECT_EQ(discoveryConnections(sim, address), count) << address;
        if (!c.logged.empty())
        {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
    }
}

TEST(LocalNetworkScan, StoppedDuringThePauseEndsAtOnceWithoutTheSecondPass)
{
    UnitSimulator sim;
    sim.addUnit(unitAt("127.0.24.10"));
    sim.addUnit(closingAtOnce("127.0.24.254")); // the last candidate of a pass
    sim.start();

    ScanRun run(interfacesWith({ethernet("en0", "127.0.24.1")}));
    testing::internal::CaptureStdout();
    run.start();
    // Every probe of the first pass starts at once; on loopback they all end within milliseconds.
    const bool firstPassOver = eventually([&] { return discoveryConnections(sim, "127.0.24.254") > 0; });
    std::this_thread::sleep_for(milliseconds(200));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(firstPassOver);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(run.stop(milliseconds(2000)));
    EXPECT_LT(elapsedSince(start), milliseconds(600)); // the pause alone is 1 s

    std::this_thread::sleep_for(milliseconds(1200)); // past where the second pass would have been
    EXPECT_EQ(discoveryConnections(sim, "127.0.24.254"), 1);
    EXPECT_EQ(run.doneCount(), 0); // nothing joins the model
}

// Measures one full scan of a loopback /24: 20 simulated units, 233 addresses that stay silent.
// Prints wall time against the bound of about 11 s, the peak thread count and the peak RSS.
//
//   scan_benchmark            silent addresses hold connects pending (full accept queues)
//   scan_benchmark --mute     silent addresses accept and never answer
//   scan_benchmark --refused  silent addresses have no listener, so loopback refuses at once

#include "discovery/NetworkDiscovery.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
const std::string blockPrefix = "127.0.200.";
const std::string ownAddress = blockPrefix + "1";
constexpr int unitCount = 20;
constexpr int firstUnitHost = 2;
constexpr double boundSeconds = 11.0;

using boost::asio::ip::tcp;

// Listeners on the silent addresses. Pending: the accept queue is full, so the system drops
// further SYNs and a probe's connect stays pending for its whole time-out, like a connect to an
// empty address on a real LAN. Mute: connections are accepted and held, but nothing is sent.
class SilentListeners
{
public:
    explicit SilentListeners(bool mute) : accepting(mute) {}
    ~SilentListeners()
    {
        io.stop();
        if (worker.joinable())
            worker.join();
    }

    void add(const std::string& address)
    {
        const tcp::endpoint at(boost::asio::ip::make_address(address), DiscoveryPort);
        auto& acceptor = acceptors.emplace_back(std::make_unique<tcp::acceptor>(io));
        acceptor->open(at.protocol());
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        acceptor->bind(at);
        if (accepting)
        {
            acceptor->listen();
            acceptNext(*acceptor);
        }
        else
        {
            acceptor->listen(0);
            held.emplace_back(std::make_unique<tcp::socket>(io))->connect(at);
        }
    }

    void start()
    {
        worker = std::thread([this] { io.run(); });
    }

private:
    void acceptNext(tcp::acceptor& acceptor)
    {
        acceptor.async_accept(
            [this, &acceptor](const boost::system::error_code& error, tcp::socket socket)
            {
                if (error)
                    return;
                held.push_back(std::make_unique<tcp::socket>(std::move(socket)));
                acceptNext(acceptor);
            });
    }

    const bool accepting;
    boost::asio::io_context io;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::unique_ptr<tcp::socket>> held;
    std::thread worker;
};

long statusField(const char* name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(name);
    while (std::getline(status, line))
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
            return std::stol(line.substr(length + 1));
    return -1;
}

// Samples the process's thread count until stopped.
class ThreadCountSampler
{
public:
    ThreadCountSampler()
        : worker(
              [this]
              {
                  while (!stopped)
                  {
                      peak = std::max(peak.load(), statusField("Threads"));
                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  }
              })
    {
    }
    ~ThreadCountSampler() { stop(); }

    long stop()
    {
        stopped = true;
        if (worker.joinable())
            worker.join();
        return peak;
    }

private:
    std::atomic<bool> stopped{false};
    std::atomic<long> peak{0};
    std::thread worker;
};
} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool refusedMode = mode == "--refused";
    const bool muteMode = mode == "--mute";

    UnitSimulator sim;
    sim.eventLog().setKeeping(false);
    for (int host = firstUnitHost; host < firstUnitHost + unitCount; ++host)
    {
        SimUnitConfig config;
        config.address = blockPrefix + std::to_string(host);
        config.name = "Bench unit " + std::to_string(host);
        config.deviceType = host % 2 == 0 ? DeviceTypeOru24 : DeviceTypeOru16;
        sim.addUnit(config);
    }
    sim.start();

    SilentListeners silent(muteMode);
    int silentCount = 0;
    for (int host = firstUnitHost + unitCount; host <= 254; ++host, ++silentCount)
        if (!refusedMode)
            silent.add(blockPrefix + std::to_string(host));
    silent.start();

    const long threadsBefore = statusField("Threads");
    const long rssBeforeKb = statusField("VmRSS");

    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::size_t unitsFound = 0;
    double seconds = 0;
    long peakThreads = 0;
    {
        NetworkDiscovery discovery(
            [] {
                return std::vector<InterfaceAddress>{{"bench0", AF_INET, ownAddress, false}};
            });
        ThreadCountSampler sampler;
        const auto start = std::chrono::steady_clock::now();
        discovery.startScan(
            [&]
            {
                std::lock_guard<std::mutex> lock(mutex);
                seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                done = true;
                finished.notify_all();
            });
        {
            std::unique_lock<std::mutex> lock(mutex);
            finished.wait(lock, [&] { return done; });
        }
        peakThreads = sampler.stop();
        unitsFound = discovery.getUnits().size();
    }

    std::printf("\nScan of %s0/24 from %s: %d simulated units, %d silent addresses\n", blockPrefix.c_str(),
                ownAddress.c_str(), unitCount, silentCount);
    if (refusedMode)
        std::printf(
            "Silent addresses have no listener: on loopback the system refuses such a connect at once,\n"
            "so this run shows the cost of the threads and passes, not of waiting.\n");
    else if (muteMode)
        std::printf("Silent addresses accept the connection and never answer: each probe waits out its\n"
                    "2.5 s reply time-out.\n");
    else
        std::printf("Silent addresses are listeners with a full accept queue: their connects stay pending\n"
                    "until the probe's 2.5 s time-out, as on a real network with empty addresses.\n");
    std::printf("units found        %zu of %d\n", unitsFound, unitCount);
    std::printf("wall time          %.2f s (bound about %.0f s: %s)\n", seconds, boundSeconds,
                seconds <= boundSeconds ? "within" : "OVER");
    std::printf("peak threads       %ld (%ld before the scan)\n", peakThreads, threadsBefore);
    std::printf("peak RSS           %ld kB (%ld kB before the scan)\n", statusField("VmHWM"), rssBeforeKb);
    return unitsFound == static_cast<std::size_t>(unitCount) && seconds <= boundSeconds ? 0 : 1;
}

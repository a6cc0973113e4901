// Measures one full scan of a loopback /24 as the app makes it (LocalNetworkScan: two passes a second
// apart): 20 simulated units, 233 addresses that stay silent. Prints wall time against the bound of
// about 11 s, the peak thread count and the peak RSS; then runs `oru scan --passes 1` on the same
// addresses as a child process and prints its wall time against 1.2 x its time-out, the time to its
// first unit (bound 50 ms), its peak descriptors and peak RSS.
//
//   scan_benchmark            silent addresses hold connects pending (full accept queues)
//   scan_benchmark --mute     silent addresses accept and never answer
//   scan_benchmark --refused  silent addresses have no listener, so loopback refuses at once

#include "tools/oru-unit-sim/UnitSimulator.h"
#include "ui/LocalNetworkScan.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
const std::string blockPrefix = "127.0.200.";
const std::string ownAddress = blockPrefix + "1";
constexpr int unitCount = 20;
constexpr int firstUnitHost = 2;
constexpr double boundSeconds = 11.0;
// The app's probe time-out (UnitModelSettings).
constexpr std::chrono::milliseconds appProbeTimeout{2500};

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

long childStatusField(pid_t pid, const char* name);

long statusField(const char* name)
{
    return childStatusField(0, name);
}

// A field of /proc/<pid>/status in kB or as a count; pid 0: this process.
long childStatusField(pid_t pid, const char* name)
{
    std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                  : "/proc/" + std::to_string(pid) + "/status");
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

int countOpenDescriptors(pid_t pid)
{
    std::error_code error;
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
    return error ? -1 : static_cast<int>(std::distance(fds, std::filesystem::directory_iterator{}));
}

struct OruScanFigures
{
    bool ran = false;
    int exitCode = -1;
    std::size_t units = 0;
    double seconds = 0;
    double firstUnitMs = -1;
    int peakDescriptors = 0;
    long peakRssKb = 0;
};

// Runs `oru scan --json --passes 1 --timeout MS <addresses>` and watches it from outside: its output
// lines as they come, its descriptors every millisecond, its peak RSS when it ends.
OruScanFigures runOruScan(const std::vector<std::string>& addresses, int timeoutMs)
{
    OruScanFigures figures;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return figures;
    std::vector<std::string> arguments = {
        ORU_CLI_PATH, "scan", "--json", "--passes", "1", "--timeout", std::to_string(timeoutMs)};
    arguments.insert(arguments.end(), addresses.begin(), addresses.end());
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The benchmark's own sockets (listeners, held connections) are not the child's to count.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    setenv("ORU_NO_LOCAL_NETWORKS", "1",
           1); // only the benchmark's own targets, never this machine's networks
    const int failed = posix_spawn(&pid, ORU_CLI_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed != 0)
    {
        ::close(out[0]);
        return figures;
    }
    figures.ran = true;
    std::string text;
    for (;;)
    {
        figures.peakDescriptors = std::max(figures.peakDescriptors, countOpenDescriptors(pid));
        figures.peakRssKb = std::max(figures.peakRssKb, childStatusField(pid, "VmHWM"));
        pollfd fd{out[0], POLLIN, 0};
        if (poll(&fd, 1, 1) <= 0)
            continue;
        char chunk[8192];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        if (figures.firstUnitMs < 0)
            figures.firstUnitMs =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    for (std::size_t at = text.find("\"mac\""); at != std::string::npos; at = text.find("\"mac\"", at + 1))
        ++figures.units;
    return figures;
}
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
        // The app's scan as the panel runs it: its own io thread, its own model of the units.
        boost::asio::io_context io;
        auto work = boost::asio::make_work_guard(io);
        auto hub = UnitHub::create(io);
        ThreadCountSampler sampler;
        const auto start = std::chrono::steady_clock::now();
        auto scan = std::make_shared<LocalNetworkScan>(
            io, hub,
            [] {
                return std::vector<InterfaceAddress>{{"bench0", AF_INET, ownAddress, false}};
            },
            appProbeTimeout,
            [&](const std::vector<UnitView>& units)
            {
                std::lock_guard<std::mutex> lock(mutex);
                seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                unitsFound = units.size();
                done = true;
                finished.notify_all();
            });
        std::thread ioThread([&io] { io.run(); });
        boost::asio::post(io, [scan] { scan->start(); });
        {
            std::unique_lock<std::mutex> lock(mutex);
            finished.wait(lock, [&] { return done; });
        }
        peakThreads = sampler.stop();
        boost::asio::post(io, [&] { scan->stop([&] { hub->stop([&] { io.stop(); }); }); });
        ioThread.join();
        hub->stopLinks();
    }

    std::printf("\nScan of %s0/24 from %s: %d simulated units, %d silent addresses\n", blockPrefix.c_str(),
                ownAddress.c_str(), unitCount, silentCount);
    if (refusedMode)
        std::printf(
            "Silent addresses have no listener: on loopback the system refuses such a connect at once,\n"
            "so this run shows the cost of the two passes and the pause, not of waiting.\n");
    else if (muteMode)
        std::printf("Silent addresses accept the connection and never answer: each probe waits out its\n"
                    "2.5 s time-out.\n");
    else
        std::printf("Silent addresses are listeners with a full accept queue: their connects stay pending\n"
                    "until the probe's 2.5 s time-out, as on a real network with empty addresses.\n");
    std::printf("units found        %zu of %d\n", unitsFound, unitCount);
    std::printf("wall time          %.2f s (bound about %.0f s: %s)\n", seconds, boundSeconds,
                seconds <= boundSeconds ? "within" : "OVER");
    std::printf("peak threads       %ld (%ld before the scan)\n", peakThreads, threadsBefore);
    std::printf("peak RSS           %ld kB (%ld kB before the scan)\n", statusField("VmHWM"), rssBeforeKb);

    // The same addresses through oru, one pass.
    constexpr int oruTimeoutMs = 1000;
    std::vector<std::string> addresses;
    for (int host = 1; host <= 254; ++host)
        if (blockPrefix + std::to_string(host) != ownAddress)
            addresses.push_back(blockPrefix + std::to_string(host));
    const auto oru = runOruScan(addresses, oruTimeoutMs);
    const double oruBound = 1.2 * oruTimeoutMs / 1000.0;
    std::printf("\noru scan --passes 1 --timeout %d over the same %zu addresses (child process)\n",
                oruTimeoutMs, addresses.size());
    std::printf("units found        %zu of %d (exit code %d)\n", oru.units, unitCount, oru.exitCode);
    std::printf("wall time          %.3f s (bound %.2f s: %s)\n", oru.seconds, oruBound,
                oru.seconds <= oruBound ? "within" : "OVER");
    std::printf("first unit after   %.1f ms (bound 50 ms: %s)\n", oru.firstUnitMs,
                oru.firstUnitMs >= 0 && oru.firstUnitMs <= 50 ? "within" : "OVER");
    std::printf("peak descriptors   %d\n", oru.peakDescriptors);
    std::printf("peak RSS           %ld kB\n", oru.peakRssKb);
    std::printf("\napp scan (2 passes, 1 s pause) vs oru scan (1 pass), each on one io_context:\n"
                "%.2f s / %ld threads vs %.3f s / %d descriptors\n",
                seconds, peakThreads, oru.seconds, oru.peakDescriptors);

    const bool appWithin = unitsFound == static_cast<std::size_t>(unitCount) && seconds <= boundSeconds;
    const bool oruWithin = oru.ran && oru.units == static_cast<std::size_t>(unitCount) &&
                           oru.seconds <= oruBound && oru.firstUnitMs >= 0 && oru.firstUnitMs <= 50;
    return appWithin && oruWithin ? 0 : 1;
}

// Control links under load: N simulated units, all linked by one manager on two workers, for a
// fixed time. The simulator runs in a child process so that the CPU time and memory measured are
// the manager's alone. Reports heartbeats answered against expected, missed heartbeats, how many
// heartbeats the units saw in the busiest millisecond, commands lost or out of order, CPU time per
// second, resident memory, and the delay from sendPacket to the bytes reaching the unit.
//
//   oru_link_bench [--units 16,64,256] [--seconds 20] [--commands 2] [--workers 2]
//   (--commands 0: idle links; --workers 1: the manager of a one-core machine)
//
// Up to 1000 units per run; units live on 127.1.0.0 - 127.3.255.255, one address block per run.
#include "bench/Percentile.h"
#include "link/CommunicationThreadManager.h"
#include "link/OpenFileLimit.h"
#include "protocol/MessageCatalogue.h"
#include "protocol/PacketHeader.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// A heartbeat that follows the previous one on its connection by this much was resent: its reply
// did not reach the link within the 1.5 s reply wait (or the link's workers could not keep up).
constexpr auto MissedHeartbeatGap = std::chrono::milliseconds(1450);
constexpr auto PollPeriod = std::chrono::milliseconds(40); // the panel's status poll
constexpr auto SendTick = std::chrono::milliseconds(5);
constexpr int MaxUnits = 1000;
// A unit's two listeners and its control connection, in the simulator's process.
constexpr std::size_t SimDescriptorsPerUnit = 3;

struct Options
{
    std::vector<int> unitCounts{16, 64, 256};
    int seconds = 20;
    int commandsPerUnitPerSecond = 2;
    // What the manager is told about the machine: 2 gives its two workers, 1 a single one.
    unsigned reportedHardwareThreads = 2;
};

std::string unitAddress(std::size_t run, std::size_t index)
{
    return "127." + std::to_string(1 + run % 3) + "." + std::to_string(index / 200 + 10 * (run / 3)) + "." +
           std::to_string(index % 200 + 1);
}

int64_t nanosOf(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// What the child counts inside the measuring window, sent back as plain bytes.
struct SimCounters
{
    uint64_t heartbeats = 0;
    uint64_t heartbeatReplies = 0;
    uint64_t missedHeartbeats = 0;
    int64_t longestHeartbeatGapNs = 0;
    uint64_t connects = 0;
    uint64_t disconnects = 0;
    // From the first connect on, window or not: links started together must not beat together.
    uint64_t busiestMillisecondHeartbeats = 0;
    double cpuSeconds = 0;
};

struct Arrival
{
    uint32_t command; // numbers every command of the run
    uint32_t unit;    // the index of the unit it was sent to
    int64_t atNs;
};

struct SimSummary
{
    SimCounters counters;
    std::vector<Arrival> arrivals;
};

void writeAll(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = ::write(fd, bytes, size);
        if (n <= 0)
            return;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

bool readAll(int fd, void* data, std::size_t size)
{
    auto* bytes = static_cast<char*>(data);
    while (size > 0)
    {
        const ssize_t n = ::read(fd, bytes, size);
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

double cpuSecondsOf(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The child: plays the units, counts what they see between the parent's window marks.
int runSimulator(std::size_t run, int unitCount, int commandPipe, int resultPipe)
{
    std::atomic<bool> measuring{false};
    SimSummary summary;
    std::unordered_map<uint64_t, Clock::time_point> lastHeartbeat;  // simulator thread only
    std::unordered_map<int64_t, uint64_t> heartbeatsPerMillisecond; // simulator thread only

    UnitSimulator simulator;
    simulator.eventLog().setKeeping(false);
    simulator.eventLog().setSink(
        [&](const SimEvent& e)
        {
            const auto now = Clock::now();
            if (e.isMessage(SimEvent::Control, HeartbeatMessage))
            {
                const auto millisecond =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
                summary.counters.busiestMillisecondHeartbeats =
                    std::max(summary.counters.busiestMillisecondHeartbeats,
                             ++heartbeatsPerMillisecond[millisecond.count()]);
            }
            if (e.service != SimEvent::Control || !measuring)
                return;
            if (e.kind == SimEvent::Connect)
                ++summary.counters.connects;
            else if (e.kind == SimEvent::Disconnect)
                ++summary.counters.disconnects;
            else if (e.isMessage(SimEvent::Control, HeartbeatMessage))
            {
                ++summary.counters.heartbeats;
                const auto previous = lastHeartbeat.find(e.connection);
                if (previous != lastHeartbeat.end())
                {
                    const auto gap = now - previous->second;
                    summary.counters.longestHeartbeatGapNs =
                        std::max<int64_t>(summary.counters.longestHeartbeatGapNs,
                                          std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count());
                    if (gap >= MissedHeartbeatGap)
                        ++summary.counters.missedHeartbeats;
                }
                lastHeartbeat[e.connection] = now;
            }
            else if (e.is(SimEvent::Control, SimEvent::Sent) && e.messageType == HeartbeatMessage)
                ++summary.counters.heartbeatReplies;
            else if (e.isMessage(SimEvent::Control, UnitStateMessage) && e.bytes.size() >= HeaderSize + 8)
            {
                Arrival arrival{0, 0, nanosOf(now)};
                std::memcpy(&arrival.command, e.bytes.data() + HeaderSize, sizeof arrival.command);
                std::memcpy(&arrival.unit, e.bytes.data() + HeaderSize + 4, sizeof arrival.unit);
                summary.arrivals.push_back(arrival);
            }
        });
    for (int i = 0; i < unitCount; ++i)
    {
        SimUnitConfig config;
        config.address = unitAddress(run, static_cast<std::size_t>(i));
        config.deviceType = i % 2 == 0 ? DeviceTypeOru24 : DeviceTypeOru16;
        simulator.addUnit(config);
    }
    simulator.start();
    const char ready = 'R';
    writeAll(resultPipe, &ready, 1);

    char mark = 0;
    if (!readAll(commandPipe, &mark, 1)) // window starts
        return 1;
    const double cpuAtStart = cpuSecondsOf(RUSAGE_SELF);
    measuring = true;
    writeAll(resultPipe, &ready, 1);     // counting: the first command may go now
    if (!readAll(commandPipe, &mark, 1)) // window ends
        return 1;
    measuring = false;
    summary.counters.cpuSeconds = cpuSecondsOf(RUSAGE_SELF) - cpuAtStart;
    simulator.stop();

    writeAll(resultPipe, &summary.counters, sizeof summary.counters);
    const uint64_t count = summary.arrivals.size();
    writeAll(resultPipe, &count, sizeof count);
    writeAll(resultPipe, summary.arrivals.data(), count * sizeof(summary.arrivals[0]));
    return 0;
}

int runOne(std::size_t run, int unitCount, const Options& options)
{
    // Both processes inherit this: the links' sockets here, the units' listeners and connections there.
    const OpenFileLimit files = raiseOpenFileLimit(
        descriptorsForLinks(0) + SimDescriptorsPerUnit * static_cast<std::size_t>(unitCount));
    if (!files.enough())
        std::fprintf(stderr, "%s\n", files.shortfallText(std::to_string(unitCount) + " units").c_str());

    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0)
        return 1;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0)
    {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        _exit(runSimulator(run, unitCount, toChild[0], fromChild[1]));
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    char ready = 0;
    if (!readAll(fromChild[0], &ready, 1))
    {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }

    const long rssBefore = residentKilobytes();
    auto manager =
        std::make_shared<CommunicationThreadManager>(LinkTimings(), options.reportedHardwareThreads);
    const std::size_t workerCount = manager->workerCount();
    std::atomic<int> falseReports{0};
    manager->setConnectionStateCallback([&](VornDeviceTypes, const std::string&, bool connected)
                                        { falseReports += connected ? 0 : 1; });

    struct Unit
    {
        VornDeviceTypes type;
        std::string id;
    };
    std::vector<Unit> units;
    for (int i = 0; i < unitCount; ++i)
    {
        const std::string address = unitAddress(run, static_cast<std::size_t>(i));
        const auto octets = boost::asio::ip::make_address_v4(address).to_bytes();
        const MacBytes mac{0x02, 0x00, octets[0], octets[1], octets[2], octets[3]};
        const VornDeviceTypes type = i % 2 == 0 ? DeviceTypeOru24 : DeviceTypeOru16;
        units.push_back({type, macToText(mac)});
        manager->manageCommunicationThread(type, units.back().id, address, units.back().id, Start);
    }

    const auto connectDeadline = Clock::now() + std::chrono::seconds(30);
    const auto allConnected = [&]
    {
        return std::all_of(units.begin(), units.end(),
                           [&](const Unit& u) { return manager->getLinkStatus(u.type, u.id).second; });
    };
    while (!allConnected() && Clock::now() < connectDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!allConnected())
        std::fprintf(stderr, "not every link connected within 30 s\n");

    const char mark = 'M';
    writeAll(toChild[1], &mark, 1);
    if (!readAll(fromChild[0], &ready, 1))
    {
        std::fprintf(stderr, "simulator did not start counting\n");
        return 1;
    }
    const int falseAtStart = falseReports;
    const double cpuAtStart = cpuSecondsOf(RUSAGE_SELF);
    const double driverCpuAtStart = cpuSecondsOf(RUSAGE_THREAD);
    const auto windowStart = Clock::now();
    const auto windowEnd = windowStart + std::chrono::seconds(options.seconds);

    // Commands spread evenly over time and units; each carries its number in its first body bytes.
    std::vector<int64_t> sentAt;
    const double commandsPerSecond = static_cast<double>(unitCount * options.commandsPerUnitPerSecond);
    auto nextPoll = windowStart;
    std::size_t nextUnit = 0;
    while (Clock::now() < windowEnd)
    {
        const double elapsed = std::chrono::duration<double>(Clock::now() - windowStart).count();
        while (static_cast<double>(sentAt.size()) < elapsed * commandsPerSecond)
        {
            OruPacketTxItem item;
            item.messageType = UnitStateMessage;
            const auto number = static_cast<uint32_t>(sentAt.size());
            const auto unitIndex = static_cast<uint32_t>(nextUnit++ % units.size());
            std::memcpy(item.body.data(), &number, sizeof number);
            std::memcpy(item.body.data() + 4, &unitIndex, sizeof unitIndex);
            const Unit& unit = units[unitIndex];
            sentAt.push_back(nanosOf(Clock::now()));
            manager->sendPacket(unit.type, unit.id, item);
        }
        if (Clock::now() >= nextPoll)
        {
            CommunicationThread::RawRxPacket packet;
            for (const Unit& unit : units)
                while (manager->popReceivedPacket(unit.type, unit.id, packet))
                {
                }
            nextPoll += PollPeriod;
        }
        std::this_thread::sleep_for(SendTick);
    }
    // This thread plays the user interface (sending and polling); the rest is the manager's workers.
    const double driverCpuSeconds = cpuSecondsOf(RUSAGE_THREAD) - driverCpuAtStart;
    const double cpuSeconds = cpuSecondsOf(RUSAGE_SELF) - cpuAtStart - driverCpuSeconds;
    const long rssDuring = residentKilobytes();
    // Let the last commands arrive before the window closes on the simulator's side.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Counted before the simulator stops: its end breaks every link.
    const int falseInWindow = falseReports - falseAtStart;
    writeAll(toChild[1], &mark, 1);

    SimSummary summary;
    uint64_t arrivalCount = 0;
    bool ok = readAll(fromChild[0], &summary.counters, sizeof summary.counters) &&
              readAll(fromChild[0], &arrivalCount, sizeof arrivalCount);
    summary.arrivals.resize(ok ? arrivalCount : 0);
    ok = ok && readAll(fromChild[0], summary.arrivals.data(), arrivalCount * sizeof(summary.arrivals[0]));
    int status = 0;
    waitpid(child, &status, 0);
    manager->stopAll();
    manager.reset();
    ::close(toChild[1]);
    ::close(fromChild[0]);
    if (!ok)
    {
        std::fprintf(stderr, "no results from the simulator\n");
        return 1;
    }

    // Commands go round the units, so each unit's numbers rise; one that does not came out of order.
    std::vector<double> delaysMs;
    std::vector<int64_t> lastNumber(units.size(), -1);
    std::size_t reordered = 0;
    for (const Arrival& arrival : summary.arrivals)
    {
        if (arrival.command >= sentAt.size() || arrival.unit >= units.size())
            continue;
        delaysMs.push_back(static_cast<double>(arrival.atNs - sentAt[arrival.command]) / 1e6);
        if (arrival.command < lastNumber[arrival.unit])
            ++reordered;
        lastNumber[arrival.unit] = std::max<int64_t>(lastNumber[arrival.unit], arrival.command);
    }

    const double expected = static_cast<double>(unitCount * options.seconds);
    std::printf("units %d, %d s, %zu workers\n", unitCount, options.seconds, workerCount);
    std::printf("  heartbeats answered   %llu of %.0f expected (%.1f %%), seen by units %llu\n",
                static_cast<unsigned long long>(summary.counters.heartbeatReplies), expected,
                100.0 * static_cast<double>(summary.counters.heartbeatReplies) / expected,
                static_cast<unsigned long long>(summary.counters.heartbeats));
    std::printf("  missed heartbeats     %llu (longest gap between heartbeats %.0f ms)\n",
                static_cast<unsigned long long>(summary.counters.missedHeartbeats),
                static_cast<double>(summary.counters.longestHeartbeatGapNs) / 1e6);
    std::printf("  connects / disconnects in window %llu / %llu, false reports %d\n",
                static_cast<unsigned long long>(summary.counters.connects),
                static_cast<unsigned long long>(summary.counters.disconnects), falseInWindow);
    std::printf("  busiest millisecond   %llu heartbeats at the units (from the first connect on)\n",
                static_cast<unsigned long long>(summary.counters.busiestMillisecondHeartbeats));
    std::printf(
        "  CPU per second        manager workers %.1f ms (%.2f %% of a core), calling thread %.1f ms, "
        "simulator process %.1f ms\n",
        1000.0 * cpuSeconds / options.seconds, 100.0 * cpuSeconds / options.seconds,
        1000.0 * driverCpuSeconds / options.seconds, 1000.0 * summary.counters.cpuSeconds / options.seconds);
    std::printf("  resident memory       %ld kB (%ld kB before the manager)\n", rssDuring, rssBefore);
    std::printf("  sendPacket to unit    %zu of %zu arrived (%zu lost, %zu out of order); median %.2f ms, "
                "p99 %.2f ms, max %.2f ms\n",
                delaysMs.size(), sentAt.size(), sentAt.size() - delaysMs.size(), reordered,
                percentile(delaysMs, 0.5), percentile(delaysMs, 0.99), percentile(delaysMs, 1.0));
    std::fflush(stdout);
    return 0;
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--units")
        {
            options.unitCounts.clear();
            std::stringstream list(value);
            std::string item;
            while (std::getline(list, item, ','))
                options.unitCounts.push_back(std::stoi(item));
        }
        else if (flag == "--seconds")
            options.seconds = std::stoi(value);
        else if (flag == "--commands")
            options.commandsPerUnitPerSecond = std::stoi(value);
        else if (flag == "--workers")
            options.reportedHardwareThreads = static_cast<unsigned>(std::stoi(value));
    }
    return options;
}
} // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    int failures = 0;
    for (std::size_t run = 0; run < options.unitCounts.size(); ++run)
        failures += runOne(run, std::clamp(options.unitCounts[run], 1, MaxUnits), options);
    return failures == 0 ? 0 : 1;
}

// Snapshot recall of a 64-unit show: 32 Oru16 and 32 Oru24 simulated in this process on
// 127.86.0.1-64. The show's plans (ShowPlan::recall) go to the model of the units the way
// `oru snapshot recall` hands them over (UnitHub::change with skipWhenShown, results through an
// EventInbox), with every link already up. Each recall is timed from the first change handed to the
// hub to the last result; the recalls alternate between two snapshots, so every recall changes every
// unit. Prints the median and p99 against the target (p99 <= 300 ms), the CPU time per recall of the
// hub's side and of the simulated units, then the wall time of whole `oru snapshot recall` runs for
// reference: those also find the units and connect their links.
//
//   oru_recall_bench [--recalls 50] [--process-runs 3] [--oru PATH]
//
// Exits with 1 when a recall is not confirmed on every unit, a unit ends in the wrong state, an oru
// run fails, or the target is missed.
#include "bench/Percentile.h"
#include "protocol/DeviceModel.h"
#include "show/ShowPlan.h"
#include "show/ShowStore.h"
#include "tools/oru-unit-sim/UnitSimulator.h"
#include "unit/EventInbox.h"
#include "unit/UnitHub.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int unitCount = 64;
constexpr double targetP99Ms = 300;
constexpr auto confirmTimeout = std::chrono::milliseconds(3000);
constexpr auto pauseBetweenRecalls = std::chrono::milliseconds(50);

struct Options
{
    int recalls = 50;
    int processRuns = 3;
    std::string oru = ORU_PATH;
};

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (i + 1 >= argc)
            return false;
        if (argument == "--recalls")
            options.recalls = std::atoi(argv[++i]);
        else if (argument == "--process-runs")
            options.processRuns = std::atoi(argv[++i]);
        else if (argument == "--oru")
            options.oru = argv[++i];
        else
            return false;
    }
    return options.recalls > 0 && options.processRuns >= 0;
}

double cpuSecondsOf(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The CPU clock of the simulator's own thread, learnt from the first event it logs there, so the
// units' share can be told apart from the hub's in this one process.
class SimulatorThreadClock
{
public:
    void learnFromSink()
    {
        if (known.load(std::memory_order_acquire) || std::this_thread::get_id() == mainThread)
            return;
        clockid_t id{};
        if (pthread_getcpuclockid(pthread_self(), &id) == 0)
        {
            clock = id;
            known.store(true, std::memory_order_release);
        }
    }
    double seconds() const { return known.load(std::memory_order_acquire) ? cpuSecondsOf(clock) : 0; }

private:
    const std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<bool> known{false};
    clockid_t clock{};
};

// Two snapshots that differ on every channel and in the attenuation of every unit.
Show makeShow(const std::vector<UnitView>& units)
{
    Show show;
    for (std::size_t index = 0; index < units.size(); ++index)
    {
        const UnitView& unit = units[index];
        ShowUnit& entry = show.units[unit.key.mac];
        entry.label = unit.name();
        entry.deviceType = unit.found.record.deviceType();
        entry.channels = unit.channels;
        entry.address = unit.found.address;
        SnapshotUnit a;
        SnapshotUnit b;
        for (int channel = 1; channel <= unit.channels; ++channel)
            ((channel + static_cast<int>(index)) % 2 == 0 ? a : b).muted.push_back(channel);
        a.attenuationCode = static_cast<uint8_t>(10 + index % 20);
        b.attenuationCode = static_cast<uint8_t>(a.attenuationCode + 40);
        show.snapshots["A"].units[unit.key.mac] = a;
        show.snapshots["B"].units[unit.key.mac] = b;
    }
    show.snapshots["A"].taken = show.snapshots["B"].taken = "2026-12-16T03:10:00.000Z";
    return show;
}

struct ProcessRun
{
    int exitCode = -1;
    double wallMs = 0;
    double cpuMs = 0;
};

ProcessRun runOru(const std::string& oru, const std::vector<std::string>& arguments)
{
    std::vector<std::string> words{oru};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The oru this starts may probe only the addresses the show names.
    setenv("ORU_NO_LOCAL_NETWORKS", "1", 1);
    ProcessRun run;
    const auto started = Clock::now();
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, oru.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
    {
        std::fprintf(stderr, "cannot start %s: %s\n", oru.c_str(), std::strerror(failed));
        return run;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.wallMs = millisecondsBetween(started, Clock::now());
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.cpuMs = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
    return run;
}

SimUnitState stateOf(const SnapshotUnit& unit)
{
    SimUnitState state;
    for (int channel : unit.muted)
        state.mutes[static_cast<std::size_t>(channel - 1)] = 1;
    state.attenuation = unit.attenuationCode;
    return state;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
    {
        std::fprintf(stderr, "usage: oru_recall_bench [--recalls N] [--process-runs N] [--oru PATH]\n");
        return 2;
    }

    SimulatorThreadClock simulatorClock;
    UnitSimulator sim;
    sim.eventLog().setKeeping(false);
    sim.eventLog().setSink([&](const SimEvent&) { simulatorClock.learnFromSink(); });
    std::vector<boost::asio::ip::address_v4> addresses;
    std::map<std::string, SimulatedUnit*> simulated; // by MAC
    for (int index = 0; index < unitCount; ++index)
    {
        SimUnitConfig config;
        config.address = "127.86.0." + std::to_string(index + 1);
        config.deviceType = index % 2 == 0 ? DeviceTypeOru16 : DeviceTypeOru24;
        config.name = "Recall " + std::to_string(index + 1);
        SimulatedUnit& unit = sim.addUnit(config);
        simulated[unit.macText()] = &unit;
        addresses.push_back(boost::asio::ip::make_address_v4(config.address));
    }
    sim.start();

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    UnitHubSettings settings;
    settings.confirmTimeout = confirmTimeout;
    auto hub = UnitHub::create(io, settings);
    auto inbox = std::make_unique<EventInbox>(*hub, io.get_executor());
    std::thread ioThread([&io] { io.run(); });

    // Every unit found, linked and reported, as the command has them before it recalls.
    const auto setUpStarted = Clock::now();
    AsyncScanner::Options scanOptions;
    scanOptions.timeout = std::chrono::milliseconds(1000);
    hub->scan(addresses, scanOptions, io.get_executor(), [](const ScanSummary&) {});
    std::map<std::string, UnitView> reported; // by MAC
    const auto setUpDeadline = Clock::now() + std::chrono::seconds(20);
    while (reported.size() < static_cast<std::size_t>(unitCount))
    {
        const auto event = inbox->next(setUpDeadline);
        if (!event)
            break;
        if (event->kind == UnitEvent::Kind::StateReported && event->unit.connected())
            reported[event->unit.key.mac] = event->unit;
    }
    if (reported.size() < static_cast<std::size_t>(unitCount))
    {
        std::fprintf(stderr, "only %zu of %d units linked and reported\n", reported.size(), unitCount);
        return 1;
    }
    std::vector<UnitView> units;
    for (const auto& [mac, view] : reported)
        units.push_back(view);
    const Show show = makeShow(units);
    std::printf(
        "units              %d (32 Oru16, 32 Oru24) on 127.86.0.1-%d, linked and reported in %.0f ms\n",
        unitCount, unitCount, millisecondsBetween(setUpStarted, Clock::now()));

    std::map<std::string, std::vector<ShowPlan::UnitPlan>> plans;
    for (const char* name : {"A", "B"})
        plans[name] = ShowPlan::recall(show, name).value();

    std::vector<double> latencies;
    double hubCpu = 0;
    double simulatorCpu = 0;
    std::size_t notConfirmed = 0;
    std::string last;
    for (int recall = 0; recall < options.recalls; ++recall)
    {
        last = recall % 2 == 0 ? "A" : "B";
        const auto& recallPlans = plans[last];
        while (inbox->next(Clock::now())) // the events of the last recall: the command does not read them
        {
        }
        const double processBefore = cpuSecondsOf(CLOCK_PROCESS_CPUTIME_ID);
        const double simulatorBefore = simulatorClock.seconds();
        const auto started = Clock::now();
        for (const auto& plan : recallPlans)
            hub->change(reported.at(plan.mac).key, plan.change, "bench", io.get_executor(),
                        inbox->resultHandler(), confirmTimeout, true);
        std::size_t results = 0;
        const auto deadline = started + confirmTimeout + std::chrono::seconds(2);
        while (results < recallPlans.size())
        {
            const auto result = inbox->nextResult(deadline);
            if (!result)
                break;
            ++results;
            if (result->outcome != ChangeOutcome::Applied)
            {
                ++notConfirmed;
                std::fprintf(stderr, "recall %d: %s: %s %s\n", recall + 1, result->unit.key.mac.c_str(),
                             outcomeName(result->outcome), result->message.c_str());
            }
        }
        const auto finished = Clock::now();
        notConfirmed += recallPlans.size() - results;
        const double simulatorSpent = simulatorClock.seconds() - simulatorBefore;
        hubCpu += cpuSecondsOf(CLOCK_PROCESS_CPUTIME_ID) - processBefore - simulatorSpent;
        simulatorCpu += simulatorSpent;
        latencies.push_back(millisecondsBetween(started, finished));
        std::this_thread::sleep_for(pauseBetweenRecalls);
    }
    std::size_t wrongState = 0;
    for (const auto& [mac, unit] : show.snapshots.at(last).units)
        if (simulated.at(mac)->state() != stateOf(unit))
            ++wrongState;

    const double median = percentile(latencies, 0.5);
    const double p99 = percentile(latencies, 0.99);
    const double recalls = static_cast<double>(options.recalls);
    std::printf("recall             %d recalls of %d units each, alternating between two snapshots\n",
                options.recalls, unitCount);
    std::printf("  first change to last result   median %.1f ms, p99 %.1f ms, max %.1f ms (target p99 <= "
                "%.0f ms: %s)\n",
                median, p99, percentile(latencies, 1.0), targetP99Ms, p99 <= targetP99Ms ? "met" : "MISSED");
    std::printf("  CPU per recall                hub side %.2f ms, simulated units %.2f ms\n",
                hubCpu / recalls * 1e3, simulatorCpu / recalls * 1e3);
    std::printf("  changes not confirmed         %zu; units not in the last snapshot's state: %zu\n",
                notConfirmed, wrongState);

    // The hub lets go of its links before the oru processes link to the same units.
    inbox->interrupt();
    hub->stop([&io] { io.stop(); });
    ioThread.join();
    hub->stopLinks();
    inbox.reset();
    hub.reset();

    bool processesOk = true;
    if (options.processRuns > 0)
    {
        std::string folder = (std::filesystem::temp_directory_path() / "oru-recall-bench-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr)
        {
            std::perror("mkdtemp");
            return 1;
        }
        const auto showFile = std::filesystem::path(folder) / "show.json";
        ShowStore store(showFile);
        const auto saved = store.update(
            [&](Show& file) -> std::optional<std::string>
            {
                file = show;
                return std::nullopt;
            });
        if (!saved)
        {
            std::fprintf(stderr, "cannot write %s: %s\n", showFile.c_str(), saved.error().c_str());
            return 1;
        }
        std::printf("oru snapshot recall, whole process (finds the %d units, links them, recalls):\n",
                    unitCount);
        std::vector<double> walls;
        for (int run = 0; run < options.processRuns; ++run)
        {
            last = last == "A" ? "B" : "A";
            const auto result =
                runOru(options.oru, {"snapshot", "recall", last, "--show", showFile.string()});
            walls.push_back(result.wallMs);
            processesOk = processesOk && result.exitCode == 0;
            std::printf("  run %d: snapshot %s  wall %.0f ms, CPU %.0f ms, exit code %d\n", run + 1,
                        last.c_str(), result.wallMs, result.cpuMs, result.exitCode);
        }
        for (const auto& [mac, unit] : show.snapshots.at(last).units)
            processesOk = processesOk && simulated.at(mac)->state() == stateOf(unit);
        std::printf("  median wall %.0f ms\n", percentile(walls, 0.5));
        std::filesystem::remove_all(folder);
    }
    sim.stop();
    return notConfirmed == 0 && wrongState == 0 && processesOk && p99 <= targetP99Ms ? 0 : 1;
}

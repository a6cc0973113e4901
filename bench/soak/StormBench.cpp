// Reconnect storm: one real CommunicationThreadManager links two simulated units, one that breaks
// every control connection at once (garbage instead of a header, a header announcing 897 body
// bytes, or a close right after the accept) and one healthy unit beside it. Counts the faulty
// unit's connections and the link's connection-state reports, and the CPU time of the manager's
// worker threads and of the whole process (the in-process simulator included).
//
//   oru_storm_bench [--fault garbage|oversized|close|all] [--seconds 30] [--json]
//
// Exit codes: 0 every target met, 1 a target missed, 2 bad arguments.
// Targets: at most one connection per 2 s after the first 30 s of the reconnect cadence (and never
// more than the cadence allows before), workers under 5 % of a core, the healthy unit linked.
// Units live on 127.4.x.y.
#include "bench/soak/ProcessStats.h"
#include "link/CommunicationThreadManager.h"
#include "protocol/MessageCatalogue.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr double MaxWorkerCpuShare = 0.05;
// Reconnect cadence of a unit whose connections all fail: 5 attempts 2 s apart, then every 5 s.
constexpr double CadenceFastSeconds = 2.0;
constexpr int CadenceFastAttempts = 5;
constexpr double CadenceSlowSeconds = 5.0;

struct StormResult
{
    std::string fault;
    double seconds = 0;
    uint64_t connections = 0;
    uint64_t stateReports = 0; // connection-state callbacks of the faulty unit's link
    double workerCpuShare = 0;
    double processCpuShare = 0;
    bool healthyLinked = false;
    uint64_t healthyDrops = 0;
    bool met = false;
};

// The most connections the reconnect cadence allows in this time (plus one for the first connect).
double cadenceLimit(double seconds)
{
    const double fast = CadenceFastSeconds * CadenceFastAttempts;
    if (seconds <= fast)
        return 1 + seconds / CadenceFastSeconds;
    return 1 + CadenceFastAttempts + (seconds - fast) / CadenceSlowSeconds;
}

SimFaults faultsFor(const std::string& fault)
{
    SimFaults faults;
    if (fault == "garbage")
        faults.garbageOnConnect = true;
    else if (fault == "oversized")
        faults.oversizedHeaderOnConnect = true;
    else
        faults.controlRefusal = SimRefusal::CloseAtOnce;
    return faults;
}

StormResult runStorm(const std::string& fault, int seconds, int block)
{
    const std::string prefix = "127.4." + std::to_string(block) + ".";
    UnitSimulator simulator;
    simulator.eventLog().setKeeping(false);

    SimUnitConfig faulty;
    faulty.address = prefix + "1";
    faulty.faults = faultsFor(fault);
    SimUnitConfig healthy;
    healthy.address = prefix + "2";
    SimulatedUnit& faultyUnit = simulator.addUnit(faulty);
    SimulatedUnit& healthyUnit = simulator.addUnit(healthy);

    std::atomic<uint64_t> connections{0};
    const std::string faultyMac = faultyUnit.macText();
    simulator.eventLog().setSink(
        [&](const SimEvent& event)
        {
            if (event.unit == faultyMac && event.is(SimEvent::Control, SimEvent::Connect))
                ++connections;
            if (event.unit == faultyMac && event.is(SimEvent::Control, SimEvent::Refused))
                ++connections;
        });
    simulator.start();

    std::mutex reportsMutex;
    std::map<std::string, std::vector<bool>> reports;
    const auto before = processstats::threadIds();
    auto manager = std::make_shared<CommunicationThreadManager>();
    std::set<pid_t> workers;
    for (const pid_t tid : processstats::threadIds())
        if (!before.count(tid))
            workers.insert(tid);
    manager->setConnectionStateCallback(
        [&](VornDeviceTypes, const std::string& unitId, bool connected)
        {
            std::lock_guard<std::mutex> lock(reportsMutex);
            reports[unitId].push_back(connected);
        });

    const auto started = Clock::now();
    const double processCpuAtStart = processstats::now().cpuSeconds;
    const double workerCpuAtStart = processstats::threadCpuSeconds(workers);
    for (SimulatedUnit* unit : {&faultyUnit, &healthyUnit})
        manager->manageCommunicationThread(static_cast<VornDeviceTypes>(unit->deviceType()), unit->macText(),
                                           unit->address(), unit->macText(), Start);

    std::this_thread::sleep_for(std::chrono::seconds(seconds));

    StormResult result;
    result.fault = fault;
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    result.connections = connections;
    result.workerCpuShare = (processstats::threadCpuSeconds(workers) - workerCpuAtStart) / result.seconds;
    result.processCpuShare = (processstats::now().cpuSeconds - processCpuAtStart) / result.seconds;
    const auto healthyStatus =
        manager->getLinkStatus(static_cast<VornDeviceTypes>(healthyUnit.deviceType()), healthyUnit.macText());
    result.healthyLinked = healthyStatus.first && healthyStatus.second;
    {
        std::lock_guard<std::mutex> lock(reportsMutex);
        result.stateReports = reports[faultyUnit.macText()].size();
        for (const bool connected : reports[healthyUnit.macText()])
            if (!connected)
                ++result.healthyDrops;
    }
    manager->stopAll();
    manager.reset();
    simulator.stop();

    result.met = static_cast<double>(result.connections) <= cadenceLimit(result.seconds) + 1 &&
                 result.workerCpuShare < MaxWorkerCpuShare && result.healthyLinked &&
                 result.healthyDrops == 0;
    return result;
}
} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Reconnect storm: counts the connections a control link makes to a unit that breaks every "
                 "connection at once, and the CPU it costs, beside a healthy unit."};
    app.set_version_flag("--version", "oru_storm_bench 1.0");
    std::string fault = "all";
    int seconds = 30;
    bool json = false;
    app.add_option("--fault", fault, "garbage, oversized, close or all")
        ->check(CLI::IsMember({"garbage", "oversized", "close", "all"}))
        ->capture_default_str();
    app.add_option("--seconds", seconds, "length of each run")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    app.add_flag("--json", json, "one JSON object per run instead of the table");
    app.footer("Exit codes: 0 every target met, 1 a target missed, 2 bad arguments.");
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& error)
    {
        const int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }

    const std::vector<std::string> faults = fault == "all"
                                                ? std::vector<std::string>{"garbage", "oversized", "close"}
                                                : std::vector<std::string>{fault};
    if (!json)
        std::printf("%-10s %8s %12s %10s %14s %12s %13s %12s %s\n", "fault", "seconds", "connections",
                    "per 30 s", "state reports", "worker CPU", "process CPU", "healthy", "target");
    bool allMet = true;
    int block = 0;
    for (const std::string& name : faults)
    {
        const StormResult r = runStorm(name, seconds, ++block);
        allMet = allMet && r.met;
        const double per30 = static_cast<double>(r.connections) * 30.0 / r.seconds;
        if (json)
            std::printf("{\"fault\":\"%s\",\"seconds\":%.1f,\"connections\":%llu,\"per30s\":%.1f,"
                        "\"stateReports\":%llu,\"workerCpuPercent\":%.2f,\"processCpuPercent\":%.2f,"
                        "\"healthyLinked\":%s,\"healthyDrops\":%llu,\"met\":%s}\n",
                        r.fault.c_str(), r.seconds, static_cast<unsigned long long>(r.connections), per30,
                        static_cast<unsigned long long>(r.stateReports), 100 * r.workerCpuShare,
                        100 * r.processCpuShare, r.healthyLinked ? "true" : "false",
                        static_cast<unsigned long long>(r.healthyDrops), r.met ? "true" : "false");
        else
            std::printf("%-10s %8.1f %12llu %10.1f %14llu %11.2f%% %12.2f%% %12s %s\n", r.fault.c_str(),
                        r.seconds, static_cast<unsigned long long>(r.connections), per30,
                        static_cast<unsigned long long>(r.stateReports), 100 * r.workerCpuShare,
                        100 * r.processCpuShare,
                        r.healthyLinked && r.healthyDrops == 0 ? "linked" : "DROPPED",
                        r.met ? "met" : "MISSED");
        std::fflush(stdout);
    }
    return allMet ? 0 : 1;
}

// `oru serve` under load: the real server in a child process (so its CPU time and memory are its
// own), the simulated units and every HTTP and WebSocket client in this process, all on loopback.
// Measures, in this order:
//  1. a change through the API to the bytes at the unit: POST /api/units/{mac} {"mute":[n]} (or
//     "unmute") from a kept-alive HTTP connection, until the unit receives the UnitState; one
//     request at a time, spread over the units, at random moments against the links' batching;
//  2. GET /api/units loaded by wrk (requests per second, p99 latency);
//  3. the server's CPU with every unit linked and no client, idle;
//  4. a unit's unsolicited report to the "state" event at each of many live-event clients;
//  5. the server's CPU and memory with those clients connected, idle.
// It prints a table of figures against their targets and exits 0 whether or not a target is met;
// 1 means the benchmark itself could not run, 2 bad arguments.
//
// Units live on 127.81.0.1 and up (the first half with 24 channels, the rest 16); the server listens on
// 127.0.0.1.
#include "bench/BenchReport.h"
#include "bench/Percentile.h"
#include "bench/UnitTraffic.h"
#include "bench/serve/ApiConnection.h"
#include "bench/serve/LiveClients.h"
#include "bench/serve/ServeProcess.h"
#include "protocol/MessageCatalogue.h"
#include "tools/oru-unit-sim/SimCommandLine.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <boost/asio/ip/address_v4.hpp>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The p99 limits are in milliseconds. run() writes the same limits out again as text for the
// table, so a changed target needs changing in both places.
constexpr double ApiToUnitTargetMs = 12;
constexpr double ReportToClientsTargetMs = 50;
constexpr double IdleWithClientsCpuTarget = 2;    // % of one core
constexpr double IdleWithoutClientsCpuTarget = 1; // % of one core
constexpr double RssTargetMB = 40;
constexpr auto ArrivalLimit = 3s; // a sample that takes longer counts as lost

// main() keeps these at 1 or more, except settleSeconds, which may be 0. The measurements divide
// by the number of units and by wrkSeconds, so those must not be zero.
struct Options
{
    int units = 64;
    int clients = 100;
    int samples = 400;
    int reports = 300;
    int idleSeconds = 30;
    int settleSeconds = 5;
    int wrkSeconds = 10;
};

std::string unitAddress(int index)
{
    return boost::asio::ip::address_v4(boost::asio::ip::make_address_v4("127.81.0.1").to_uint() +
                                       static_cast<uint32_t>(index))
        .to_string();
}

using bench::format;
using bench::Latencies;
using bench::millisBetween;
using bench::phase;
using bench::UnitTraffic;

// Server CPU time over a quiet window, in % of one core, after letting it settle; on the way, where
// that time went (its threads) and what the units received meanwhile.
double idleCpuPercent(const ServeProcess& server, UnitTraffic& traffic, const Options& options)
{
    std::this_thread::sleep_for(std::chrono::seconds(options.settleSeconds));
    const auto before = server.usage();
    const auto threadsBefore = server.threadCpuSeconds();
    const auto countsBefore = traffic.counts();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
    const auto after = server.usage();
    const auto threadsAfter = server.threadCpuSeconds();
    const auto countsAfter = traffic.counts();
    // The real length, since the sleep and the /proc reads can run over. For example, 0.15 s of
    // CPU in 30 s is 0.5 %.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double percent = 100.0 * (after.cpuSeconds - before.cpuSeconds) / wall;
    std::string busy;
    for (const auto& [thread, seconds] : threadsAfter)
    {
        // A thread born inside the window has no earlier figure and counts from zero. One that
        // ended inside it is absent here, though its time stays in the process total.
        const auto earlier = threadsBefore.find(thread);
        const double spent = seconds - (earlier == threadsBefore.end() ? 0 : earlier->second);
        // Times come in whole clock ticks, so a thread that used less than one may show nothing.
        if (spent > 0)
            busy += " " + thread + format(" %.2f %%", 100.0 * spent / wall);
    }
    std::printf("  server CPU       %.2f %% of one core over %.1f s; busy threads:%s", percent, wall,
                busy.empty() ? " none for a whole clock tick" : busy.c_str());
    const auto perSecond = [&](int type)
    {
        const auto index = static_cast<std::size_t>(type);
        return static_cast<double>(countsAfter[index] - countsBefore[index]) / wall;
    };
    std::printf("\n  units received   %.1f heartbeats, %.1f status requests, %.1f UnitState per second\n",
                perSecond(HeartbeatMessage), perSecond(StatusRequest), perSecond(UnitStateMessage));
    return percent;
}

// The units as the server lists them, by address: their MAC text, once every one has reported.
std::map<std::string, std::string> waitUntilReported(ApiConnection& api, std::size_t unitCount)
{
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline)
    {
        // With exceptions off, a missing or broken answer parses to a discarded value, which is no
        // array, so the loop simply asks again.
        const auto list = nlohmann::json::parse(api.get("/api/units").body, nullptr, false);
        // Built afresh on each pass, so a unit that has dropped out since the last one does not
        // count.
        std::map<std::string, std::string> macs;
        if (list.is_array())
            for (const auto& unit : list)
                if (unit.value("connected", false) && unit.contains("attenuationCode"))
                    macs[unit["unit"]["address"].get<std::string>()] = unit["unit"]["mac"].get<std::string>();
        if (macs.size() == unitCount)
            return macs;
        std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("the units did not all link and report through the server within 60 s");
}

// Fills the result with the times from just before the POST to the unit's receipt, and
// responseMillis with the times to the HTTP answer. With 64 units, sample 130 goes to unit index 2
// on visit 2, which mutes channel index 1 and so sends {"mute":[2]}.
Latencies measureApiToUnit(ApiConnection& api, UnitTraffic& traffic,
                           const std::vector<std::string>& addresses,
                           const std::map<std::string, std::string>& macs, const Options& options,
                           std::vector<double>& responseMillis)
{
    Latencies result;
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pauseMicros(0, 20000);
    for (int sample = 0; sample < options.samples; ++sample)
    {
        // Each unit in turn: mute channel 1, unmute it, mute channel 2, ... so every request changes a bit.
        const auto& address = addresses[static_cast<std::size_t>(sample) % addresses.size()];
        const int visit = sample / static_cast<int>(addresses.size());
        // Wraps at 16, the channel count of the narrower units, so the number is valid for both
        // kinds.
        const int channel = visit / 2 % 16;
        const bool mute = visit % 2 == 0;
        // The API numbers channels from 1, while waitFor() is given the index from 0.
        const std::string body =
            std::string("{\"") + (mute ? "mute" : "unmute") + "\":[" + std::to_string(channel + 1) + "]}";
        // Taken before the request, because the unit can receive the change before the HTTP answer
        // is back.
        const std::size_t from = traffic.count(address);
        const auto sent = Clock::now();
        const auto response = api.post("/api/units/" + macs.at(address), body);
        const auto answered = Clock::now();
        const auto arrived = traffic.waitFor(address, from, channel, mute);
        // Either failure makes the sample lost, but whichever time was obtained is still recorded
        // below, so lost samples and times can add up to more than options.samples.
        if (response.status != 200 || !arrived)
        {
            ++result.lost;
            std::fprintf(stderr, "change %d to %s: HTTP %u, %s\n", sample, address.c_str(), response.status,
                         arrived ? "reached the unit" : "never reached the unit");
        }
        if (arrived)
            result.millis.push_back(millisBetween(sent, *arrived));
        if (response.status == 200)
            responseMillis.push_back(millisBetween(sent, answered));
        std::this_thread::sleep_for(std::chrono::microseconds(pauseMicros(random)));
    }
    return result;
}

// A report yields up to one time per client, so 300 reports to 100 clients give up to 30,000
// times. A unit without a control connection ends the benchmark by exception, since its report
// could reach nobody.
Latencies measureReportToClients(UnitSimulator& simulator, LiveClients& clients,
                                 const std::map<std::string, std::string>& macs, const Options& options)
{
    Latencies result;
    std::mt19937 random(13);
    std::uniform_int_distribution<int> pauseMicros(5000, 20000);
    const auto units = simulator.units();
    for (int report = 0; report < options.reports; ++report)
    {
        // Each unit in turn reports a new attenuation, so every report is a change the clients must see.
        SimulatedUnit& unit = *units[static_cast<std::size_t>(report) % units.size()];
        // Runs from 1 to 250 and wraps. With 64 units, reports 0 to 63 carry 1 and reports 64 to
        // 127 carry 2.
        const int code = report / static_cast<int>(units.size()) % 250 + 1;
        SimUnitState state = unit.state();
        state.attenuation = static_cast<uint8_t>(code);
        unit.setState(state);
        // Comes before the report is sent, or an event that arrived at once would be missed.
        clients.expect(macs.at(unit.address()), code);
        const auto sent = Clock::now();
        if (!unit.sendStateReport())
            throw std::runtime_error("unit " + unit.address() + " has no control connection");
        const auto arrivals = clients.arrivals(ArrivalLimit);
        for (const auto& arrived : arrivals)
            result.millis.push_back(millisBetween(sent, arrived));
        // Counts clients, not reports: one report that misses 3 of 100 clients adds 3.
        result.lost += static_cast<int>(clients.count() - arrivals.size());
        std::this_thread::sleep_for(std::chrono::microseconds(pauseMicros(random)));
    }
    return result;
}

// ran is true only when wrk exited with 0 and its 99% line was found; the p99 is to be used only
// then. output also holds the message when wrk could not be started.
struct WrkFigures
{
    bool ran = false;
    double requestsPerSecond = 0;
    double p99Millis = 0;
    std::string output;
};

// Turns a wrk time into milliseconds: 850 us gives 0.85 and 1.2 s gives 1200. Any other unit is
// taken as milliseconds; the pattern in runWrk() lets through only us, ms and s.
double wrkMillis(const std::string& value, const std::string& unit)
{
    const double number = std::stod(value);
    if (unit == "us")
        return number / 1000;
    if (unit == "s")
        return number * 1000;
    return number;
}

// Runs wrk to its end and reads the figures from its text. Failing to start it does not throw: the
// figures come back with ran false, so the other measurements still take place.
WrkFigures runWrk(uint16_t port, const Options& options)
{
    WrkFigures figures;
    const std::vector<std::string> command = {
        "wrk",       "-t2",
        "-c16",      "-d" + std::to_string(options.wrkSeconds) + "s",
        "--latency", "http://127.0.0.1:" + std::to_string(port) + "/api/units"};
    int pipe[2];
    // O_CLOEXEC keeps both ends from staying open in an executed program; the copies made for
    // wrk's stdout and stderr do not inherit the flag.
    if (pipe2(pipe, O_CLOEXEC) != 0)
        return figures;
    pid_t child = -1;
    try
    {
        child = spawnWithOutputTo(command, pipe[1]);
    }
    catch (const std::runtime_error& error)
    {
        figures.output = std::string(error.what()) + "\n";
    }
    ::close(pipe[1]);
    char chunk[4096];
    ssize_t got = 0;
    // Ends only when no write end is left open, which is why this process closes its own first.
    // Reading comes before waitpid() because wrk would block on a full pipe and never exit.
    while ((got = ::read(pipe[0], chunk, sizeof chunk)) > 0)
        figures.output.append(chunk, static_cast<std::size_t>(got));
    ::close(pipe[0]);
    // Stays -1 when wrk did not start, so ran cannot become true.
    int status = -1;
    if (child > 0)
        waitpid(child, &status, 0);
    std::smatch match;
    if (std::regex_search(figures.output, match, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        figures.requestsPerSecond = std::stod(match[1]);
    if (std::regex_search(figures.output, match, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))")))
    {
        figures.p99Millis = wrkMillis(match[1], match[2]);
        figures.ran = status == 0;
    }
    return figures;
}

using bench::Table;

// Owns the objects of the whole benchmark and runs the phases in turn. The order matters: the
// first idle window has to come before the live clients exist, the second while they are still
// connected. Setup failures leave by exception, and main() turns them into exit code 1.
int run(const Options& options)
{
    std::printf("oru serve benchmark: %d units, %d live clients; %d changes, %d reports, idle windows %d s "
                "after %d s, wrk %d s; %ld cores\n",
                options.units, options.clients, options.samples, options.reports, options.idleSeconds,
                options.settleSeconds, options.wrkSeconds, sysconf(_SC_NPROCESSORS_ONLN));
    phase("starting the units and the server");

    // Declared before the simulator, whose sink refers to it, so it is destroyed after the
    // simulator.
    UnitTraffic traffic(ArrivalLimit);
    UnitSimulator simulator;
    simulator.eventLog().setKeeping(false);
    simulator.eventLog().setSink([&](const SimEvent& event) { traffic.record(event); });
    // The first half of the units have 24 channels, the others 16, set up as the simulator tool's own
    // command line would.
    const int wide = (options.units + 1) / 2;
    std::vector<std::string> setup = {"--units", unitAddress(0) + "+" + std::to_string(wide), "--type",
                                      std::to_string(DeviceTypeOru24)};
    if (options.units > wide)
        setup.insert(setup.end(), {"--units", unitAddress(wide) + "+" + std::to_string(options.units - wide),
                                   "--type", std::to_string(DeviceTypeOru16)});
    std::vector<std::string> addresses;
    for (const auto& config : SimCommandLine::parse(setup).units)
    {
        simulator.addUnit(config);
        addresses.push_back(config.address);
    }
    simulator.start();

    // mkdtemp() writes the chosen name over the X's, so this has to be a writable array.
    char folderPattern[] = "/tmp/oru-serve-bench-XXXXXX";
    if (mkdtemp(folderPattern) == nullptr)
        throw std::runtime_error("cannot make a temporary folder");
    const std::string folder = folderPattern;
    // Removes the folder when run() ends, by return or exception. It is declared before the server
    // and so is destroyed after it, when the server has stopped using the folder.
    struct RemoveFolder
    {
        std::string path;
        ~RemoveFolder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removeFolder{folder};

    ServeProcess server(ORU_PATH, folder, addresses);
    ApiConnection api(server.port());
    // Nothing is timed until this returns; the map also gives the MAC texts that the API paths and
    // the events use.
    const auto macs = waitUntilReported(api, addresses.size());
    const auto started = server.usage();
    std::printf("server pid %d on port %u: every unit linked and reported; RSS %ld kB\n",
                static_cast<int>(server.pid()), server.port(), started.rssKiB);

    Table table;

    phase("API change -> bytes at the unit");
    std::vector<double> responseMillis;
    const Latencies apiToUnit = measureApiToUnit(api, traffic, addresses, macs, options, responseMillis);
    std::printf(
        "  to the unit      %s\n  HTTP answer      median %.2f ms, p99 %.2f ms (after the unit confirmed)\n",
        apiToUnit.summary().c_str(), percentile(responseMillis, 0.5), percentile(responseMillis, 0.99));
    const double apiP99 = percentile(apiToUnit.millis, 0.99);
    // A change that never arrived has no time to raise the p99, so the row also needs a lost count
    // of zero.
    table.row("API change -> unit, p99", format("%.2f ms", apiP99), "<= 12 ms",
              apiToUnit.lost == 0 && apiP99 <= ApiToUnitTargetMs);

    phase("GET /api/units under wrk -t2 -c16");
    const auto beforeWrk = server.usage();
    const WrkFigures wrk = runWrk(server.port(), options);
    const auto afterWrk = server.usage();
    std::printf("%s", wrk.output.c_str());
    std::printf("  server CPU during wrk: %.1f %% of one core\n",
                100.0 * (afterWrk.cpuSeconds - beforeWrk.cpuSeconds) / options.wrkSeconds);
    // The empty last value marks a row that is reported without a target to meet.
    table.row("GET /api/units (wrk), requests/s",
              wrk.ran ? format("%.0f /s", wrk.requestsPerSecond) : "not run", "(report)", std::nullopt);
    table.row("GET /api/units (wrk), p99", wrk.ran ? format("%.2f ms", wrk.p99Millis) : "not run", "(report)",
              std::nullopt);

    phase("idle: " + std::to_string(options.units) + " units, no client");
    const double idleAlone = idleCpuPercent(server, traffic, options);
    table.row("idle CPU, " + std::to_string(options.units) + " units, no client",
              format("%.2f %% of a core", idleAlone), "<= 1 %", idleAlone <= IdleWithoutClientsCpuTarget);

    phase("unit report -> " + std::to_string(options.clients) + " live clients");
    // Created only now, so that the idle window above ran without them.
    LiveClients clients(server.port(), options.clients);
    if (!clients.waitForSync(30s))
        throw std::runtime_error("not every live client got the whole state");
    const Latencies reportToClients = measureReportToClients(simulator, clients, macs, options);
    std::printf(
        "  to every client  %s\n  messages %llu, whole states %llu (one per client unless one fell behind)\n",
        reportToClients.summary().c_str(), static_cast<unsigned long long>(clients.messages()),
        static_cast<unsigned long long>(clients.syncs()));
    const double fanOutP99 = percentile(reportToClients.millis, 0.99);
    table.row("report -> " + std::to_string(options.clients) + " live clients, p99",
              format("%.2f ms", fanOutP99), "<= 50 ms",
              reportToClients.lost == 0 && fanOutP99 <= ReportToClientsTargetMs);

    phase("idle: " + std::to_string(options.units) + " units, " + std::to_string(options.clients) +
          " live clients");
    const double idleWatched = idleCpuPercent(server, traffic, options);
    const auto watched = server.usage();
    // close() brings this to zero, so it is read first.
    const std::size_t stillOpen = clients.open();
    table.row("idle CPU, " + std::to_string(options.units) + " units + " + std::to_string(options.clients) +
                  " clients",
              format("%.2f %% of a core", idleWatched), "<= 2 %", idleWatched <= IdleWithClientsCpuTarget);
    // Converts KiB to decimal MB: 39000 KiB is 39.94 MB, just inside the target.
    const double rssMB = static_cast<double>(watched.rssKiB) * 1024 / 1e6;
    table.row("RSS, " + std::to_string(options.units) + " units + " + std::to_string(options.clients) +
                  " clients",
              format("%.1f MB", rssMB), "<= 40 MB", rssMB <= RssTargetMB);
    std::printf("  RSS %ld kB, peak %ld kB; %zu of %zu live clients still open\n", watched.rssKiB,
                watched.peakRssKiB, stillOpen, clients.count());

    clients.close();
    // A raw wait status: 0 for a normal exit with code 0, and -1 if the server had to be killed.
    const int exitStatus = server.stop();
    simulator.stop();
    phase("done");
    // Read after the stop, so that what the server wrote while ending is in it; the folder exists
    // until run() returns.
    std::printf("server log:\n%s", server.logText().c_str());
    table.print();

    // Judges the benchmark, not the server's speed: missed targets and lost samples do not change
    // it, while a dropped live client does.
    bool harnessWorked = wrk.ran && stillOpen == clients.count();
    if (exitStatus != 0)
    {
        std::fprintf(stderr, "oru serve did not end cleanly on SIGTERM (status %d):\n%s", exitStatus,
                     server.logText().c_str());
        harnessWorked = false;
    }
    if (!wrk.ran)
        std::fprintf(stderr, "wrk did not run or its output was not understood\n");
    return harnessWorked ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    bool quick = false;
    CLI::App app{
        "Measures oru serve: API change to unit, unit report to live clients, idle CPU and memory, and "
        "GET /api/units under wrk. Run it through scripts/bench serve, which gives it a private network."};
    app.add_option("--units", options.units, "simulated units")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    app.add_option("--clients", options.clients, "live-event (WebSocket) clients")
        ->check(CLI::Range(1, 200))
        ->capture_default_str();
    app.add_option("--samples", options.samples, "API changes timed to the unit")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    app.add_option("--reports", options.reports, "unit reports timed to every live client")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    app.add_option("--idle-seconds", options.idleSeconds, "length of each idle CPU window")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    app.add_option("--settle-seconds", options.settleSeconds, "quiet time before each idle window")
        ->check(CLI::Range(0, 600))
        ->capture_default_str();
    app.add_option("--wrk-seconds", options.wrkSeconds, "length of the wrk run")
        ->check(CLI::Range(1, 600))
        ->capture_default_str();
    app.add_flag("--quick", quick, "a short run (about 30 s): fewer samples, 5 s idle windows, 3 s of wrk");
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& error)
    {
        // Asking for help also arrives here as a ParseError; exit() prints the text and returns 0
        // for it. Real argument errors become 2.
        return app.exit(error) == 0 ? 0 : 2;
    }
    if (quick)
    {
        // The smaller value wins, so --quick --samples 50 keeps 50, while the default of 400
        // becomes 100. Units and clients stay as given.
        options.samples = std::min(options.samples, 100);
        options.reports = std::min(options.reports, 60);
        options.idleSeconds = std::min(options.idleSeconds, 5);
        options.settleSeconds = std::min(options.settleSeconds, 2);
        options.wrkSeconds = std::min(options.wrkSeconds, 3);
    }
    try
    {
        return run(options);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "the benchmark could not run: %s\n", error.what());
        return 1;
    }
}

// The MQTT bridge under load: a real broker (mosquitto) and the real `oru serve --mqtt` in child
// processes, so the CPU time measured is the server's alone; the simulated units and the MQTT clients
// (libmosquitto) run here. Measures, in this order:
//  1. from the server's start to every unit's retained state at the broker (and to the states with a
//     report in them, and to the whole Home Assistant discovery);
//  2. a command published to the broker (units/MAC/set) to its UnitState bytes at the unit, one at a
//     time, spread over the units, at random moments against the links' batching;
//  3. the server's CPU with every unit linked, idle, by thread;
//  4. a broker restart (nothing persisted) to every state at the broker again.
// It prints a table of figures against their targets and exits 0 whether or not a target is met; 1
// means the benchmark itself could not run, 2 bad arguments.
//
//   oru_mqtt_bench [--units 1000] [--samples 300] [--idle-seconds 30] [--settle-seconds 5]
//
// Units live on 127.86.0.1 and up (the first half with 24 channels); the broker and the server listen
// on 127.0.0.1.
#include "bench/BenchReport.h"
#include "bench/Percentile.h"
#include "bench/UnitTraffic.h"
#include "bench/serve/ServeProcess.h"
#include "mqtt/MqttClient.h"
#include "protocol/MessageCatalogue.h"
#include "tools/oru-unit-sim/SimCommandLine.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <CLI/CLI.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using bench::Clock;
using bench::format;
using bench::millisBetween;
using bench::phase;

constexpr double CommandP99TargetMs = 20;
constexpr double IdleCpuTarget = 1;          // % of one core
constexpr double RepublishTargetSeconds = 5; // after a broker restart
// Passed to the server as --mqtt-site and built into every oru/ topic filter and command topic
// below; if the two differed, the watcher would see no states.
constexpr const char* site = "bench";

struct Options
{
    int units = 1000;
    int samples = 300;
    int idleSeconds = 30;
    int settleSeconds = 5;
};

// Binding to port 0 makes the kernel pick an unused port. The acceptor closes on return, which
// frees the port for the broker to bind.
uint16_t freePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Uses the error_code overload of connect, so a refused connection yields false rather than an
// exception and Broker::start can poll with it. The probe connection closes on return.
bool accepting(uint16_t port)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, error);
    return !error;
}

// mosquitto in a child process on a loopback port, nothing persisted.
class Broker
{
public:
    Broker(const std::string& folder)
        : config(folder + "/mosquitto.conf"), log(folder + "/mosquitto.log"), port(freePort())
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before start() launches mosquitto to read it. The queue limit has to hold a
        // burst of QoS 1 messages for one subscriber: at the maximum of 4000 units the discovery
        // alone is 2000 * 26 + 2000 * 18 = 88000 messages.
        std::ofstream(config) << "listener " << port
                              << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                              << "max_queued_messages 100000\n";
        start();
    }
    ~Broker() { stop(); }
    // Returns only once the port accepts connections, so callers may connect straight away. Also
    // used for the restart: the port is fixed for the object's life, so the server and the clients
    // find the new process at the same URL.
    void start()
    {
        // Append mode keeps the first process's output in the log when the broker is started a
        // second time.
        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        child = spawnWithOutputTo({MOSQUITTO_PATH, "-c", config}, output);
        ::close(output);
        const auto deadline = Clock::now() + 10s;
        while (!accepting(port))
        {
            if (Clock::now() > deadline)
                throw std::runtime_error("mosquitto did not listen");
            std::this_thread::sleep_for(2ms);
        }
    }
    void stop()
    {
        // Besides making a second stop harmless, as when the destructor follows an explicit
        // stop(), this guard keeps kill() from getting 0 or -1, which would signal the whole
        // process group or every process it may reach.
        if (child <= 0)
            return;
        kill(child, SIGTERM);
        // Waiting for the exit means the old process no longer holds the port when start() is
        // called next.
        waitpid(child, nullptr, 0);
        child = -1;
    }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port); }

    const std::string config;
    const std::string log;
    const uint16_t port;

private:
    pid_t child = -1;
};

// An MQTT client of the bridge's own kind (it reconnects by itself, and takes any descriptor number),
// on an io_context of its own; every message goes to `onMessage` with the moment it arrived.
class Client
{
public:
    using Handler =
        std::function<void(const std::string& topic, const std::string& payload, Clock::time_point at)>;

    // Blocks until the broker has accepted the connection and the subscriptions have had time to
    // take effect, so a caller can start the thing it wants to observe right after construction.
    // The handler runs on this object's io thread, not the caller's, so whatever it touches needs
    // its own locking and must outlive the client.
    Client(const std::string& url, const std::string& id, std::vector<std::string> filters, Handler handler)
        : work(io.get_executor()), thread([this] { io.run(); })
    {
        MqttClientSettings settings;
        settings.broker = BrokerUrl::parse(url).value();
        settings.clientId = id;
        settings.subscriptions = std::move(filters);
        settings.inboundLimit = 1000000; // the benchmark takes everything
        settings.fastRetryDelay = settings.slowRetryDelay = 10ms;
        MqttClient::Handlers handlers;
        handlers.connected = [this] { connected = true; };
        handlers.disconnected = [this](const std::string&, std::chrono::milliseconds, bool)
        { connected = false; };
        handlers.message = [this, handler](MqttClient::Message message)
        {
            client->messageTaken();
            handler(message.topic, message.payload, message.received);
        };
        handlers.ready = [] {};
        handlers.refused = [](const std::string& why) { std::fprintf(stderr, "%s\n", why.c_str()); };
        client = std::make_shared<MqttClient>(settings, io.get_executor(), handlers);
        client->start();
        const auto deadline = Clock::now() + 10s;
        while (!connected)
        {
            if (Clock::now() > deadline)
            {
                // The destructor does not run for an object whose constructor throws, and
                // destroying a std::thread that is still joinable ends the process, so the thread
                // must be stopped here first.
                shutDown();
                throw std::runtime_error("an MQTT client of the benchmark did not connect");
            }
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(50ms); // the SUBACK
    }
    ~Client() { shutDown(); }
    // Blocks the caller, trying again each millisecond, until the client reports the message as
    // sent. In the latency phase the clock is already running, so such waits count towards the
    // sample.
    void publish(const std::string& topic, const std::string& payload)
    {
        while (client->publish(topic, payload, 1, false) != MqttClient::Publish::Sent)
            std::this_thread::sleep_for(1ms);
    }

private:
    // The client is joined while the io thread still runs. Then the work guard is dropped, the
    // context stopped and the thread joined, so no handler can run once the members start to be
    // destroyed.
    void shutDown()
    {
        client->join();
        work.reset();
        io.stop();
        if (thread.joinable())
            thread.join();
    }

    // The order of these members matters, as they are built from top to bottom: the thread runs
    // the context, and the work guard must exist before it or run() could return at once for lack
    // of work.
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
    std::shared_ptr<MqttClient> client;
    std::atomic<bool> connected{false};
};

// When each unit's state topic first arrived, and first with a report in it.
class StateArrivals
{
public:
    // Runs on a client's io thread while run() waits or reads on the main one, hence the lock.
    // Only the first arrival per topic counts: a unit that publishes its state again moves neither
    // its own time nor the last* times.
    void record(const std::string& topic, const std::string& payload, Clock::time_point at)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (topic.rfind("homeassistant/", 0) == 0)
        {
            // An empty payload is how a retained message is cleared in MQTT, so it is not counted
            // as a config. This branch returns without notifying, which is why discoveryCount() is
            // polled instead of waited on.
            if (!payload.empty() && discovery.insert(topic).second)
                lastDiscovery = at;
            return;
        }
        // The length test comes first because size() - 6 would wrap around for a shorter topic and
        // compare() would then throw.
        if (topic.size() < 6 || topic.compare(topic.size() - 6, 6, "/state") != 0)
            return;
        if (first.emplace(topic, at).second)
            lastFirst = at;
        // The emplace is reached only when the payload holds a report. A unit whose first state
        // has none enters `first` now and `reported` with a later message.
        if (payload.find("\"attenuationCode\"") != std::string::npos && reported.emplace(topic, at).second)
            lastReported = at;
        changed.notify_all();
    }
    // Returns true at once if the count is already reached, and false if the limit passes first.
    // Topics are counted, not messages, so repeated states of one unit cannot satisfy it.
    bool waitForStates(std::size_t count, std::chrono::seconds limit, bool withReport)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return (withReport ? reported : first).size() >= count; });
    }
    std::size_t discoveryCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return discovery.size();
    }
    // Public because run() reads several fields together for its figures and must hold the lock
    // itself while doing so.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Clock::time_point> first;
    std::map<std::string, Clock::time_point> reported;
    std::set<std::string> discovery;
    // The moment the newest topic was added to the matching container. Once all topics are in,
    // this is when the slowest unit arrived, so the figures do not depend on when the waiting
    // thread woke up.
    Clock::time_point lastFirst, lastReported, lastDiscovery;
};

std::string unitAddress(int index)
{
    return boost::asio::ip::address_v4(boost::asio::ip::make_address_v4("127.86.0.1").to_uint() +
                                       static_cast<uint32_t>(index))
        .to_string();
}

// Runs the four phases in a fixed order on one server process, each relying on the state the
// previous one left: units linked, then commanded, then idle, then cut off from the broker. Throws
// when the benchmark cannot go on; a missed target or an incomplete phase only shows in the table.
int run(const Options& options)
{
    std::printf("oru serve --mqtt benchmark: %d units, %d commands, idle window %d s after %d s; %ld cores\n",
                options.units, options.samples, options.idleSeconds, options.settleSeconds,
                sysconf(_SC_NPROCESSORS_ONLN));
    phase("starting the broker and the units");
    char folderPattern[] = "/tmp/oru-mqtt-bench-XXXXXX";
    if (mkdtemp(folderPattern) == nullptr)
        throw std::runtime_error("cannot make a temporary folder");
    const std::string folder = folderPattern;
    // Declared before the broker and the server, so it is destroyed after them and the folder goes
    // only when the processes using it have been stopped, on an exception too.
    struct RemoveFolder
    {
        std::string path;
        ~RemoveFolder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removeFolder{folder};
    Broker broker(folder);

    bench::UnitTraffic traffic(3s);
    UnitSimulator simulator;
    simulator.eventLog().setKeeping(false);
    simulator.eventLog().setSink([&](const SimEvent& event) { traffic.record(event); });
    const int wide = (options.units + 1) / 2;
    std::vector<std::string> setup = {"--units", unitAddress(0) + "+" + std::to_string(wide), "--type",
                                      std::to_string(DeviceTypeOru24)};
    // Skipped for a single unit, where the second range would be empty.
    if (options.units > wide)
        setup.insert(setup.end(), {"--units", unitAddress(wide) + "+" + std::to_string(options.units - wide),
                                   "--type", std::to_string(DeviceTypeOru16)});
    // Filled in step with `addresses`: the same index means the same unit in both. Phase 2 needs
    // the MAC for the topic and the address to look up what that unit received.
    std::vector<std::string> macs;
    std::vector<std::string> addresses;
    std::vector<std::string> arguments = {"--mqtt", broker.url(), "--mqtt-site", site};
    for (const auto& config : SimCommandLine::parse(setup).units)
    {
        macs.push_back(simulator.addUnit(config).macText());
        addresses.push_back(config.address);
        arguments.push_back(config.address);
    }
    simulator.start();
    // Each unit is expected to have two configs more than it has channels: 24 + 2 and 16 + 2. For
    // 1000 units that is 500 * 26 + 500 * 18 = 22000.
    const std::size_t discoveryExpected = static_cast<std::size_t>(wide * 26 + (options.units - wide) * 18);

    bench::Table table;
    StateArrivals arrivals;
    // Subscribed before the server starts, so each state is timed as it is published. A later
    // subscriber would get the retained copies in one go and time its own subscription instead.
    auto watcher = std::make_unique<Client>(
        broker.url(), "bench-watcher",
        std::vector<std::string>{std::string("oru/") + site + "/units/+/state", "homeassistant/#"},
        [&](const std::string& topic, const std::string& payload, Clock::time_point at)
        { arrivals.record(topic, payload, at); });

    phase("1. start to every unit's retained state");
    // Taken before the process is spawned, so its start-up is part of the figures.
    const auto started = Clock::now();
    ServeProcess server(ORU_PATH, folder, arguments);
    const auto units = static_cast<std::size_t>(options.units);
    const bool allStates = arrivals.waitForStates(units, 120s, false);
    const bool allReported = arrivals.waitForStates(units, 120s, true);
    const auto discoveryDeadline = Clock::now() + 120s;
    // Polling every 50 ms does not coarsen the result, since the figure comes from lastDiscovery,
    // stamped on arrival. On a timeout the row still shows the time of the last config along with
    // how many came.
    while (arrivals.discoveryCount() < discoveryExpected && Clock::now() < discoveryDeadline)
        std::this_thread::sleep_for(50ms);
    {
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        const double states = std::chrono::duration<double>(arrivals.lastFirst - started).count();
        const double reported = std::chrono::duration<double>(arrivals.lastReported - started).count();
        const double discovery = std::chrono::duration<double>(arrivals.lastDiscovery - started).count();
        std::printf(
            "  %zu states in %.2f s, %zu with a report in %.2f s, %zu of %zu discovery configs in %.2f s\n",
            arrivals.first.size(), states, arrivals.reported.size(), reported, arrivals.discovery.size(),
            discoveryExpected, discovery);
        table.row("start -> every unit's state at the broker",
                  allStates ? format("%.2f s", states) : "incomplete", "-", std::nullopt);
        table.row("start -> every state with its report",
                  allReported ? format("%.2f s", reported) : "incomplete", "-", std::nullopt);
        table.row("start -> whole HA discovery",
                  format("%.2f s", discovery) + " (" + std::to_string(arrivals.discovery.size()) +
                      " configs)",
                  "-", std::nullopt);
    }
    const auto afterStart = server.usage();
    std::printf("  server RSS %.1f MB (peak %.1f MB)\n", afterStart.rssKiB / 1024.0,
                afterStart.peakRssKiB / 1024.0);
    table.row("server memory with every unit", format("%.1f MB", afterStart.rssKiB / 1024.0), "-",
              std::nullopt);

    phase("2. command at the broker -> bytes at the unit");
    Client commander(broker.url(), "bench-commander", {},
                     [](const std::string&, const std::string&, Clock::time_point) {});
    std::vector<double> latencies;
    int lost = 0;
    // A fixed seed gives the same sequence of pauses in every run. They range from 0 to 20 ms, so
    // commands do not fall into step with the links' batching.
    std::mt19937 random(17);
    std::uniform_int_distribution<int> pause(0, 20000);
    for (int sample = 0; sample < options.samples; ++sample)
    {
        // 7919 is prime and larger than the allowed unit count, so a run of `units` consecutive
        // samples hits each unit exactly once, in scattered order. With 1000 units the first
        // samples go to units 0, 919, 838 and 757.
        const std::size_t unit = static_cast<std::size_t>(sample * 7919) % units; // spread over the units
        // How often this unit has been commanded before. Even visits mute and odd ones unmute the
        // same channel, then the next pair moves on: visits 0 and 1 use channel 0, visits 2 and 3
        // channel 1. Each command thus changes something at the unit. The modulo 16 keeps to
        // channels both unit types have.
        const int visit = sample / options.units;
        const int channel = visit / 2 % 16;
        const bool mute = visit % 2 == 0;
        // Channels are numbered from 1 in the JSON but from 0 in the traffic lookup below.
        const std::string body =
            std::string("{\"") + (mute ? "mute" : "unmute") + "\":[" + std::to_string(channel + 1) + "]}";
        // Taken before publishing, so that the wait looks only at what arrives after this point
        // and still finds a set that lands before waitFor is called.
        const std::size_t from = traffic.count(addresses[unit]);
        const auto sent = Clock::now();
        commander.publish(std::string("oru/") + site + "/units/" + macs[unit] + "/set", body);
        const auto arrived = traffic.waitFor(addresses[unit], from, channel, mute);
        if (arrived)
            latencies.push_back(millisBetween(sent, *arrived));
        else
            ++lost;
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    }
    const double p99 = percentile(latencies, 0.99);
    std::printf("  %zu samples: median %.2f ms, p99 %.2f ms, max %.2f ms, %d lost\n", latencies.size(),
                percentile(latencies, 0.5), p99, percentile(latencies, 1.0), lost);
    // Lost commands have no latency and so do not show in the percentile; the target therefore
    // also requires that none was lost.
    table.row("command at broker -> bytes at unit, p99",
              format("%.2f ms", p99) + (lost ? " (" + std::to_string(lost) + " lost)" : ""),
              format("%.0f ms", CommandP99TargetMs), p99 <= CommandP99TargetMs && lost == 0);

    phase("3. idle");
    std::this_thread::sleep_for(std::chrono::seconds(options.settleSeconds));
    const auto before = server.usage();
    const auto threadsBefore = server.threadCpuSeconds();
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
    const auto after = server.usage();
    const auto threadsAfter = server.threadCpuSeconds();
    // The measured time is the divisor, not the requested one, because the sleep can overrun and
    // reading the usage takes time too. As an example, 0.15 s of CPU over 30 s is 0.5 % of a core.
    const double wall = std::chrono::duration<double>(Clock::now() - idleStart).count();
    const double idle = 100.0 * (after.cpuSeconds - before.cpuSeconds) / wall;
    double bridgeThreads = 0;
    std::string busy;
    for (const auto& [thread, seconds] : threadsAfter)
    {
        const auto earlier = threadsBefore.find(thread);
        // A thread that appeared during the window has no earlier value, so all its CPU time
        // belongs to the window.
        const double spent = seconds - (earlier == threadsBefore.end() ? 0 : earlier->second);
        if (thread.rfind("oru-mqtt", 0) == 0)
            bridgeThreads += spent;
        if (spent > 0)
            busy += " " + thread + format(" %.2f %%", 100.0 * spent / wall);
    }
    std::printf("  server CPU %.2f %% of one core over %.1f s; busy threads:%s\n", idle, wall,
                busy.empty() ? " none" : busy.c_str());
    const double bridgeIdle = 100.0 * bridgeThreads / wall;
    // Only the bridge's own thread is held to the target. The row for the whole server has none,
    // as it includes the heartbeats of all unit links.
    table.row("idle: the bridge's MQTT thread", format("%.2f %% of a core", bridgeIdle),
              format("%.0f %%", IdleCpuTarget), bridgeIdle <= IdleCpuTarget);
    table.row("idle: the whole server (links' heartbeats too)", format("%.2f %% of a core", idle), "-",
              std::nullopt);

    phase("4. broker restart");
    // Closed while the broker is still up, so that this client does not spend the outage
    // reconnecting.
    watcher.reset();
    broker.stop();
    const auto down = Clock::now();
    std::this_thread::sleep_for(200ms);
    // A fresh record, so that states seen before the restart cannot count. The broker keeps
    // nothing on disk, so whatever arrives here was published again by the server.
    StateArrivals again;
    broker.start();
    // Taken once the port accepts connections. The new watcher connects after that, and a state
    // published before it subscribed reaches it as a retained message, so the figure includes the
    // watcher's own connection time.
    const auto up = Clock::now();
    auto rewatcher =
        std::make_unique<Client>(broker.url(), "bench-watcher-again",
                                 std::vector<std::string>{std::string("oru/") + site + "/units/+/state"},
                                 [&](const std::string& topic, const std::string& payload,
                                     Clock::time_point at) { again.record(topic, payload, at); });
    const bool republished = again.waitForStates(units, 60s, false);
    double fromUp = 0;
    {
        std::lock_guard<std::mutex> lock(again.mutex);
        fromUp = std::chrono::duration<double>(again.lastFirst - up).count();
        std::printf("  broker down %.2f s; %zu states again %.2f s after it was back\n",
                    std::chrono::duration<double>(up - down).count(), again.first.size(), fromUp);
    }
    table.row("broker back -> every state republished", republished ? format("%.2f s", fromUp) : "incomplete",
              format("%.0f s", RepublishTargetSeconds), republished && fromUp <= RepublishTargetSeconds);
    rewatcher.reset();
    server.stop();
    table.print();
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    CLI::App app(
        "oru serve --mqtt under load: a real broker, 1,000 simulated units, commands through the broker");
    app.add_option("--units", options.units, "simulated units")
        ->check(CLI::Range(1, 4000))
        ->capture_default_str();
    app.add_option("--samples", options.samples, "commands timed one at a time")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    app.add_option("--idle-seconds", options.idleSeconds, "the idle window")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    app.add_option("--settle-seconds", options.settleSeconds, "wait before the idle window")
        ->check(CLI::Range(0, 600))
        ->capture_default_str();
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& error)
    {
        // CLI11 also reports --help by throwing; exit() prints the text and returns 0 for it,
        // while its various codes for real errors are folded into 2.
        return app.exit(error) == 0 ? 0 : 2;
    }
    try
    {
        return run(options);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "oru_mqtt_bench: %s\n", error.what());
        return 1;
    }
}

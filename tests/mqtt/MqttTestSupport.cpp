/*
 * Runs an MQTT bridge against a real mosquitto broker and simulated units, and lets a test watch
 * the result from outside. Broker writes its configuration into a TempFolder, starts the process
 * and returns from start() once the port accepts connections. Subscriber and publish() run the
 * mosquitto command-line clients with the options that Broker hands out. BridgeHarness brings up
 * the simulator, the io_context thread, the model and the bridge, in that order, and tearDown()
 * takes them down again. The calling thread waits either by polling up to a deadline or on a
 * promise that a handler fulfils.
 */
#include "tests/mqtt/MqttTestSupport.h"

#include "show/ShowStore.h"
#include "tests/osc/OscTestSupport.h"
#include "unit/UnitJson.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace mqtttest
{
namespace
{
using tcp = boost::asio::ip::tcp;

// Probes by making a real connection, which is closed again on return. It tells only that
// something listens on the port, not that it is the broker just started.
bool accepting(uint16_t port)
{
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, error);
    return !error;
}

// Turns a non-zero exit status into an exception, so a failed preparation step ends the set-up at
// once. The message quotes the first two arguments, so pass at least two.
void run(const std::vector<std::string>& arguments)
{
    if (osctest::runToEnd(arguments) != 0)
        throw std::runtime_error("failed: " + arguments.at(0) + " " + arguments.at(1));
}

// A CA, and a broker certificate it signs for localhost and 127.0.0.1 (EC keys: quick to make).
void makeCertificates(const TempFolder& folder)
{
    // openssl reads the curve from the file named after "ec:", so the ecparam step below has to
    // write curve.pem before either key is made.
    const std::string ec = "ec:" + folder.file("curve.pem");
    run({"openssl", "ecparam", "-name", "prime256v1", "-out", folder.file("curve.pem")});
    // A self-signed CA. -nodes leaves the key without a passphrase, so no step stops to ask for
    // one.
    run({"openssl", "req", "-x509", "-newkey", ec, "-nodes", "-keyout", folder.file("ca.key"), "-out",
         folder.file("ca.pem"), "-days", "2", "-subj", "/CN=oru test CA"});
    run({"openssl", "req", "-newkey", ec, "-nodes", "-keyout", folder.file("broker.key"), "-out",
         folder.file("broker.csr"), "-subj", "/CN=localhost"});
    // The alternative names are added when the CA signs, through -extfile, since "openssl x509
    // -req" does not by default take over extensions from the request. Clients check the host they
    // connect to against these names.
    folder.write("san.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    run({"openssl", "x509", "-req", "-in", folder.file("broker.csr"), "-CA", folder.file("ca.pem"), "-CAkey",
         folder.file("ca.key"), "-CAcreateserial", "-out", folder.file("broker.pem"), "-days", "2",
         "-extfile", folder.file("san.cnf")});
    // Started as root, the broker reads its key as the mosquitto user it becomes.
    ::chmod(folder.file("broker.key").c_str(), 0644);
}
} // namespace

TempFolder::TempFolder()
{
    // The process id keeps test programs running at the same time apart, and the counter keeps
    // folders within one process apart: process 4711 gets oru-mqtt-test-4711-1, then
    // oru-mqtt-test-4711-2. It is atomic so that threads can create folders at the same time.
    static std::atomic<int> counter{0};
    folder = (std::filesystem::temp_directory_path() /
              ("oru-mqtt-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
                 .string();
    std::filesystem::create_directories(folder);
}

TempFolder::~TempFolder()
{
    // With an error_code, remove_all reports a failure there instead of throwing, which would end
    // the program when it happens in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::string TempFolder::write(const std::string& name, const std::string& text, unsigned mode) const
{
    const std::string path = file(name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is changed and before another process is pointed at the file. An existing file of
    // that name is overwritten.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
}

uint16_t freeTcpPort()
{
    boost::asio::io_context io;
    // Port 0 lets the system choose an unused port. The acceptor closes on return, which leaves
    // the port open for the broker to bind, but also for any other process until then.
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

std::string unitAddress(int block, int host)
{
    return "127.83." + std::to_string(block) + "." + std::to_string(host);
}

std::vector<SimUnitConfig> twoUnits(int block)
{
    auto left = osctest::unitAt(unitAddress(block, 1), DeviceTypeOru24, "Stage Left");
    left.state.mutes[0] = 1;
    left.state.attenuation = 20;
    return {left, osctest::unitAt(unitAddress(block, 2), DeviceTypeOru16, "Booth")};
}

// The folder is declared before the other members, so it exists by the time the files are written.
// The configuration is written once, here; start() reuses it, which is why a restart keeps the
// port and the mode.
Broker::Broker(Mode mode) : brokerMode(mode), listening(freeTcpPort())
{
    // Logging to stdout matters for start(), which adds the captured output to its error message.
    std::string config = "listener " + std::to_string(listening) +
                         " 127.0.0.1\n"
                         "persistence false\n"
                         "log_dest stdout\n";
    if (mode == Mode::Password)
    {
        run({"mosquitto_passwd", "-b", "-c", folder.file("passwords"), user, password});
        // Started as root, the broker reads its files as the mosquitto user it becomes.
        ::chmod(folder.file("passwords").c_str(), 0644);
        config += "allow_anonymous false\npassword_file " + folder.file("passwords") + "\n";
    }
    else
        config += "allow_anonymous true\n";
    if (mode == Mode::Tls)
    {
        // The certificate files must exist before the broker starts. These options stand after the
        // listener line and so apply to that listener, which then accepts TLS only.
        makeCertificates(folder);
        config += "cafile " + folder.file("ca.pem") + "\ncertfile " + folder.file("broker.pem") +
                  "\nkeyfile " + folder.file("broker.key") + "\n";
    }
    folder.write("mosquitto.conf", config);
    start();
}

Broker::~Broker()
{
    stop();
}

std::string Broker::url() const
{
    return std::string(brokerMode == Mode::Tls ? "mqtts://localhost:" : "mqtt://127.0.0.1:") +
           std::to_string(listening);
}

// If a broker is running, call stop() first: the new process is created before the old object is
// released, so both would want the same port, and the probe below could be answered by the old
// one.
void Broker::start()
{
    process = std::make_unique<osctest::ChildProcess>(
        std::vector<std::string>{MOSQUITTO_PATH, "-c", folder.file("mosquitto.conf")}, true);
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (!accepting(listening))
    {
        // The deadline is looked at only after a failed probe, so at least one attempt is made.
        if (std::chrono::steady_clock::now() > deadline)
        {
            std::string output;
            for (const auto& line : process->lines())
                output += "\n" + line;
            throw std::runtime_error("mosquitto did not listen on port " + std::to_string(listening) +
                                     output);
        }
        std::this_thread::sleep_for(10ms);
    }
}

// The reset makes a second call do nothing, so the destructor can follow a stop() made by the
// test.
void Broker::stop()
{
    if (!process)
        return;
    process->signalAndWait(SIGTERM, WaitLimit);
    process.reset();
}

std::vector<std::string> Broker::clientOptions() const
{
    std::vector<std::string> options{"-V", "5", "-p", std::to_string(listening)};
    if (brokerMode == Mode::Tls)
        options.insert(options.end(), {"-h", "localhost", "--cafile", caFile()});
    else
        options.insert(options.end(), {"-h", "127.0.0.1"});
    if (brokerMode == Mode::Password)
        options.insert(options.end(), {"-u", user, "-P", password});
    return options;
}

// mosquitto_sub gets an extra topic, unique to this object, next to the caller's filters. The
// constructor publishes to it until the message comes back, which shows that the subscription
// works. Options in `extra` must therefore leave either the topic or the bare payload "ready" in
// the output line, or the wait runs out and throws.
Subscriber::Subscriber(const Broker& broker, const std::vector<std::string>& filters,
                       std::vector<std::string> extra)
{
    static std::atomic<int> counter{0};
    const std::string sync = "oru-test-sync/" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    std::vector<std::string> arguments{"mosquitto_sub"};
    const auto options = broker.clientOptions();
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"-q", "1", "-t", sync});
    for (const auto& filter : filters)
        arguments.insert(arguments.end(), {"-t", filter});
    formatted = extra.empty();
    if (formatted)
        extra = {"-F", "%j"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    process = std::make_unique<osctest::ChildProcess>(arguments);
    // Subscribed once a message of its own comes back.
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Published again in each round, because a message sent before the subscription exists is
        // not delivered later. Several "ready" lines can result, and one may arrive after the
        // constructor has returned.
        publish(broker, sync, "ready");
        if (process->waitForLine([&](const std::string& line)
                                 { return line.find(sync) != std::string::npos || line == "ready"; },
                                 300ms))
            return;
    }
    throw std::runtime_error("mosquitto_sub did not subscribe in time");
}

// Parses the whole output anew on each call and skips lines that are not JSON objects with a
// topic, as well as the constructor's own sync messages. count() and lines() do include those, so
// their numbers do not match the indexes here.
std::vector<Received> Subscriber::messages() const
{
    std::vector<Received> received;
    for (const auto& line : process->lines())
    {
        const Json json = Json::parse(line, nullptr, false);
        if (!json.is_object() || !json.contains("topic"))
            continue;
        Received message;
        message.topic = json["topic"].get<std::string>();
        if (message.topic.rfind("oru-test-sync/", 0) == 0)
            continue;
        // An empty payload comes as null.
        const auto& payload = json["payload"];
        // A payload that arrives as JSON rather than as a string is turned back into compact text:
        // {"a": 1} becomes {"a":1}. Compare such payloads through Received::json(), not by their
        // text.
        message.payload = payload.is_string() ? payload.get<std::string>()
                          : payload.is_null() ? ""
                                              : payload.dump();
        // The retain flag is accepted both as true or false and as a number, where anything but 0
        // counts as retained.
        message.retained =
            json["retain"].is_boolean() ? json["retain"].get<bool>() : json["retain"].get<int>() != 0;
        received.push_back(std::move(message));
    }
    return received;
}

// `from` is an index into messages(). To ignore what came earlier, take messages().size() before
// the action under test and pass it here. The output is searched before the deadline is checked,
// so a time-out of zero still finds a message that is already there.
std::optional<Received> Subscriber::waitFor(const std::function<bool(const Received&)>& matches,
                                            std::chrono::milliseconds timeout, std::size_t from) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true)
    {
        const auto received = messages();
        for (std::size_t i = from; i < received.size(); ++i)
            if (matches(received[i]))
                return received[i];
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

std::optional<Received> Subscriber::waitForTopic(const std::string& topic, std::chrono::milliseconds timeout,
                                                 std::size_t from) const
{
    // The topic is compared as a whole; + and # have no wildcard meaning here.
    return waitFor([&](const Received& message) { return message.topic == topic; }, timeout, from);
}

// Blocks until mosquitto_pub has ended and does not throw on a non-zero status, so a test can
// check that a publish was refused. `extra` comes last and can add options such as "-r" for a
// retained message.
int publish(const Broker& broker, const std::string& topic, const std::string& payload,
            std::vector<std::string> extra)
{
    std::vector<std::string> arguments{"mosquitto_pub"};
    const auto options = broker.clientOptions();
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"-q", "1", "-t", topic, "-m", payload});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return osctest::runToEnd(arguments);
}

BridgeHarness::BridgeHarness(const Broker& broker, const std::vector<SimUnitConfig>& units, Options options)
{
    try
    {
        setUp(broker, units, options);
    }
    catch (...)
    {
        // The destructor does not run when a constructor throws, and destroying a thread that is
        // still joinable ends the program. So whatever setUp() had started is taken down here.
        tearDown();
        throw;
    }
}

void BridgeHarness::setUp(const Broker& broker, const std::vector<SimUnitConfig>& units,
                          const Options& options)
{
    show = folder.file("show.json");
    for (const auto& config : units)
        sim.addUnit(config);
    sim.start();
    // Without the guard, io.run() would return as soon as it had nothing to do, and the thread
    // would end before the model is created.
    work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io.get_executor());
    ioThread = std::thread([this] { io.run(); });
    unitHub = UnitHub::create(io);
    feed = LiveFeed::create(io, unitHub, 1024);
    feed->start();
    RemoteApiSettings apiSettings;
    apiSettings.showFile = show;
    api = std::make_shared<RemoteApi>(io, unitHub, feed, apiSettings);

    if (options.show)
        ShowStore(show).update(
            [&](Show& stored) -> std::optional<std::string>
            {
                stored = *options.show;
                return std::nullopt;
            });
    settings.client.broker = BrokerUrl::parse(broker.url()).value();
    settings.client.credentials = options.credentials;
    settings.client.caFile = options.caFile;
    settings.client.fastRetryDelay = 200ms;
    settings.client.slowRetryDelay = 500ms;
    settings.client.connectTimeout = 3s;
    settings.site = options.site;
    settings.discoveryPrefix = options.discoveryPrefix;
    settings.showFile = show;
    settings.commandLimits = options.limits;
    settings.commandsPerSecond = options.commandsPerSecond;
    settings.commandBurst = options.commandBurst;
    settings.commandsInProgress = options.commandsInProgress;
    // Does not wait here: the loop below checks the connection, and only if the options ask for
    // it. A test can thus build the harness with a broker that turns the bridge away.
    startBridge(false);
    unitHub->applyScan(osctest::foundUnitsOf(sim), true);

    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // The handler uses this promise and other locals by reference, so each round must wait for
        // its result before it goes on.
        std::promise<bool> reported;
        unitHub->units(io.get_executor(),
                       [&](const std::vector<UnitView>& views)
                       {
                           // The count is compared first so that a unit the model does not list
                           // yet is noticed: with two units configured, one view that has reported
                           // still gives false.
                           bool all = views.size() == units.size();
                           for (const auto& view : views)
                               all = all && view.reported.has_value();
                           reported.set_value(all);
                       });
        const bool linked = reported.get_future().get();
        if (linked && (!options.waitForConnection || mqtt->counters().connected))
            return;
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("the simulated units did not report, or the bridge did not connect, in time");
}

BridgeHarness::~BridgeHarness()
{
    tearDown();
}

// Also called after a setUp() that failed halfway, hence the checks for members not yet created.
// The order matters: bridge, feed and hub stop one after the other while the io thread still runs
// their handlers, and only then is that thread ended and joined.
void BridgeHarness::tearDown()
{
    if (mqtt)
    {
        std::promise<void> done;
        mqtt->stop([&] { feed->stop([&] { unitHub->stop([&] { done.set_value(); }); }); });
        // The wait is limited, so a stop that does not finish cannot hang the test run.
        done.get_future().wait_for(WaitLimit);
    }
    work.reset();
    // Makes run() return even if handlers are still queued, so the join below does not wait for
    // them.
    io.stop();
    if (ioThread.joinable())
        ioThread.join();
    if (api)
        api->stop();
    if (mqtt)
        mqtt->join();
    for (const auto& stopped : stoppedBridges)
        stopped->join();
    if (unitHub)
        unitHub->stopLinks();
    sim.stop();
}

// The stopped bridge is kept in stoppedBridges and joined in tearDown(). `mqtt` goes on pointing
// to it, and so does bridge(), until startBridge() replaces it.
void BridgeHarness::stopBridge()
{
    std::promise<void> done;
    mqtt->stop([&] { done.set_value(); });
    done.get_future().wait_for(WaitLimit);
    stoppedBridges.push_back(mqtt);
}

// Call stopBridge() before starting another one, because the pointer is replaced without stopping
// the bridge it held. All bridges of a harness write to the same log, so lines from an earlier one
// stay among the later ones.
void BridgeHarness::startBridge(bool waitForConnection)
{
    mqtt = std::make_shared<MqttBridge>(io, unitHub, feed, api, settings,
                                        [this](const std::string& line) { log.add(line); });
    mqtt->start();
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (waitForConnection && !mqtt->counters().connected)
    {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the bridge did not connect again in time");
        std::this_thread::sleep_for(10ms);
    }
}

std::vector<std::string> BridgeHarness::logLines() const
{
    return log.lines();
}

bool BridgeHarness::waitForLog(const std::string& part, std::chrono::milliseconds timeout) const
{
    return log.waitFor(part, timeout);
}

// Asks the model and blocks until the handler has run. The unit goes through its text form and
// back, so a test sees the values as they are written out. If the model has no unit with that MAC,
// the result is a JSON null.
Json BridgeHarness::unitJson(std::size_t index)
{
    std::promise<Json> json;
    const std::string wanted = mac(index);
    unitHub->units(io.get_executor(),
                   [&](const std::vector<UnitView>& views)
                   {
                       Json found;
                       for (const auto& view : views)
                           if (view.key.mac == wanted)
                               found = Json::parse(UnitJson::dumpLine(LiveFeed::unitJson(view)));
                       json.set_value(found);
                   });
    return json.get_future().get();
}

std::size_t BridgeHarness::setCount()
{
    return osctest::unitStatesReceived(sim);
}

// The index is the unit's position in the simulator; it is turned into a MAC address, by which the
// unit is looked up.
bool BridgeHarness::waitForSet(std::size_t index, const std::function<bool(const SimUnitState&)>& matches,
                               std::size_t from)
{
    return osctest::waitForUnitState(sim, mac(index), matches, from);
}
} // namespace mqtttest

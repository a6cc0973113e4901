#pragma once

#include "mqtt/MqttBridge.h"
#include "show/Show.h"
#include "tests/osc/OscTestSupport.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mqtttest
{
using namespace std::chrono_literals;
using osctest::WaitLimit;
using Json = nlohmann::json;

// A folder of its own under the system's temporary folder, removed with everything in it.
class TempFolder
{
public:
    TempFolder();
    ~TempFolder();
    const std::string& path() const { return folder; }
    std::string file(const std::string& name) const { return folder + "/" + name; }
    // Writes a file (mode 600 unless given).
    std::string write(const std::string& name, const std::string& text, unsigned mode = 0600) const;

private:
    std::string folder;
};

// A real mosquitto on 127.0.0.1 at a port that was free, with a configuration of the test's own: plain
// and anonymous, with a password file (user "oru-bridge"), or TLS with a certificate the test makes.
// Nothing persists, so a restart starts empty, as after a crash of a broker without persistence.
class Broker
{
public:
    enum class Mode
    {
        Plain,
        Password,
        Tls
    };
    static constexpr const char* user = "oru-bridge";
    static constexpr const char* password = "bridge-secret-1";

    explicit Broker(Mode mode = Mode::Plain);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    uint16_t port() const { return listening; }
    Mode mode() const { return brokerMode; }
    std::string url() const; // mqtt://127.0.0.1:PORT or mqtts://localhost:PORT
    std::string caFile() const { return folder.file("ca.pem"); }
    const TempFolder& files() const { return folder; }

    void stop();  // SIGTERM, and waits until it is gone
    void start(); // the same port and configuration; waits until it listens
    // The options mosquitto_sub and mosquitto_pub need to reach it (port, TLS, credentials).
    std::vector<std::string> clientOptions() const;

private:
    TempFolder folder;
    Mode brokerMode;
    uint16_t listening = 0;
    std::unique_ptr<osctest::ChildProcess> process;
};

// What mosquitto_sub received, in order.
struct Received
{
    std::string topic;
    std::string payload;
    bool retained = false;
    Json json() const { return Json::parse(payload, nullptr, false); }
};

// mosquitto_sub (MQTT 5) on some filters, as an independent client; ready once the constructor returns.
class Subscriber
{
public:
    Subscriber(const Broker& broker, const std::vector<std::string>& filters,
               std::vector<std::string> extra = {});

    std::vector<Received> messages() const;
    std::size_t count() const { return process->lines().size(); }
    // The first message from index `from` on that matches, waiting up to the time-out.
    std::optional<Received> waitFor(const std::function<bool(const Received&)>& matches,
                                    std::chrono::milliseconds timeout = WaitLimit,
                                    std::size_t from = 0) const;
    std::optional<Received> waitForTopic(const std::string& topic,
                                         std::chrono::milliseconds timeout = WaitLimit,
                                         std::size_t from = 0) const;
    // The raw output lines (for a format of the caller's own, given in `extra`).
    std::vector<std::string> lines() const { return process->lines(); }

private:
    std::unique_ptr<osctest::ChildProcess> process;
    bool formatted = true;
};

// mosquitto_pub (MQTT 5, QoS 1) of one message; returns its exit status.
int publish(const Broker& broker, const std::string& topic, const std::string& payload,
            std::vector<std::string> extra = {});

// Simulated units, the model, the live feed, the web API and the MQTT bridge in this process, with
// the io_context run by one thread; the units are linked and have reported once the constructor
// returns. Retries come quickly, so a broker restart is seen within a second.
class BridgeHarness
{
public:
    struct Options
    {
        std::string site = "test";
        std::string discoveryPrefix = ""; // none unless a test asks
        std::optional<MqttCredentials> credentials;
        std::string caFile;
        CommandRequests::Limits limits;
        double commandsPerSecond = 100;
        double commandBurst = 200;
        std::size_t commandsInProgress = 64;
        bool waitForConnection = true;
        std::optional<Show> show; // saved before the bridge starts
    };
    BridgeHarness(const Broker& broker, const std::vector<SimUnitConfig>& units, Options options);
    ~BridgeHarness();

    UnitSimulator& simulator() { return sim; }
    SimulatedUnit& unit(std::size_t index) { return *sim.units().at(index); }
    std::string mac(std::size_t index) { return unit(index).macText(); }
    MqttBridge& bridge() { return *mqtt; }
    UnitHub& hub() { return *unitHub; }
    const std::string& showFile() const { return show; }
    std::vector<std::string> logLines() const;
    bool waitForLog(const std::string& part, std::chrono::milliseconds timeout = WaitLimit) const;
    // The unit as the model holds it now, as GET /api/units/{mac} gives it.
    Json unitJson(std::size_t index);
    std::size_t setCount(); // UnitState sets received by all units so far
    bool waitForSet(std::size_t index, const std::function<bool(const SimUnitState&)>& matches,
                    std::size_t from = 0);
    // Stops the bridge (it says "offline" and leaves the broker) while the model runs on.
    void stopBridge();
    // A new bridge with the same settings on the same model, as when oru starts again; waits until
    // it is connected.
    void startBridge(bool waitForConnection = true);

private:
    void setUp(const Broker& broker, const std::vector<SimUnitConfig>& units, const Options& options);
    void tearDown();

    TempFolder folder;
    std::string show;
    UnitSimulator sim;
    boost::asio::io_context io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread ioThread;
    std::shared_ptr<UnitHub> unitHub;
    std::shared_ptr<LiveFeed> feed;
    std::shared_ptr<RemoteApi> api;
    std::shared_ptr<MqttBridge> mqtt;
    std::vector<std::shared_ptr<MqttBridge>> stoppedBridges;
    MqttBridgeSettings settings;
    osctest::LogLines log;
};

// 127.83.<block>.<host>: each test case has its own block, so cases can run at the same time.
std::string unitAddress(int block, int host);
std::vector<SimUnitConfig> twoUnits(int block);
// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freeTcpPort();
} // namespace mqtttest

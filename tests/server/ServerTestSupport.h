#pragma once

#include "server/HttpServer.h"
#include "tests/osc/OscTestSupport.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace servertest
{
using namespace std::chrono_literals;
using osctest::WaitLimit;
using Json = nlohmann::json;

struct ServerOptions
{
    std::vector<AccessControl::Credential> passphrases; // none: open access
    AccessLimits accessLimits;
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::string showFile; // none: a fresh empty show in a temporary folder
    std::size_t maxConnections = 64;
    std::size_t maxConnectionsPerAddress = 64;
    std::chrono::seconds unauthenticatedIdleTimeout{10};
    std::chrono::seconds headerTimeout{10};
    std::chrono::seconds writeTimeout{10};
    std::size_t socketQueueLimit = 256;
};

// Simulated units, the model of the units, the live feed, the API and the server in this process on
// 127.0.0.1 (any free port), with the io_context run by one thread. The units are linked and have
// reported once the constructor returns.
class ServerHarness
{
public:
    ServerHarness(const std::vector<SimUnitConfig>& units, ServerOptions options = {});
    ~ServerHarness();

    uint16_t port() const { return listening; }
    UnitSimulator& simulator() { return sim; }
    SimulatedUnit& unit(std::size_t index) { return *sim.units().at(index); }
    std::string mac(std::size_t index) { return unit(index).macText(); }
    UnitHub& hub() { return *unitHub; }
    ServerContext& context() { return *serverContext; }
    const std::string& showFile() const { return show; }
    boost::asio::io_context& ioContext() { return io; }
    std::vector<std::string> logLines() const;

    // Waits until the unit received a UnitState matching the predicate, from event index `from`.
    bool waitForSet(std::size_t unitIndex, const std::function<bool(const SimUnitState&)>& matches,
                    std::size_t from = 0);
    std::size_t setCount();

private:
    UnitSimulator sim;
    boost::asio::io_context io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread ioThread;
    std::shared_ptr<UnitHub> unitHub;
    std::shared_ptr<LiveFeed> feed;
    std::shared_ptr<RemoteApi> api;
    std::shared_ptr<ServerContext> serverContext;
    std::shared_ptr<HttpServer> server;
    std::string show;
    std::string folder;
    uint16_t listening = 0;
    mutable std::mutex logMutex;
    std::vector<std::string> log;
};

struct HttpResult
{
    unsigned status = 0; // 0: no answer (the connection closed)
    std::string body;
    std::map<std::string, std::string> headers; // names in lower case
    Json json() const { return Json::parse(body, nullptr, false); }
    std::string header(const std::string& name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

struct HttpCall
{
    std::string method = "GET";
    std::string target = "/";
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers; // Host is set unless given
    std::string source = "127.0.0.1";                         // the client's own address
};

// One request on a new connection (plain or, with `tls`, HTTPS without checking the certificate).
HttpResult http(uint16_t port, const HttpCall& call, boost::asio::ssl::context* tls = nullptr);
HttpResult get(uint16_t port, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {});
HttpResult post(uint16_t port, const std::string& target, const std::string& body,
                std::vector<std::pair<std::string, std::string>> headers = {});
// Raw bytes on a new connection; what came back until the server closed it or the time ran out.
std::string rawExchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout = 5s,
                        const std::string& source = "127.0.0.1");
// A connection from `source` that sends nothing.
std::unique_ptr<boost::asio::ip::tcp::socket> idleConnection(boost::asio::io_context& io, uint16_t port,
                                                             const std::string& source = "127.0.0.1");

// A live-event client: every message it receives, in order.
class WsClient
{
public:
    WsClient(uint16_t port, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {});
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    bool open() const { return upgraded; }

    // The first message from index `from` on for which the predicate holds.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& matches,
                                std::chrono::milliseconds timeout, std::size_t from = 0);
    std::size_t count() const;
    std::vector<Json> messages() const;
    bool closedByServer(std::chrono::milliseconds timeout);

private:
    void readNext();

    boost::asio::io_context io;
    std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> socket;
    boost::beast::flat_buffer buffer;
    std::thread thread;
    bool upgraded = false;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> received;
    bool closed = false;
};

// A certificate for 127.0.0.1 made by openssl in a temporary folder: {certificate, key}.
std::pair<std::string, std::string> makeCertificate(const std::string& folder);

std::vector<SimUnitConfig> twoUnits(int block);
} // namespace servertest

#pragma once

#include "server/AccessControl.h"
#include "server/LiveFeed.h"
#include "server/MetricsToken.h"
#include "server/RemoteApi.h"
#include "server/ServerFigures.h"

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct HttpServerSettings
{
    static constexpr uint16_t defaultPort = 8080;

    std::string listenAddress = "127.0.0.1";
    uint16_t port = defaultPort; // 0: any free port (tests)
    std::size_t maxConnections = 256;
    std::size_t maxConnectionsPerAddress = 64; // so one client address cannot hold every place
    std::size_t maxBodyBytes = std::size_t{64} * 1024;
    std::size_t maxHeaderBytes = std::size_t{8} * 1024;
    std::chrono::seconds headerTimeout{10}; // a request's headers and body must arrive within this
    std::chrono::seconds idleTimeout{60};   // a keep-alive connection or a silent WebSocket ends after this
    std::chrono::seconds unauthenticatedIdleTimeout{10}; // the same for a connection that has not logged in
    std::chrono::seconds writeTimeout{10}; // a client that takes no bytes for this long is dropped
    std::size_t socketQueueLimit = 256;    // lines waiting for one WebSocket client before it is resynced
    // The kernel's buffer for one WebSocket client: bounded, so a client that stops reading shows as
    // a write that does not finish instead of megabytes parked in the kernel.
    int socketSendBuffer = 128 * 1024;
    std::shared_ptr<boost::asio::ssl::context> tls; // set: HTTPS and WSS only
    std::string version;
};

// A connection the server can end when it stops.
class Closable
{
public:
    virtual ~Closable() = default;
    virtual void close() = 0;
};

// What every connection of one server shares: its settings, its collaborators, the count of open
// connections and the list of them.
struct ServerContext
{
    HttpServerSettings settings;
    std::shared_ptr<AccessControl> access;
    std::shared_ptr<LiveFeed> feed;
    std::shared_ptr<RemoteApi> api;
    std::function<void(const std::string&)> log; // must not block
    std::shared_ptr<ServerFigures> figures = std::make_shared<ServerFigures>();
    // A scraper's own token for GET /metrics (none: only the viewer and operator roles read it).
    std::shared_ptr<const MetricsToken> metricsToken;

    std::atomic<std::size_t> connections{0};
    std::mutex addressMutex;
    std::map<std::string, std::size_t> connectionsByAddress;
    std::atomic<uint64_t> nextId{1};
    std::mutex openMutex;
    std::map<uint64_t, std::weak_ptr<Closable>> open;

    void opened(uint64_t id, std::weak_ptr<Closable> connection)
    {
        std::lock_guard<std::mutex> lock(openMutex);
        open[id] = std::move(connection);
    }
    void closed(uint64_t id)
    {
        std::lock_guard<std::mutex> lock(openMutex);
        open.erase(id);
    }
};

// Holds one of the server's connection places while a connection lives; moved from the HTTP session
// to the WebSocket session it becomes.
class ConnectionSlot
{
public:
    // Null when the server or `client`'s address has no place left.
    static std::unique_ptr<ConnectionSlot> take(const std::shared_ptr<ServerContext>& context,
                                                const std::string& client)
    {
        std::lock_guard<std::mutex> lock(context->addressMutex);
        if (context->connections.load() >= context->settings.maxConnections)
            return nullptr;
        std::size_t& ofAddress = context->connectionsByAddress[client];
        if (ofAddress >= context->settings.maxConnectionsPerAddress)
            return nullptr;
        ++ofAddress;
        ++context->connections;
        return std::unique_ptr<ConnectionSlot>(new ConnectionSlot(context, client));
    }
    ~ConnectionSlot()
    {
        std::lock_guard<std::mutex> lock(context->addressMutex);
        if (--context->connectionsByAddress[client] == 0)
            context->connectionsByAddress.erase(client);
        --context->connections;
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    ConnectionSlot(std::shared_ptr<ServerContext> serverContext, std::string clientAddress)
        : context(std::move(serverContext)), client(std::move(clientAddress))
    {
    }

    std::shared_ptr<ServerContext> context;
    const std::string client;
};

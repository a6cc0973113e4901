#pragma once

#include "server/ServerContext.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>

// Listens for browsers and API clients and gives each connection its own session on a strand of its
// own (HTTP, then WebSocket if it upgrades). Connections beyond the cap are answered 503 and closed
// at once, so they cost the others nothing.
class HttpServer : public std::enable_shared_from_this<HttpServer>
{
public:
    HttpServer(boost::asio::io_context& ioContext, std::shared_ptr<ServerContext> serverContext);

    // Binds and listens; throws boost::system::system_error when it cannot.
    void start();
    boost::asio::ip::tcp::endpoint localEndpoint() const;
    // Stops listening and ends every connection; `then` runs afterwards on the server's strand.
    void stop(std::function<void()> then = nullptr);

    std::size_t connections() const { return context->connections.load(); }

private:
    void accept();
    void onAccept(boost::system::error_code error, boost::asio::ip::tcp::socket socket);
    void refuse(boost::asio::ip::tcp::socket& socket);

    boost::asio::io_context& io;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    std::shared_ptr<ServerContext> context;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer retryTimer; // after the system refused an accept (out of descriptors)
    bool stopped = false;
};

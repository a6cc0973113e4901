/*
 * Accepts TCP connections one at a time and hands each to a TLS or plain session, or turns it away
 * with a 503 when no connection slot is granted. accept() starts one asynchronous accept and
 * onAccept() handles its result, then calls accept() again, so the two form a loop that ends once
 * `stopped` is set. The acceptor, the retry timer and `stopped` are used on one strand after
 * start(), while sessions get strands of their own. The object must be owned by a shared_ptr,
 * because pending handlers keep it alive through shared_from_this().
 */
#include "server/HttpServer.h"

#include "server/SessionStart.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

HttpServer::HttpServer(boost::asio::io_context& ioContext, std::shared_ptr<ServerContext> serverContext)
    : io(ioContext), strand(boost::asio::make_strand(ioContext)), context(std::move(serverContext)),
      acceptor(strand), retryTimer(strand)
{
}

void HttpServer::start()
{
    // Takes a numeric IP address, not a host name. This call and the acceptor calls below throw on
    // failure, so a port already in use reaches the caller of start().
    const auto address = boost::asio::ip::make_address(context->settings.listenAddress);
    const boost::asio::ip::tcp::endpoint endpoint(address, context->settings.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(boost::asio::socket_base::max_listen_connections);
    boost::asio::post(strand, [self = shared_from_this()] { self->accept(); });
}

boost::asio::ip::tcp::endpoint HttpServer::localEndpoint() const
{
    // Throws unless start() has opened the acceptor. If the configured port is 0, this gives the
    // port the system picked.
    return acceptor.local_endpoint();
}

void HttpServer::accept()
{
    if (stopped)
        return;
    // Each connection gets a strand of its own.
    acceptor.async_accept(
        boost::asio::make_strand(io),
        [self = shared_from_this()](boost::system::error_code error, boost::asio::ip::tcp::socket socket)
        { self->onAccept(error, std::move(socket)); });
}

void HttpServer::refuse(boost::asio::ip::tcp::socket& socket)
{
    // One try, never waiting: a client that cannot take these bytes at once does not get them.
    static const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                                    "Content-Type: text/plain\r\nContent-Length: 32\r\n\r\n"
                                    "too many connections; try later\n";
    boost::system::error_code ignored;
    // Without this, send() could block the accept strand on a slow client.
    socket.non_blocking(true, ignored);
    socket.send(boost::asio::buffer(busy), 0, ignored);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void HttpServer::onAccept(boost::system::error_code error, boost::asio::ip::tcp::socket socket)
{
    if (stopped || error == boost::asio::error::operation_aborted)
        return;
    if (error)
    {
        // Out of descriptors or buffers: try again shortly rather than spin.
        if (context->log)
            context->log("accept failed: " + error.message());
        // The timer takes over the loop here: its handler calls accept(), so this path must not.
        // stop() cancels the wait, which arrives as waitError.
        retryTimer.expires_after(std::chrono::milliseconds(100));
        retryTimer.async_wait(
            [self = shared_from_this()](boost::system::error_code waitError)
            {
                if (!waitError)
                    self->accept();
            });
        return;
    }
    // The peer may already have disconnected, and then its address can't be read; such connections
    // share the client name "unknown".
    boost::system::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    const std::string client = peerError ? std::string("unknown") : peer.address().to_string();
    auto slot = ConnectionSlot::take(context, client);
    if (!slot)
    {
        refuse(socket);
        return accept();
    }
    if (context->settings.tls)
        startTlsSession(context, std::move(slot), client, std::move(socket));
    else
        startPlainSession(context, std::move(slot), client, std::move(socket));
    accept();
}

void HttpServer::stop(std::function<void()> then)
{
    // Runs at once if the caller is on the strand, otherwise later, so stop() may return before
    // anything is closed.
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), then = std::move(then)]
                          {
                              self->stopped = true;
                              boost::system::error_code ignored;
                              self->acceptor.close(ignored);
                              self->retryTimer.cancel();
                              std::map<uint64_t, std::weak_ptr<Closable>> open;
                              {
                                  // Swapped out under the lock but closed after releasing it, so
                                  // close() may itself use openMutex or `open`.
                                  std::lock_guard<std::mutex> lock(self->context->openMutex);
                                  open.swap(self->context->open);
                              }
                              for (const auto& [id, weak] : open)
                                  if (auto connection = weak.lock())
                                      connection->close();
                              if (then)
                                  then();
                          });
}

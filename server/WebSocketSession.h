/*
 * Drives one WebSocket client from handshake to teardown. Once the handshake succeeds, the session
 * attaches to the live feed and two chains run side by side: a read that is always renewed, and
 * writes that send the queue one frame at a time. The handlers of these operations hold the
 * session by shared pointer and so keep it alive, while the feed, the write timer and the
 * context's list hold it weakly. A failed accept, read or write ends in shutDown.
 */
#pragma once

#include "server/ServerContext.h"
#include "server/TlsSettings.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

// One live-event client: the model's events as text frames, in order. What waits for it is bounded:
// a client that falls too far behind has its queue replaced by the whole state once ("sync"), and a
// client that takes no bytes for the write time-out is dropped. Everything runs on the connection's
// strand.
template <class Stream>
class WebSocketSession : public Closable, public std::enable_shared_from_this<WebSocketSession<Stream>>
{
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    // Starts nothing, because shared_from_this works only once a shared_ptr owns the session; run
    // does the rest. The timer takes its executor from the socket, so the socket member must stay
    // declared before it.
    WebSocketSession(Stream&& stream, std::shared_ptr<ServerContext> serverContext,
                     std::unique_ptr<ConnectionSlot> connectionSlot, uint64_t sessionId)
        : socket(std::move(stream)), context(std::move(serverContext)), slot(std::move(connectionSlot)),
          id(sessionId), writeTimer(socket.get_executor())
    {
    }

    void run(Request request, Role clientRole, std::optional<uint64_t> sinceSequence,
             std::string sinceFeedInstance)
    {
        namespace websocket = boost::beast::websocket;
        // The WebSocket layer has time-outs of its own, set below; the TCP stream's timer left
        // running would cut a healthy connection.
        boost::beast::get_lowest_layer(socket).expires_never();
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(socket).socket().set_option(
            boost::asio::socket_base::send_buffer_size(context->settings.socketSendBuffer), ignored);
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = context->settings.headerTimeout;
        timeouts.idle_timeout = context->settings.idleTimeout;
        // Beast pings after half the idle time-out: with 60 seconds, a client silent for 30 gets a
        // ping, and its pong keeps the connection open.
        timeouts.keep_alive_pings = true; // a silent but healthy client answers the pings
        socket.set_option(timeouts);
        socket.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response)
            {
                response.set(boost::beast::http::field::server, "oru");
                if constexpr (!std::is_same_v<Stream, boost::beast::tcp_stream>)
                    response.set(boost::beast::http::field::strict_transport_security,
                                 TlsSettings::strictTransportSecurity);
            }));
        // A longer message fails the read, which ends the session.
        socket.read_message_max(4096); // clients send nothing the server needs
        role = clientRole;
        since = sinceSequence;
        sinceInstance = std::move(sinceFeedInstance);
        // Registered before the handshake, so the server can also end a session that is still
        // accepting.
        context->opened(id, this->weak_from_this());
        socket.async_accept(request, [self = this->shared_from_this()](boost::beast::error_code error)
                            { self->onAccept(error); });
    }

    void close() override
    {
        // shutDown touches members that have no lock, so it must run on the connection's executor
        // whatever thread calls this.
        boost::asio::dispatch(socket.get_executor(), [self = this->shared_from_this()] { self->shutDown(); });
    }

private:
    void onAccept(boost::beast::error_code error)
    {
        if (error)
            return shutDown();
        auto weak = std::weak_ptr<WebSocketSession>(this->shared_from_this());
        context->feed->attach(
            id, socket.get_executor(),
            [weak](LiveFeed::Line line, bool isSync)
            {
                if (auto self = weak.lock())
                    self->enqueue(std::move(line), isSync);
            },
            since, sinceInstance, roleName(role));
        read();
    }

    void read()
    {
        // Needed although the content is discarded: Beast handles pings, pongs and the client's
        // close only while a read is pending.
        socket.async_read(incoming,
                          [self = this->shared_from_this()](boost::beast::error_code error, std::size_t)
                          {
                              if (error)
                                  return self->shutDown();
                              self->incoming.consume(self->incoming.size());
                              self->read();
                          });
    }

    void enqueue(LiveFeed::Line line, bool isSync)
    {
        if (ended)
            return;
        if (awaitingSync && !isSync)
            return; // the sync that is on its way holds this
        // A sync replaces whatever waited before it, so it is queued whatever the limit.
        if (isSync)
        {
            awaitingSync = false;
            dropWaiting();
        }
        else if (queue.size() >= context->settings.socketQueueLimit)
        {
            // Too far behind: drop what waits and send the whole state once it can take it.
            dropWaiting();
            // With a limit of 256, the 257th line lands here: it is discarded with the 255 waiting
            // ones, and only the frame being written stays. Set before the feed is asked, so no
            // ordinary line slips in ahead of the sync.
            awaitingSync = true;
            context->feed->resync(id);
            return;
        }
        queue.push_back(std::move(line));
        if (!writing)
            write();
    }

    // Everything queued but the frame being written.
    void dropWaiting() { queue.erase(queue.begin() + (writing && !queue.empty() ? 1 : 0), queue.end()); }

    void write()
    {
        writing = true;
        socket.text(true);
        writeTimer.expires_after(context->settings.writeTimeout);
        writeTimer.async_wait(
            [weak = std::weak_ptr<WebSocketSession>(this->shared_from_this())](boost::beast::error_code error)
            {
                auto self = weak.lock();
                // A cancelled wait arrives with an error and does nothing.
                if (!error && self)
                {
                    // Stuck: it has not taken one frame in the whole time-out.
                    ++self->context->figures->slowClientsDropped;
                    if (self->context->log)
                        self->context->log("dropped a WebSocket client that stopped reading");
                    boost::beast::error_code ignored;
                    // Closing makes the pending write fail, and its handler then runs shutDown.
                    boost::beast::get_lowest_layer(self->socket).socket().close(ignored);
                }
            });
        // The handler captures the line too, because shutDown may clear the queue while Beast is
        // still reading the text.
        const LiveFeed::Line line = queue.front();
        socket.async_write(
            boost::asio::buffer(*line),
            [self = this->shared_from_this(), line](boost::beast::error_code error, std::size_t)
            {
                self->writeTimer.cancel();
                self->writing = false;
                if (error)
                    return self->shutDown();
                // The front is still the frame just sent, as dropWaiting spares it; the queue is
                // empty only if shutDown cleared it meanwhile.
                if (!self->queue.empty())
                    self->queue.pop_front();
                if (!self->queue.empty() && !self->ended)
                    self->write();
            });
    }

    void shutDown()
    {
        if (ended)
            return;
        // Closing the socket fails the pending read and write, whose handlers call shutDown again;
        // the flag makes those calls harmless.
        ended = true;
        queue.clear();
        writeTimer.cancel();
        context->feed->detach(id);
        context->closed(id);
        boost::beast::error_code ignored;
        boost::beast::get_lowest_layer(socket).socket().close(ignored);
    }

    boost::beast::websocket::stream<Stream> socket;
    std::shared_ptr<ServerContext> context;
    // Given back when the session is destroyed, after the last pending handler lets go, not
    // already in shutDown.
    std::unique_ptr<ConnectionSlot> slot;
    const uint64_t id;
    boost::asio::steady_timer writeTimer;
    boost::beast::flat_buffer incoming;
    std::deque<LiveFeed::Line> queue; // front: being written
    bool writing = false;
    bool awaitingSync = false;
    bool ended = false;
    // Kept from run until onAccept, which passes them to the feed.
    Role role = Role::None;
    std::optional<uint64_t> since;
    std::string sinceInstance;
};

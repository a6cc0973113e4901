/*
 * Drives a connection through a loop of asynchronous steps: read a request, decide on it, answer,
 * wait for the next. The completion handler of one step starts the next and holds a shared
 * pointer, which keeps the session alive. A decision may need the access checker or the API first;
 * their results come back into the same path. Once `ended` is set, by closing or by an upgrade,
 * handlers still on their way find it and leave the connection alone. A shared pointer must own
 * the session before it runs.
 */
#pragma once

#include "server/ServerContext.h"
#include "server/TlsSettings.h"
#include "server/WebRequests.h"
#include "server/WebSocketSession.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

// One HTTP connection (plain or TLS): reads one request at a time within the header time-out,
// answers it, and waits up to the idle time-out for the next. A request it cannot read (malformed,
// too large) gets its 4xx and the connection closes. A WebSocket upgrade hands the connection to a
// WebSocketSession. Every handler runs on the connection's strand.
template <class Stream>
class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession<Stream>>
{
public:
    // Anything but a bare tcp_stream counts as TLS. The `if constexpr` branches on this keep the
    // handshake and SSL calls out of the plain instantiation, where they would not compile.
    static constexpr bool tls = !std::is_same_v<Stream, boost::beast::tcp_stream>;

    // The trailing arguments go to the stream's constructor as they are. The id is taken through
    // the member `context`, because the parameter has been moved from by then.
    template <class... Args>
    HttpSession(std::shared_ptr<ServerContext> serverContext, std::unique_ptr<ConnectionSlot> connectionSlot,
                std::string clientAddress, Args&&... streamArguments)
        : stream(std::forward<Args>(streamArguments)...), context(std::move(serverContext)),
          slot(std::move(connectionSlot)), client(std::move(clientAddress)), id(context->nextId++),
          idleTimer(stream.get_executor())
    {
    }

    void run()
    {
        // Registering needs weak_from_this, which is still empty in the constructor, so it happens
        // here. The context gets only a weak pointer from this call.
        context->opened(id, this->weak_from_this());
        boost::asio::dispatch(stream.get_executor(),
                              [self = this->shared_from_this()]
                              {
                                  if constexpr (tls)
                                  {
                                      // The handshake has the header time-out to itself;
                                      // readRequest then sets a new one for the request.
                                      boost::beast::get_lowest_layer(self->stream)
                                          .expires_after(self->context->settings.headerTimeout);
                                      self->stream.async_handshake(boost::asio::ssl::stream_base::server,
                                                                   [self](boost::beast::error_code error)
                                                                   {
                                                                       // Without a finished handshake there is no channel
                                                                       // to send an HTTP error on, so the connection just
                                                                       // ends.
                                                                       if (error)
                                                                           return self->end();
                                                                       self->readRequest();
                                                                   });
                                  }
                                  else
                                      self->readRequest();
                              });
    }

    // May be called from any thread: the work moves to the connection's strand, where end() cannot
    // run at the same time as another handler.
    void close() override
    {
        boost::asio::dispatch(stream.get_executor(), [self = this->shared_from_this()] { self->end(); });
    }

private:
    using Request = WebRequests::Request;
    using Response = WebRequests::Response;

    // After the first request, wait for the next one's first bytes up to the idle time-out; only then
    // does the header time-out start.
    void awaitNextRequest()
    {
        // Bytes of the next request may have been read along with the last one. If a client sends
        // two requests together, the second can already lie in `buffer`, and waiting for the
        // socket to become readable could then wait for bytes that never come.
        bool buffered = buffer.size() > 0;
        // The same holds for bytes the TLS layer has decrypted but not handed over yet: the socket
        // shows nothing of them.
        if constexpr (tls)
            buffered = buffered || SSL_pending(stream.native_handle()) > 0;
        if (buffered)
            return readRequest();
        // The stream's own deadline covers only operations started through the stream. The wait
        // below is on the bare socket, so idleTimer has to limit it.
        boost::beast::get_lowest_layer(stream).expires_never();
        // A connection that has not logged in holds its place only briefly.
        idleTimer.expires_after(authenticated ? context->settings.idleTimeout
                                              : context->settings.unauthenticatedIdleTimeout);
        // The timer holds the session weakly, so it does not keep it alive by itself. A cancelled
        // wait arrives with an error and does nothing.
        idleTimer.async_wait(
            [weak = std::weak_ptr<HttpSession>(this->shared_from_this())](boost::beast::error_code error)
            {
                auto self = weak.lock();
                if (!error && self)
                    self->end();
            });
        // Waits for readability without reading, so the bytes stay in place for the parser. When
        // the idle timer ends the session, closing the socket completes this wait with an error,
        // and the second end() returns at once.
        boost::beast::get_lowest_layer(stream).socket().async_wait(
            boost::asio::ip::tcp::socket::wait_read,
            [self = this->shared_from_this()](boost::beast::error_code error)
            {
                self->idleTimer.cancel();
                if (error || self->ended)
                    return self->end();
                self->readRequest();
            });
    }

    void readRequest()
    {
        if (ended)
            return;
        // A parser serves one message only, so each request gets a new one, while `buffer` stays,
        // as it may hold the start of this request.
        parser.emplace();
        parser->body_limit(context->settings.maxBodyBytes);
        parser->header_limit(static_cast<std::uint32_t>(context->settings.maxHeaderBytes));
        // Set once for the whole read: header and body together must arrive before this deadline.
        boost::beast::get_lowest_layer(stream).expires_after(context->settings.headerTimeout);
        boost::beast::http::async_read(
            stream, buffer, *parser,
            [self = this->shared_from_this()](boost::beast::error_code error, std::size_t)
            { self->onRead(error); });
    }

    void onRead(boost::beast::error_code error)
    {
        namespace http = boost::beast::http;
        if (ended)
            return;
        // The client has gone, was too slow or the connection was closed here: nobody is left to
        // answer, so these end quietly. They must be sorted out before the general error below,
        // which would answer 400.
        if (error == http::error::end_of_stream || error == boost::beast::error::timeout ||
            error == boost::asio::error::operation_aborted || error == boost::asio::error::connection_reset ||
            error == boost::asio::error::eof)
            return end();
        // The limit is shown in whole KiB, rounded down: 65536 bytes read as 64 KiB.
        if (error == http::error::body_limit)
            return sendFinal(WebRequests::unreadable(
                413,
                "the body is larger than " + std::to_string(context->settings.maxBodyBytes / 1024) + " KiB"));
        if (error == http::error::header_limit)
            return sendFinal(WebRequests::unreadable(431, "the request's headers are too large"));
        if (error)
            return sendFinal(WebRequests::unreadable(400, "malformed HTTP request: " + error.message()));

        boost::beast::get_lowest_layer(stream).expires_after(context->settings.writeTimeout);
        // The request is shared because the check and the API finish later and need it again for
        // the answer.
        carryOut(std::make_shared<Request>(parser->release()), nullptr);
    }

    // Decides what `request` gets and starts it; `checked` is the result of a slow check an earlier
    // decision asked for. Nothing a request holds can end the server: whatever escapes is answered 500.
    void carryOut(const std::shared_ptr<Request>& request, const AccessControl::Check* checked)
    {
        // Runs once for a request that needs no slow check, and again with the result for one that
        // does. `checked` is valid only during the call: it points into the handler that check()
        // posted.
        WebRequests::Decision decision;
        try
        {
            decision = WebRequests::decide(*request, client, tls, *context, checked);
        }
        catch (const std::exception& failure)
        {
            if (context->log)
                context->log("internal error answering " + client + ": " + failure.what());
            return send(WebRequests::internalError(*request));
        }
        // Follows the latest decision rather than staying set, so a later request decided with
        // Role::None brings the short idle time-out back.
        authenticated = decision.role != Role::None;
        switch (decision.kind)
        {
        case WebRequests::Decision::Kind::Respond:
            return send(std::move(decision.response));
        case WebRequests::Decision::Kind::Upgrade:
            // Moves the request's contents out, so nothing may read it after this.
            return upgrade(std::move(*request), decision);
        case WebRequests::Decision::Kind::Check:
            return check(request, decision);
        case WebRequests::Decision::Kind::Api:
            break;
        }
        // No time-out while the API works (a change waits for the unit's report); the API answers in bounded
        // time.
        boost::beast::get_lowest_layer(stream).expires_never();
        context->api->handle(std::move(decision.api), stream.get_executor(),
                             [self = this->shared_from_this(), request](const ApiReply& reply)
                             {
                                 if (self->ended)
                                     return;
                                 // The deadline was off while the API worked; without a new one, a
                                 // client that stops reading could hold the write open for good.
                                 boost::beast::get_lowest_layer(self->stream)
                                     .expires_after(self->context->settings.writeTimeout);
                                 self->send(WebRequests::fromApi(*request, reply));
                             });
    }

    // A passphrase or bearer token takes a slow check on the checker's own thread; the answer comes
    // back to this strand.
    void check(const std::shared_ptr<Request>& request, const WebRequests::Decision& decision)
    {
        // The client is not to blame for the checker's time, so no deadline runs until the result
        // is back.
        boost::beast::get_lowest_layer(stream).expires_never();
        context->access->check(client, decision.secret, decision.purpose,
                               [self = this->shared_from_this(), request](AccessControl::Check result)
                               {
                                   // The result arrives outside the strand, so nothing of the
                                   // session is touched before this post, not even `ended`.
                                   boost::asio::post(self->stream.get_executor(),
                                                     [self, request, result]
                                                     {
                                                         if (self->ended)
                                                             return;
                                                         boost::beast::get_lowest_layer(self->stream)
                                                             .expires_after(
                                                                 self->context->settings.writeTimeout);
                                                         self->carryOut(request, &result);
                                                     });
                               });
    }

    void upgrade(Request request, const WebRequests::Decision& decision)
    {
        // Set before the stream is moved away. It also turns a later end() into a no-op, so this
        // session cannot shut the socket it gave up.
        ended = true; // the connection now belongs to the WebSocket session
        idleTimer.cancel();
        context->closed(id);
        // The slot moves along with the stream, so the connection keeps its one place under the
        // cap, and it keeps its id.
        auto socket =
            std::make_shared<WebSocketSession<Stream>>(std::move(stream), context, std::move(slot), id);
        socket->run(std::move(request), decision.role, decision.since, decision.sinceInstance);
    }

    // Writes the response, then waits for the next request or ends, as the response's keep-alive
    // says. The figures count it when the write starts, whether or not the client receives it.
    void send(Response response)
    {
        context->figures->answered(response.result_int());
        // The write only refers to the message, so the handler holds it until the write completes.
        auto shared = std::make_shared<Response>(std::move(response));
        if constexpr (tls)
            shared->set(boost::beast::http::field::strict_transport_security,
                        TlsSettings::strictTransportSecurity);
        const bool keepAlive = shared->keep_alive();
        boost::beast::http::async_write(
            stream, *shared,
            [self = this->shared_from_this(), shared, keepAlive](boost::beast::error_code error, std::size_t)
            {
                if (error || !keepAlive)
                    return self->end();
                self->awaitNextRequest();
            });
    }

    // The last response of a connection whose request could not be read.
    void sendFinal(Response response)
    {
        // Must come before send(), which reads this flag to choose between waiting and ending.
        // After a failed parse there is no telling where the next request would start.
        response.keep_alive(false);
        boost::beast::get_lowest_layer(stream).expires_after(context->settings.writeTimeout);
        send(std::move(response));
    }

    // Reached from time-outs, errors, close() and the normal end, possibly more than once; only
    // the first call acts.
    void end()
    {
        if (ended)
            return;
        ended = true;
        idleTimer.cancel();
        context->closed(id);
        auto& lowest = boost::beast::get_lowest_layer(stream);
        // The client may have gone already, so a failed shutdown changes nothing: the close
        // follows anyway.
        boost::beast::error_code ignored;
        lowest.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        lowest.close();
    }

    // Declared before `id` and `idleTimer`, as is `context`: members are initialised in this
    // order, and those two are made from them.
    Stream stream;
    std::shared_ptr<ServerContext> context;
    std::unique_ptr<ConnectionSlot> slot;
    const std::string client;
    const uint64_t id;
    boost::asio::steady_timer idleTimer;
    // Outlives the single request: what was read beyond one message is the start of the next.
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
    bool ended = false;
    bool authenticated = false;
};

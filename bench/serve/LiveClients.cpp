/*
 * Connects a number of WebSocket clients with blocking calls, then serves all their reads from one
 * thread that runs io. A session has one read pending at a time: its handler hands the text to
 * onMessage and starts the next read. onMessage counts and stamps arrivals under mutex, while
 * callers sleep on changed in waitForSync and arrivals. A round is expect, then whatever triggers
 * the event, then arrivals.
 */
#include "bench/serve/LiveClients.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace beast = boost::beast;

// Held by sessions and also by the pending read's handler, so it outlives a read that is still to
// complete.
struct LiveClients::Session
{
    Session(boost::asio::io_context& io, std::size_t clientIndex)
        : socket(boost::asio::make_strand(io)), index(clientIndex)
    {
    }

    beast::websocket::stream<beast::tcp_stream> socket;
    beast::flat_buffer buffer;
    const std::size_t index;
    bool synced = false; // on the session's strand
};

LiveClients::LiveClients(uint16_t port, int count)
    : work(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io.get_executor()))
{
    arrived.resize(static_cast<std::size_t>(count));
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address_v4("127.0.0.1"), port);
    for (int index = 0; index < count; ++index)
    {
        auto session = std::make_shared<Session>(io, static_cast<std::size_t>(index));
        beast::error_code error;
        beast::get_lowest_layer(session->socket).expires_after(std::chrono::seconds(10));
        // Each client from an address of its own, as the devices of a crew are: the server bounds the
        // connections of one address.
        auto& socket = beast::get_lowest_layer(session->socket).socket();
        socket.open(boost::asio::ip::tcp::v4(), error);
        const auto source = static_cast<unsigned>(index);
        if (!error)
            socket.bind({boost::asio::ip::make_address_v4("127.0." + std::to_string(8 + source / 250) + "." +
                                                          std::to_string(1 + source % 250)),
                         0},
                        error);
        if (!error)
            beast::get_lowest_layer(session->socket).connect(server, error);
        if (!error)
            session->socket.handshake("127.0.0.1:" + std::to_string(port), "/api/ws", error);
        if (error)
            throw std::runtime_error("live client " + std::to_string(index + 1) +
                                     " could not connect: " + error.message());
        // Otherwise the deadline set for connecting would still hold for the async reads, and a
        // quiet client would be cut off.
        beast::get_lowest_layer(session->socket).expires_never();
        sessions.push_back(session);
    }
    // Set before the thread starts, so it needs no lock; failed reads count it down later.
    openCount = sessions.size();
    // The work guard keeps run from returning before the first read is posted.
    thread = std::thread([this] { io.run(); });

    for (const auto& session : sessions)
        boost::asio::post(session->socket.get_executor(), [this, session] { read(session); });
}

LiveClients::~LiveClients()
{
    close();
}

void LiveClients::read(const std::shared_ptr<Session>& session)
{
    session->socket.async_read(session->buffer,
                               [this, session](beast::error_code error, std::size_t)
                               {
                                   // An error ends this client: no further read is started, and
                                   // arrivals stops waiting once the last client is gone.
                                   if (error)
                                   {
                                       std::lock_guard<std::mutex> lock(mutex);
                                       --openCount;
                                       changed.notify_all();
                                       return;
                                   }
                                   onMessage(*session, beast::buffers_to_string(session->buffer.data()));
                                   // async_read appends to the buffer, so without this the next
                                   // text would begin with the old message.
                                   session->buffer.consume(session->buffer.size());
                                   read(session);
                               });
}

void LiveClients::onMessage(Session& session, const std::string& text)
{
    // Taken before the lock, so a wait for the mutex does not count as travel time.
    const auto now = Clock::now();
    const bool isSync = text.find("\"event\":\"sync\"") != std::string::npos;
    std::lock_guard<std::mutex> lock(mutex);
    ++messageCount;
    if (isSync)
    {
        ++syncCount;
        if (!session.synced)
        {
            session.synced = true;
            ++clientsSynced;
            changed.notify_all();
        }
        return;
    }
    // Nothing is awaited, or this client already has its stamp: the first match stands.
    if (awaitedMac.empty() || arrived[session.index])
        return;
    const auto code = text.find(awaitedCode);
    if (code == std::string::npos || text.find("\"event\":\"state\"") == std::string::npos ||
        text.find(awaitedMac) == std::string::npos)
        return;
    // The code must end there: 1 is not 12.
    const char next = code + awaitedCode.size() < text.size() ? text[code + awaitedCode.size()] : '\0';
    if (next == ',' || next == '}')
    {
        arrived[session.index] = now;
        ++arrivedCount;
        if (arrivedCount == arrived.size())
            changed.notify_all();
    }
}

bool LiveClients::waitForSync(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Counts clients, not sync messages, so a second sync to one client cannot stand in for
    // another's first.
    return changed.wait_for(lock, timeout, [&] { return clientsSynced == sessions.size(); });
}

// Call it before triggering the event: an event that arrives earlier is not matched, and the
// stamps of the round before are wiped here.
void LiveClients::expect(const std::string& mac, int attenuationCode)
{
    std::lock_guard<std::mutex> lock(mutex);
    awaitedMac = "\"mac\":\"" + mac + "\"";
    awaitedCode = "\"attenuationCode\":" + std::to_string(attenuationCode);
    std::fill(arrived.begin(), arrived.end(), std::nullopt);
    arrivedCount = 0;
}

std::vector<LiveClients::Clock::time_point> LiveClients::arrivals(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, timeout, [&] { return arrivedCount == arrived.size() || openCount == 0; });
    std::vector<Clock::time_point> times;
    for (const auto& when : arrived)
        if (when)
            times.push_back(*when);
    // Ends the round: onMessage ignores later events until the next expect.
    awaitedMac.clear();
    return times;
}

std::size_t LiveClients::open() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return openCount;
}

uint64_t LiveClients::messages() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return messageCount;
}

uint64_t LiveClients::syncs() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return syncCount;
}

void LiveClients::close()
{
    // A second call, such as the destructor's after an explicit close, finds the thread joined and
    // does nothing.
    if (!thread.joinable())
        return;
    for (const auto& session : sessions)
        boost::asio::post(session->socket.get_executor(),
                          [session]
                          {
                              beast::error_code ignored;
                              beast::get_lowest_layer(session->socket)
                                  .socket()
                                  .shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
                              beast::get_lowest_layer(session->socket).socket().close(ignored);
                          });
    // With the guard gone, run returns once the closed sockets have failed their pending reads,
    // and the join can finish.
    work.reset();
    thread.join();
}

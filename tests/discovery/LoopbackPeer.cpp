/*
 * Runs real listening sockets that play a fixed part towards the code under test. One peer binds
 * in its constructor, then accepts, reads and replies on its own thread, so tests see its progress
 * only through an atomic counter and a mutex-guarded byte list. The other runs no thread and never
 * accepts.
 */
#include "tests/discovery/LoopbackPeer.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace testpeer
{

using boost::asio::ip::tcp;

namespace
{
tcp::endpoint endpointOf(const std::string& ip, uint16_t port)
{
    return tcp::endpoint(boost::asio::ip::make_address(ip), port);
}

void listenOn(tcp::acceptor& acceptor, const tcp::endpoint& at, int backlog)
{
    acceptor.open(at.protocol());
    // Lets a later test bind the same address and port while old connections linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen(backlog);
}
} // namespace

ScriptedPeer::ScriptedPeer(const std::string& ip, uint16_t port, Script peerScript)
    : acceptor(io), script(std::move(peerScript))
{
    listenOn(acceptor, endpointOf(ip, port), boost::asio::socket_base::max_listen_connections);
    // Must be queued before the thread starts: run() returns at once when it has no work.
    acceptNext();
    thread = std::thread([this] { io.run(); });
}

ScriptedPeer::~ScriptedPeer()
{
    io.stop();
    // The handlers use the members, so the thread has to end before those are destroyed.
    thread.join();
}

std::vector<uint8_t> ScriptedPeer::received() const
{
    std::lock_guard<std::mutex> lock(receivedMutex);
    return receivedBytes;
}

void ScriptedPeer::acceptNext()
{
    auto connection = std::make_shared<tcp::socket>(io);
    acceptor.async_accept(*connection,
                          [this, connection](const boost::system::error_code& error)
                          {
                              if (error)
                                  return;
                              ++accepted;
                              serve(connection);
                              acceptNext();
                          });
}

void ScriptedPeer::serve(std::shared_ptr<tcp::socket> connection)
{
    auto incoming = std::make_shared<std::vector<uint8_t>>(script.expectBytes);
    auto respond = [this, connection, incoming](const boost::system::error_code& error, std::size_t count)
    {
        // With 4 bytes expected, a client that sends 3 and closes lands here: nothing is recorded
        // or answered.
        if (error)
            return;
        {
            std::lock_guard<std::mutex> lock(receivedMutex);
            receivedBytes.insert(receivedBytes.end(), incoming->begin(),
                                 incoming->begin() + static_cast<std::ptrdiff_t>(count));
        }
        boost::system::error_code ignored;
        // Blocks the peer's only thread, so other connections wait until the reply is written.
        boost::asio::write(*connection, boost::asio::buffer(script.reply), ignored);
        if (script.closeAfterReply)
            connection->close(ignored);
        else
            held.push_back(connection);
    };
    if (script.expectBytes == 0)
        respond({}, 0);
    else
        boost::asio::async_read(*connection, boost::asio::buffer(*incoming), respond);
}

SilentPeer::SilentPeer(const std::string& ip, uint16_t port) : acceptor(io), filler(io)
{
    const auto at = endpointOf(ip, port);
    listenOn(acceptor, at, 0);
    // Takes the single place that a backlog of 0 leaves on Linux.
    filler.connect(at);
}

} // namespace testpeer

#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Scripted TCP peers on loopback for the discovery tests.
namespace testpeer
{

// Accepts connections one after another; on each it reads `expectBytes` (if any), sends
// `reply`, then closes or holds the connection open until the peer is destroyed.
class ScriptedPeer
{
public:
    struct Script
    {
        std::size_t expectBytes = 0;
        std::vector<uint8_t> reply;
        bool closeAfterReply = false;
    };

    ScriptedPeer(const std::string& ip, uint16_t port, Script script);
    ~ScriptedPeer();

    int acceptedCount() const { return accepted.load(); }
    // Everything the clients sent, in arrival order.
    std::vector<uint8_t> received() const;

private:
    void acceptNext();
    void serve(std::shared_ptr<boost::asio::ip::tcp::socket> connection);

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    Script script;
    std::atomic<int> accepted{0};
    mutable std::mutex receivedMutex;
    std::vector<uint8_t> receivedBytes;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held;
    std::thread thread;
};

// A listener whose accept queue is full: the system drops further SYNs, so a connect to
// it stays pending like a connect to a silent host on a real network.
class SilentPeer
{
public:
    SilentPeer(const std::string& ip, uint16_t port);

private:
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::ip::tcp::socket filler;
};

} // namespace testpeer

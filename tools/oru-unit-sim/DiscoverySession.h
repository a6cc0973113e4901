/*
 * Plays one accepted connection as a chain of asynchronous steps with one request in hand at a
 * time, so a single set of header, body and reply buffers is enough. A shared_ptr must own the
 * session before start() is called, as the handlers keep it alive through shared_from_this().
 */
#pragma once

#include "protocol/PacketHeader.h"
#include "tools/oru-unit-sim/SimEvent.h"
#include "tools/oru-unit-sim/SimUnitContext.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// One client connection to a simulated unit's discovery service: reads requests one after the
// other (header, then body) and answers discovery and rename requests with the unit's record.
class DiscoverySession : public std::enable_shared_from_this<DiscoverySession>
{
public:
    DiscoverySession(boost::asio::ip::tcp::socket accepted, SimUnitContext& unitContext,
                     uint64_t connectionNumber);

    static constexpr const char* ServiceName = SimEvent::Discovery;
    // Sets no listener option; the signature matches ControlSession::prepareListener.
    static void prepareListener(boost::asio::ip::tcp::acceptor&, const SimUnitContext&) {}

    void start();
    bool isOpen() const { return open; }
    void closeNow(const char* why);

private:
    void readHeader();
    void onHeader(const boost::system::error_code& error, std::size_t bytesRead);
    void onBody(const boost::system::error_code& error, std::size_t bytesRead);
    void handleRequest();
    void reply();
    void onReplyWritten(const boost::system::error_code& error, std::size_t bytesWritten, bool shortReply,
                        bool hang);
    void onReadError(const boost::system::error_code& error);

    boost::asio::ip::tcp::socket socket;
    SimUnitContext& unit;
    const uint64_t connectionId;
    boost::asio::steady_timer replyDelay;
    std::array<uint8_t, HeaderSize> headerBytes{};
    PacketHeader header;
    std::vector<uint8_t> body;
    // Kept in the session because the asynchronous write reads it after reply() has returned, and
    // onReplyWritten() logs it.
    std::vector<uint8_t> replyBytes;
    bool open = true;
};

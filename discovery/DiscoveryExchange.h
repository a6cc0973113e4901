#pragma once

#include "protocol/UnitRecord.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// One asynchronous request to a unit's discovery service: connect, send the request and, when a
// reply is expected, read the unit's 123-byte record. One deadline covers the whole exchange, so a
// silent address costs exactly the time-out. Handlers run on the exchange's own strand.
class DiscoveryExchange : public std::enable_shared_from_this<DiscoveryExchange>
{
public:
    // error is empty on success; record is set when a reply was expected and 123 bytes arrived.
    using Completion =
        std::function<void(const boost::system::error_code& error, std::optional<UnitRecord> record)>;

    enum class Reply
    {
        Record, // discovery and rename requests
        None    // identify: done once the request is written
    };

    static std::shared_ptr<DiscoveryExchange> start(boost::asio::io_context& io,
                                                    const boost::asio::ip::tcp::endpoint& unit,
                                                    std::vector<uint8_t> request, Reply reply,
                                                    std::chrono::milliseconds timeout, Completion onDone);

    // Ends the exchange early; the completion runs with operation_aborted.
    void cancel();

    DiscoveryExchange(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& unitEndpoint,
                      std::vector<uint8_t> requestBytes, Reply expectedReply, Completion completion);

private:
    void begin(std::chrono::milliseconds timeout);
    void onConnected(const boost::system::error_code& error);
    void onWritten(const boost::system::error_code& error);
    void onReply(const boost::system::error_code& error, std::size_t bytesRead);
    void finish(boost::system::error_code error, std::optional<UnitRecord> record = std::nullopt);

    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer deadline;
    const boost::asio::ip::tcp::endpoint unit;
    const std::vector<uint8_t> request;
    const Reply reply;
    Completion onDone;
    std::array<uint8_t, UnitRecordSize> replyBytes{};
    bool finished = false;
};

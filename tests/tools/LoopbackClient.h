#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// A plain client for talking to simulated units in tests: every call blocks for at most its
// time-out and reports what happened instead of hanging the test.
class LoopbackClient
{
public:
    using Ms = std::chrono::milliseconds;

    boost::system::error_code connect(const std::string& address, uint16_t port, Ms timeout = Ms(2000));
    void write(const std::vector<uint8_t>& bytes);
    template <typename Bytes> void write(const Bytes& bytes)
    {
        write(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }

    // Up to `count` bytes: fewer when the connection ends or the time-out passes (see lastError).
    std::vector<uint8_t> read(std::size_t count, Ms timeout = Ms(2000));
    // Reads and discards until the connection ends: eof, connection_reset, or timed_out.
    boost::system::error_code waitForEnd(Ms timeout = Ms(2000));
    boost::system::error_code lastError() const { return error; }

    boost::asio::ip::tcp::socket& socket() { return sock; }

private:
    // Runs the pending operation until done or the time-out passes; then cancels it.
    bool runFor(Ms timeout, const bool& done);

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock{io};
    boost::system::error_code error;
};

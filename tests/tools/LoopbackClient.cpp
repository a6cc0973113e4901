/*
 * Turns asynchronous socket operations into blocking calls with a time limit. Connecting and
 * reading each start one operation, whose handler stores its result in the caller's locals and in
 * the shared error, then let runFor drive the io_context. Writing blocks directly and leaves its
 * outcome in the same error, so each call replaces the previous result.
 */
#include "LoopbackClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

bool LoopbackClient::runFor(Ms timeout, const bool& done)
{
    // A context that ran out of work stays stopped, and would run nothing more without a restart.
    io.restart();
    io.run_for(timeout);
    if (done)
        return true;
    boost::system::error_code ignored;
    sock.cancel(ignored);
    io.restart();
    // The handler refers to the caller's locals, so it must run before they go out of scope. It
    // also sets done, hence the fixed false below.
    io.run(); // the cancelled operation completes
    return false;
}

boost::system::error_code LoopbackClient::connect(const std::string& address, uint16_t port, Ms timeout)
{
    bool done = false;
    sock.async_connect({boost::asio::ip::make_address(address), port},
                       [&](const boost::system::error_code& e)
                       {
                           error = e;
                           done = true;
                       });
    if (!runFor(timeout, done))
        error = boost::asio::error::timed_out;
    return error;
}

void LoopbackClient::write(const std::vector<uint8_t>& bytes)
{
    boost::asio::write(sock, boost::asio::buffer(bytes), error);
}

std::vector<uint8_t> LoopbackClient::read(std::size_t count, Ms timeout)
{
    std::vector<uint8_t> bytes(count);
    std::size_t got = 0;
    bool done = false;
    boost::asio::async_read(sock, boost::asio::buffer(bytes),
                            [&](const boost::system::error_code& e, std::size_t n)
                            {
                                error = e;
                                got = n;
                                done = true;
                            });
    if (!runFor(timeout, done))
        error = boost::asio::error::timed_out;
    // On a time-out the cancelled read still reports its partial count, so 3 bytes of 10 come back
    // as 3.
    bytes.resize(got);
    return bytes;
}

boost::system::error_code LoopbackClient::waitForEnd(Ms timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        read(4096, std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()));
        if (error && error != boost::asio::error::timed_out)
            return error;
    }
    return boost::asio::error::timed_out;
}

#include "discovery/DiscoveryExchange.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

using boost::asio::ip::tcp;

std::shared_ptr<DiscoveryExchange>
DiscoveryExchange::start(boost::asio::io_context& io, const tcp::endpoint& unit, std::vector<uint8_t> request,
                         Reply reply, std::chrono::milliseconds timeout, Completion onDone)
{
    // The shared_ptr must exist before begin() runs, because begin() calls shared_from_this().
    auto exchange =
        std::make_shared<DiscoveryExchange>(io, unit, std::move(request), reply, std::move(onDone));
    boost::asio::dispatch(exchange->strand, [exchange, timeout] { exchange->begin(timeout); });
    return exchange;
}

DiscoveryExchange::DiscoveryExchange(boost::asio::io_context& io, const tcp::endpoint& unitEndpoint,
                                     std::vector<uint8_t> requestBytes, Reply expectedReply,
                                     Completion completion)
    : strand(boost::asio::make_strand(io)), socket(strand), deadline(strand), unit(unitEndpoint),
      request(std::move(requestBytes)), reply(expectedReply), onDone(std::move(completion))
{
}

void DiscoveryExchange::cancel()
{
    boost::asio::dispatch(strand, [self = shared_from_this()]
                          { self->finish(boost::asio::error::operation_aborted); });
}

void DiscoveryExchange::begin(std::chrono::milliseconds timeout)
{
    if (finished)
        return;
    deadline.expires_after(timeout);
    deadline.async_wait(
        boost::asio::bind_executor(strand,
                                   [self = shared_from_this()](const boost::system::error_code& error)
                                   {
                                       // finish() cancels the timer, which completes this wait
                                       // with an error. An expiry that was already queued still
                                       // arrives without one, hence the second test.
                                       if (error || self->finished)
                                           return;
                                       self->finish(boost::asio::error::timed_out);
                                   }));
    socket.async_connect(unit, boost::asio::bind_executor(
                                   strand, [self = shared_from_this()](const boost::system::error_code& error)
                                   { self->onConnected(error); }));
}

void DiscoveryExchange::onConnected(const boost::system::error_code& error)
{
    if (finished)
        return;
    if (error)
        return finish(error);
    boost::asio::async_write(
        socket, boost::asio::buffer(request),
        boost::asio::bind_executor(
            strand, [self = shared_from_this()](const boost::system::error_code& writeError, std::size_t)
            { self->onWritten(writeError); }));
}

void DiscoveryExchange::onWritten(const boost::system::error_code& error)
{
    if (finished)
        return;
    if (error || reply == Reply::None)
        return finish(error);
    boost::asio::async_read(socket, boost::asio::buffer(replyBytes),
                            boost::asio::bind_executor(
                                strand, [self = shared_from_this()](
                                            const boost::system::error_code& readError, std::size_t bytesRead)
                                { self->onReply(readError, bytesRead); }));
}

void DiscoveryExchange::onReply(const boost::system::error_code& error, std::size_t bytesRead)
{
    if (finished)
        return;
    // async_read completes when the buffer is full or on an error, so a unit that closes after 60
    // of the 123 bytes ends in eof and no partial record is parsed.
    if (error || bytesRead != replyBytes.size())
        return finish(error ? error : boost::asio::error::eof);
    finish({}, UnitRecord::fromBytes(replyBytes.data()));
}

void DiscoveryExchange::finish(boost::system::error_code error, std::optional<UnitRecord> record)
{
    if (finished)
        return;
    finished = true;
    deadline.cancel();
    boost::system::error_code ignored;
    socket.close(ignored); // pending operations complete as aborted and find the exchange finished
    // Moved out first, so the completion runs at most once and its captures are released when this
    // call returns.
    auto done = std::move(onDone);
    onDone = nullptr;
    if (done)
        done(error, std::move(record));
}

#include "comms/BoostSocketTCP.h"

#include "comms/GenericCommsBaseError.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace aComms
{

namespace
{
const char* const notConnectedText = "not Connected";
// How long a timed-out transfer waits for the io thread to end it once cancelled.
constexpr std::chrono::seconds cancelGrace{1};

std::chrono::steady_clock::time_point deadlineAfter(int64_t timeoutMs)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Fulfils a promise that may already be satisfied or abandoned; either is harmless here.
void settle(std::promise<bool>& promise, bool outcome)
{
    try
    {
        promise.set_value(outcome);
    }
    catch (const std::future_error&)
    {
    }
}

[[noreturn]] void raiseTransferError(const boost::system::error_code& error)
{
    if (error == boost::asio::error::eof)
        throw GenericCommsBaseError(SocketClosedError);
    throw boost::system::system_error(error);
}

int32_t checkedCount(const boost::system::error_code& error, std::size_t count, int32_t length)
{
    if (error)
        raiseTransferError(error);
    if (count < static_cast<std::size_t>(length))
        throw GenericCommsBaseError(WrongSizedData);
    return length;
}
} // namespace

// Outcome of one timed transfer. The io thread moves bytes only through this staging
// buffer, so a caller's buffer is never touched once its call has returned or raised.
struct BoostSocketTCP::TransferSlot : std::enable_shared_from_this<TransferSlot>
{
    explicit TransferSlot(std::size_t length) : bytes(length) {}
    TransferSlot(const uint8_t* source, std::size_t length) : bytes(source, source + length) {}

    // The handler keeps the slot (and so the staging buffer) and the socket alive until Asio is done
    // with them: a transfer of several steps starts its next step on the socket from the io thread.
    auto completion(std::shared_ptr<boost::asio::ip::tcp::socket> socket)
    {
        return [self = shared_from_this(), socket = std::move(socket)](const boost::system::error_code& error,
                                                                       std::size_t count) {
            self->result.set_value({error, count});
        };
    }

    std::vector<uint8_t> bytes;
    std::promise<std::pair<boost::system::error_code, std::size_t>> result;
};

BoostSocketTCP::BoostSocketTCP(boost::asio::io_context& context, std::string transportTag)
    : ioContext(context), socket(std::make_shared<boost::asio::ip::tcp::socket>(ioContext))
{
    tag = std::move(transportTag);
}

BoostSocketTCP::~BoostSocketTCP()
{
    BoostSocketTCP::disconnect();
}

bool BoostSocketTCP::connect(int newPort, std::string newAddress)
{
    std::lock_guard<std::recursive_mutex> lock(connectionMutex);
    const uint64_t attempt = ++attemptId;
    try
    {
        attachPromise = std::promise<bool>();
        attachFuture = attachPromise.get_future();

        address = newAddress.empty() ? tag : std::move(newAddress);
        port = static_cast<uint16_t>(newPort & 0xFFFF);

        endpoint.reset();
        if (address.empty())
        {
            endpoint =
                std::make_shared<boost::asio::ip::tcp::endpoint>(boost::asio::ip::address_v4::any(), port);
        }
        else
        {
            boost::system::error_code parseError;
            const auto peer = boost::asio::ip::make_address(address, parseError);
            if (parseError)
            {
                settle(attachPromise, false);
                return false;
            }
            endpoint = std::make_shared<boost::asio::ip::tcp::endpoint>(peer, port);
        }

        std::weak_ptr<BoostSocketTCP> weakSelf = shared_from_this();

        // An earlier attempt that failed or is still pending leaves the socket open but
        // unconnected, and the system refuses a second connect on it; start clean.
        if (socket->is_open() && !attached)
            disconnectSocket();
        if (!socket->is_open())
            socket->open(endpoint->protocol());

        socket->async_connect(*endpoint,
                              [weakSelf, attempt](const boost::system::error_code& error)
                              {
                                  if (auto self = weakSelf.lock())
                                      self->onConnect(error, attempt);
                              });
    }
    catch (const std::exception&)
    {
        settle(attachPromise, false);
    }
    return false;
}

void BoostSocketTCP::onConnect(const boost::system::error_code& error, uint64_t attempt)
{
    // The whole completion runs under the lock so that a concurrent connect cannot swap
    // the promise while this attempt settles it.
    std::lock_guard<std::recursive_mutex> lock(connectionMutex);
    if (attempt != attemptId)
        return;

    bool outcome = false;
    if (!error)
    {
        if (socket->is_open())
        {
            try
            {
                socket->non_blocking(false);
                socket->set_option(boost::asio::ip::tcp::no_delay(true));
                localAddress = socket->local_endpoint().address().to_string();
                address = socket->remote_endpoint().address().to_string();
                outcome = true;
            }
            catch (const std::exception&)
            {
                outcome = false;
            }
        }
        else
        {
            localAddress = notConnectedText;
        }
        // Published only once the socket is set up: a caller that sees the flag goes
        // straight to its transfers, which must not overlap this configuration.
        attached = outcome;
    }
    settle(attachPromise, outcome);
}

bool BoostSocketTCP::waitForAttach(uint32_t timeoutMs)
{
    if (attached)
        return true;
    if (!attachFuture.valid())
        return false;
    if (attachFuture.wait_until(deadlineAfter(timeoutMs)) != std::future_status::ready)
        return false;
    try
    {
        return attachFuture.get();
    }
    catch (const std::exception&)
    {
        return false;
    }
}

void BoostSocketTCP::disconnect()
{
    std::lock_guard<std::recursive_mutex> lock(connectionMutex);
    try
    {
        disconnectSocket();
    }
    catch (const std::exception&)
    {
        return;
    }
    attached = false;
    localAddress = notConnectedText;
}

void BoostSocketTCP::disconnectSocket()
{
    if (!socket->is_open())
        throw GenericCommsBaseError(SocketNotOpen);
    socket->cancel();
    socket->close();
}

template <typename Transfer>
int32_t BoostSocketTCP::guardedTransfer(std::recursive_mutex& mutex, int32_t length, Transfer&& transfer)
{
    if (length == 0)
        return 0;
    try
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (!socket->is_open())
            throw GenericCommsBaseError(SocketNotOpen);
        return transfer();
    }
    catch (...)
    {
        // The lock is already released here, so disconnect never holds two of our mutexes.
        disconnect();
        throw;
    }
}

int32_t BoostSocketTCP::read(uint8_t* buffer, int32_t length)
{
    return guardedTransfer(readMutex, length,
                           [&]
                           {
                               boost::system::error_code error;
                               const std::size_t count = boost::asio::read(
                                   *socket, boost::asio::buffer(buffer, static_cast<std::size_t>(length)),
                                   error);
                               return checkedCount(error, count, length);
                           });
}

int32_t BoostSocketTCP::write(const uint8_t* buffer, int32_t length)
{
    return guardedTransfer(writeMutex, length,
                           [&]
                           {
                               boost::system::error_code error;
                               const std::size_t count = boost::asio::write(
                                   *socket, boost::asio::buffer(buffer, static_cast<std::size_t>(length)),
                                   error);
                               return checkedCount(error, count, length);
                           });
}

int32_t BoostSocketTCP::read(uint8_t* buffer, int32_t length, int32_t timeoutMs)
{
    return guardedTransfer(readMutex, length,
                           [&]
                           {
                               auto slot = std::make_shared<TransferSlot>(static_cast<std::size_t>(length));
                               boost::asio::async_read(*socket, boost::asio::buffer(slot->bytes),
                                                       slot->completion(socket));
                               const auto count = awaitTransfer(*slot, timeoutMs, ReadTimeout);
                               std::copy_n(slot->bytes.begin(), count, buffer);
                               return count;
                           });
}

int32_t BoostSocketTCP::write(const uint8_t* buffer, int32_t length, int32_t timeoutMs)
{
    return guardedTransfer(
        writeMutex, length,
        [&]
        {
            auto slot = std::make_shared<TransferSlot>(buffer, static_cast<std::size_t>(length));
            boost::asio::async_write(*socket, boost::asio::buffer(slot->bytes), slot->completion(socket));
            return awaitTransfer(*slot, timeoutMs, WriteTimeout);
        });
}

int32_t BoostSocketTCP::awaitTransfer(TransferSlot& slot, int32_t timeoutMs,
                                      GenericCommsErrorCode timeoutCode)
{
    auto outcome = slot.result.get_future();
    if (outcome.wait_until(deadlineAfter(timeoutMs)) != std::future_status::ready)
    {
        // Cancelled on the io thread, between the transfer's steps, and awaited: the caller closes the
        // socket next, which must not overlap a step that the io thread is starting on it.
        boost::system::error_code cancelError;
        if (ioContext.get_executor().running_in_this_thread())
        {
            socket->cancel(cancelError);
        }
        else
        {
            auto cancelled = std::make_shared<std::promise<boost::system::error_code>>();
            auto cancelOutcome = cancelled->get_future();
            boost::asio::post(ioContext,
                              [socket = socket, cancelled]
                              {
                                  boost::system::error_code error;
                                  socket->cancel(error);
                                  cancelled->set_value(error);
                              });
            const auto graceEnd = std::chrono::steady_clock::now() + cancelGrace;
            if (cancelOutcome.wait_until(graceEnd) == std::future_status::ready &&
                outcome.wait_until(graceEnd) == std::future_status::ready)
                cancelError = cancelOutcome.get();
            else
                socket->cancel(cancelError); // the io thread is not running: nothing else touches the socket
        }
        if (cancelError)
            throw boost::system::system_error(cancelError);
        throw GenericCommsBaseError(timeoutCode);
    }
    const auto [error, count] = outcome.get();
    if (error)
        raiseTransferError(error);
    return static_cast<int32_t>(count);
}

} // namespace aComms

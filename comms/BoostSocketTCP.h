#pragma once

#include "comms/GenericCommsBaseError.h"
#include "comms/GenericCommsUnbuffered.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace aComms
{

// Client TCP transport. Work runs asynchronously on an io_context that the owner runs
// on another thread; the blocking calls wait on one-shot futures with a deadline.
// Always create it with std::make_shared: connect completions hold a weak reference.
class BoostSocketTCP : public GenericCommsUnbuffered, public std::enable_shared_from_this<BoostSocketTCP>
{
public:
    BoostSocketTCP(boost::asio::io_context& ioContext, std::string tag);
    ~BoostSocketTCP() override;

    // Never raises; the attempt's outcome comes from waitForAttach. An empty address
    // falls back to the tag; host names are not resolved.
    bool connect(int port, std::string address) override;
    void disconnect() override;
    int32_t read(uint8_t* buffer, int32_t length) override;
    int32_t write(const uint8_t* buffer, int32_t length) override;
    virtual int32_t read(uint8_t* buffer, int32_t length, int32_t timeoutMs);
    virtual int32_t write(const uint8_t* buffer, int32_t length, int32_t timeoutMs);

    // True when attached as a result of the current attempt. A timed-out wait leaves
    // the attempt running; a second wait on the same attempt returns false.
    bool waitForAttach(uint32_t timeoutMs);
    bool isConnected() const { return attached.load(); }

private:
    struct TransferSlot;

    void onConnect(const boost::system::error_code& error, uint64_t attempt);
    void disconnectSocket();
    void failAttempt();
    // Empty transfers, the lock, the open check and the common failure step of all four transfers.
    template <typename Transfer>
    int32_t guardedTransfer(std::recursive_mutex& mutex, int32_t length, Transfer&& transfer);
    int32_t awaitTransfer(TransferSlot& slot, int32_t timeoutMs, GenericCommsErrorCode timeoutCode);

    boost::asio::io_context& ioContext;
    std::shared_ptr<boost::asio::ip::tcp::socket> socket;
    std::shared_ptr<boost::asio::ip::tcp::endpoint> endpoint;
    std::string localAddress = "not Connected";
    std::atomic<uint64_t> attemptId{0};
    std::promise<bool> attachPromise;
    std::future<bool> attachFuture;
};

} // namespace aComms

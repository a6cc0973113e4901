#pragma once

#include "link/ControlLinkRules.h"
#include "link/IDataQueueInterface.h"
#include "link/LinkStats.h"
#include "link/LinkTimings.h"
#include "link/StrandTimer.h"
#include "link/TransmitPacing.h"
#include "link/TransmitQueue.h"
#include "protocol/MacAddress.h"
#include "protocol/OruPacketTxItem.h"
#include "protocol/RawRxPacket.h"
#include "protocol/VornDeviceTypes.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// (device type, unit id, connected): false on every refused or timed-out connect and when a
// connected link breaks, true when the first heartbeat of a connection is answered.
using ConnectionStateCallback = std::function<void(VornDeviceTypes, const std::string&, bool)>;
// (device type, unit id, packet bytes with header) for every delivered packet.
using PacketReceivedCallback =
    std::function<void(VornDeviceTypes, const std::string&, const std::vector<uint8_t>&)>;
// (device type, unit id, error code, text): why a connection ended, or an ignored heartbeat reply
// (no error code). The link itself does nothing else with these texts.
using LinkDiagnosticCallback = std::function<void(VornDeviceTypes, const std::string&,
                                                  const boost::system::error_code&, const std::string&)>;

// The control link to one unit: a TCP connection to its control service that reconnects by
// itself, a heartbeat that decides when the unit counts as connected, a receive path that cuts
// the stream into packets and a transmit path that sends queued commands in batches (of sets in a
// row only the newest). It owns no thread: every handler runs on the injected io_context, serialised by
// the link's strand. Its connect cycle, receive path and heartbeat are in CommunicationThread.cpp, its
// transmit path in CommunicationThreadTransmit.cpp, and the one error path that every failure takes in
// CommunicationThreadErrorPath.cpp.
class CommunicationThread : public std::enable_shared_from_this<CommunicationThread>
{
public:
    using RawRxPacket = ::RawRxPacket;

    static constexpr uint64_t TxQueueCapacity = 32768;
    static constexpr uint64_t RxQueueCapacity = 512;
    static constexpr const char* TxQueueName = "CommunicationThreadPacketTxQueue";
    static constexpr const char* RxQueueName = "CommunicationThreadRawRxQueue";

    CommunicationThread(boost::asio::io_context& ioContext, std::string unitId, std::string macText,
                        std::string ipText, uint16_t port, VornDeviceTypes deviceType,
                        const LinkTimings& timings = LinkTimings());

    CommunicationThread(const CommunicationThread&) = delete;
    CommunicationThread& operator=(const CommunicationThread&) = delete;

    void setConnectionStateCallback(ConnectionStateCallback callback);
    void setPacketReceivedCallback(PacketReceivedCallback callback);
    void setDiagnosticCallback(LinkDiagnosticCallback callback);

    // Marks the link running and starts connecting on its strand. Call once.
    void start();
    // Stops the link for good; waits for the strand to close the connection, at most stopTimeout.
    // Returns at once when the link is not running. Safe to call more than once.
    void stop();
    // The same without waiting: the strand closes the connection soon after. For an io thread, which
    // must not block.
    void stopWithoutWaiting();

    // Commands to send; any thread may push. A push wakes the transmit path unless it ticks each slot.
    // What waits here when a connection closes is dropped with it, and so is what was pushed while
    // no connection was up: nothing meant for one connection goes out on the next.
    IDataQueueInterface<OruPacketTxItem>& transmitQueue() { return txQueue.items(); }
    // Queues the item only while `connection` is the connected one (false otherwise, or when the queue
    // is full). With `now`, the batch goes out at once instead of waiting for its slot: for a set
    // computed from the report that just arrived, so it reaches the unit while that report still holds.
    bool transmitOn(uint64_t connection, const OruPacketTxItem& item, bool now);
    // The number of the connection that is connected, or that was until it dropped (0: none yet).
    // Numbers are unique among every link of the process. Stable inside the link's own callbacks.
    uint64_t connectionNumber() const { return txQueue.latestConnection(); }
    // Delivered packets; any thread may pop.
    IDataQueueInterface<RawRxPacket>& receiveQueue() { return *rxQueue; }

    bool isRunning() const { return running; }
    bool isConnected() const { return connected; }
    bool isLinkActive() const { return linkActive; }
    // Its heartbeats' answers and round trips; any thread.
    LinkStats stats() const { return heartbeatStats.snapshot(); }
    const MacBytes& getMacBytes() const { return macBytes; }

private:
    struct WriteEntry
    {
        // Shared with the pending write's handler, so the bytes outlive a close that drops the entry.
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        bool isHeartbeat = false;
    };

    // Connect and receive path (CommunicationThread.cpp).
    void run();
    void handleConnect(const boost::system::error_code& error);
    // After a failed attempt: the next one after the fast delay for the first few, the slow one after.
    void scheduleReconnect();
    void startReadHeader();
    void startReadBody(const boost::system::error_code& error, std::size_t bytesRead);
    void handleBody(const boost::system::error_code& error, std::size_t bytesRead);
    void deliverPacket(const uint8_t* bytes, std::size_t length);
    // The first answered heartbeat of a connection: it gets its number, and nothing queued before it leaves.
    void beginConnection();
    std::future<void> requestStop();
    void notifyConnectionState(bool isConnected);

    // The error path (CommunicationThreadErrorPath.cpp): any thread, any step.
    void handleError(const boost::system::error_code& error, const std::string& reason);
    void closeConnection();

    // Transmit path (CommunicationThreadTransmit.cpp).
    // Any thread, after a push: has the strand look at the queue, one wake-up per burst of pushes.
    void transmitQueued();
    // On the strand: sends what is queued now, whatever the slot.
    void transmitNow();
    // Sends a batch now, or arms the packet task for the moment the last batch allows.
    void scheduleTransmit();
    void postRecurringPacketTask();
    void startWrite();
    void handleWrite(const boost::system::error_code& error, std::size_t bytesWritten);

    // Heartbeat (CommunicationThread.cpp).
    void sendHeartbeat();
    void startStopHeartbeatTimer(bool start);
    void armHeartbeatTimer(LinkTimings::Duration delay);
    // The connection's first heartbeat: within the interval, at this link's own point of the spread.
    LinkTimings::Duration firstHeartbeatDelay() const;
    void checkHeartbeatReply();

    // A completion on the strand, dropped when its connection has been closed since it was started.
    template <typename Step> auto connectionHandler(Step step)
    {
        return boost::asio::bind_executor(
            strand,
            [self = shared_from_this(), serial = connectionSerial,
             step = std::move(step)](const boost::system::error_code& error, const auto& result)
            {
                if (serial == self->connectionSerial)
                    step(*self, error, result);
            });
    }

    // When the timer expires, the socket's pending operations fail as aborted.
    void armSocketTimeout(StrandTimer& timer, LinkTimings::Duration limit);
    void cancelSocketOperations();
    // What the socket takes or gives now, without waiting (0 when it would block or fails).
    std::size_t readWithoutWaiting(uint8_t* into, std::size_t wanted);
    std::size_t writeWithoutWaiting(const std::vector<uint8_t>& bytes);
    void reportDiagnostic(const boost::system::error_code& error, const std::string& text);
    LinkView ruleView() const;

    boost::asio::io_context& ioContext;
    boost::asio::ip::tcp::socket socket;
    const std::string unitId;
    const std::string macText;
    const std::string ipText;
    const uint16_t port;
    const VornDeviceTypes deviceType;
    const MacBytes macBytes;
    const LinkTimings timings;
    // Where in the spread window this link's first heartbeats fall, 0 to 1.
    const double heartbeatPhase;

    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> linkActive{false};
    std::atomic<bool> connected{false};
    // A wake-up of the transmit path is posted and has not looked at the queue yet.
    std::atomic<bool> transmitWakePending{false};
    TransmitPacing pacing; // on the strand, but for whether it ticks

    // Everything below is touched only on the strand.
    std::deque<WriteEntry> writeQueue;
    WriteEntry activeWrite;
    bool writeInProgress = false;

    std::vector<uint8_t> rxBuffer;
    std::size_t expectedBodyLength = 0;

    // Numbers the connections; completions of an earlier connection are stale and end quietly.
    uint64_t connectionSerial = 0;

    int32_t reconnectAttempts = 0;
    const int32_t fastReconnectLimit;
    int32_t heartbeatRetries = 0;

    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    StrandTimer writeTimer;
    StrandTimer connectTimer;
    StrandTimer reconnectTimer;
    StrandTimer packetTaskTimer;
    StrandTimer bodyTimer;
    StrandTimer heartbeatTimer;
    StrandTimer heartbeatReplyTimer;

    // The commands and the connection they are for, with the builder of their packets.
    TransmitQueue txQueue;
    std::unique_ptr<IDataQueueInterface<RawRxPacket>> rxQueue;

    LinkStatsRecorder heartbeatStats;

    std::mutex callbackMutex;
    ConnectionStateCallback connectionStateCallback;
    PacketReceivedCallback packetReceivedCallback;
    LinkDiagnosticCallback diagnosticCallback;
};

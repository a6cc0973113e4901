#include "link/CommunicationThread.h"

#include "link/DataQueueStd.h"
#include "link/MacTextParser.h"
#include "protocol/HeartbeatRequest.h"
#include "protocol/MessageCatalogue.h"
#include "protocol/PacketHeader.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace
{
// Twice the largest packet: the header and the longest announced body fit side by side.
constexpr std::size_t RxBufferSize = 2 * MaxPacketSize;
// The count of failed connects stops here (a week in seconds), far from overflowing.
constexpr int32_t MaxCountedReconnectAttempts = 604800;
// Steady traffic: batches in a row (a change and its status request make only two), each within
// this many slots of the one before. This many empty slots in a row end it.
constexpr int steadyTrafficBatches = 3;
constexpr int steadyTrafficSlots = 3;
constexpr int quietSlotsBeforeSleep = 3;

namespace Reason
{
constexpr const char* RunException = "Exception in run()";
constexpr const char* ConnectHandlerException = "Exception in async_connect handler";
constexpr const char* StartReadBodyException = "Exception in startReadBody";
constexpr const char* BodyHandlerException = "Exception in async_read handler for body";
constexpr const char* PacketTaskException =
    "Exception in postRecurringPacketTask. Cannot send packets anymore.";
constexpr const char* StartWriteException = "Exception in startWrite()";
constexpr const char* NoActiveWrite = "Write completed with no active write packet.";
constexpr const char* WriteClosedOrReset = "Connection closed or reset during write.";
constexpr const char* ShortWrite = "Unexpected async_write byte count.";
constexpr const char* HandleWriteException = "Exception in handleWrite";
constexpr const char* WriteHandlerException = "Exception in async_write handler";
constexpr const char* SendHeartbeatException = "Exception in sendHeartbeat";
constexpr const char* HeartbeatTimerException = "Exception in startStopHeartbeatTimer";
constexpr const char* MaxHeartbeatRetries = "Max retries reached in checkHeartbeatReply()";
} // namespace Reason

boost::system::error_code canceledCode()
{
    return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}

// Links made one after another get phases from the golden-ratio sequence: however many there are,
// their first heartbeats are spread evenly over the window instead of clustering.
double nextHeartbeatPhase()
{
    static std::atomic<uint32_t> linksMade{0};
    constexpr double GoldenRatioFraction = 0.6180339887498949;
    const double position = GoldenRatioFraction * static_cast<double>(linksMade.fetch_add(1) + 1);
    return position - std::floor(position);
}
} // namespace

CommunicationThread::CommunicationThread(boost::asio::io_context& ioContext, std::string unitId,
                                         std::string macText, std::string ipText, uint16_t port,
                                         VornDeviceTypes deviceType, const LinkTimings& timings)
    : ioContext(ioContext), socket(ioContext), unitId(std::move(unitId)), macText(std::move(macText)),
      ipText(std::move(ipText)), port(port), deviceType(deviceType), macBytes(parseMacText(this->macText)),
      timings(timings), heartbeatPhase(nextHeartbeatPhase()), rxBuffer(RxBufferSize, 0),
      fastReconnectLimit(timings.fastReconnectLimit), strand(boost::asio::make_strand(ioContext)),
      writeTimer(ioContext, strand), connectTimer(ioContext, strand), reconnectTimer(ioContext, strand),
      packetTaskTimer(ioContext, strand), bodyTimer(ioContext, strand), heartbeatTimer(ioContext, strand),
      heartbeatReplyTimer(ioContext, strand),
      txQueue(std::make_unique<WakingDataQueue<OruPacketTxItem>>(
          std::make_unique<DataQueueStd<OruPacketTxItem, TxQueueCapacity>>(TxQueueName),
          [this] { transmitQueued(); })),
      packetBuilder(deviceType),
      rxQueue(std::make_unique<DataQueueStd<RawRxPacket, RxQueueCapacity>>(RxQueueName))
{
}

void CommunicationThread::setConnectionStateCallback(ConnectionStateCallback callback)
{
    std::lock_guard<std::mutex> lock(callbackMutex);
    connectionStateCallback = std::move(callback);
}

void CommunicationThread::setPacketReceivedCallback(PacketReceivedCallback callback)
{
    std::lock_guard<std::mutex> lock(callbackMutex);
    packetReceivedCallback = std::move(callback);
}

void CommunicationThread::setDiagnosticCallback(LinkDiagnosticCallback callback)
{
    std::lock_guard<std::mutex> lock(callbackMutex);
    diagnosticCallback = std::move(callback);
}

void CommunicationThread::start()
{
    if (stopRequested || running.exchange(true))
        return;
    // The first connect starts on the strand too, so socket and timers only ever see one thread at a time.
    boost::asio::post(strand, [self = shared_from_this()] { self->run(); });
}

void CommunicationThread::stop()
{
    std::future<void> closed = requestStop();
    if (closed.valid())
        closed.wait_for(timings.stopTimeout);
}

void CommunicationThread::stopWithoutWaiting()
{
    requestStop();
}

std::future<void> CommunicationThread::requestStop()
{
    stopRequested = true;
    if (!running.exchange(false))
        return {};

    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> closedFuture = closed->get_future();
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), closed]
                          {
                              try
                              {
                                  self->closeConnection();
                              }
                              catch (...)
                              {
                              }
                              closed->set_value();
                          });
    return closedFuture;
}

void CommunicationThread::run()
{
    if (stopRequested)
        return;
    try
    {
        // Units are addressed by their dotted IPv4 text: no name lookup that could block the worker.
        boost::asio::ip::tcp::resolver resolver(ioContext);
        const auto endpoints = resolver.resolve(ipText, std::to_string(port),
                                                boost::asio::ip::resolver_base::numeric_host |
                                                    boost::asio::ip::resolver_base::numeric_service);

        connectTimer.cancel();
        reconnectTimer.cancel();

        boost::asio::async_connect(
            socket, endpoints,
            connectionHandler([](CommunicationThread& link, const boost::system::error_code& error,
                                 const boost::asio::ip::tcp::endpoint&) { link.handleConnect(error); }));
        // A unit that does not answer at all: give up on this attempt and let handleConnect retry.
        armSocketTimeout(connectTimer, timings.connectTimeout);
    }
    catch (const std::exception&)
    {
        handleError(canceledCode(), Reason::RunException);
    }
}

void CommunicationThread::handleConnect(const boost::system::error_code& error)
{
    // A stopped link neither reports nor retries.
    if (stopRequested)
        return;
    try
    {
        connectTimer.cancel();
        if (!error)
        {
            reconnectTimer.cancel();
            linkActive = true;
            connected = false;
            socket.set_option(boost::asio::ip::tcp::no_delay(true));
            socket.non_blocking(true); // for the reads and writes tried before waiting for the socket
            startReadHeader();
            armHeartbeatTimer(firstHeartbeatDelay());
            // Commands wait until the first heartbeat is answered; that answer starts the transmit path.
            return;
        }

        notifyConnectionState(false);
        linkActive = false;
        connected = false;
        scheduleReconnect();
    }
    catch (const std::exception&)
    {
        handleError(canceledCode(), Reason::ConnectHandlerException);
    }
}

void CommunicationThread::scheduleReconnect()
{
    const auto delay =
        reconnectAttempts < fastReconnectLimit ? timings.fastReconnectDelay : timings.slowReconnectDelay;
    reconnectTimer.armAfter(delay,
                            [self = shared_from_this()]
                            {
                                if (!self->stopRequested)
                                    self->run();
                            });
    if (reconnectAttempts < MaxCountedReconnectAttempts)
        ++reconnectAttempts;
}

void CommunicationThread::startReadHeader()
{
    boost::asio::async_read(
        socket, boost::asio::buffer(rxBuffer.data(), HeaderSize),
        connectionHandler([](CommunicationThread& link, const boost::system::error_code& error,
                             std::size_t bytes) { link.startReadBody(error, bytes); }));
}

void CommunicationThread::startReadBody(const boost::system::error_code& error, std::size_t bytesRead)
{
    if (!running || stopRequested)
        return;
    try
    {
        const LinkDecision decision =
            ControlLinkRules::onHeader(ruleView(), rxBuffer.data(), bytesRead, error, socket.is_open());
        switch (decision.action)
        {
        case LinkAction::LinkError:
            handleError(decision.errorCode, decision.reason);
            return;
        case LinkAction::Deliver:
            deliverPacket(rxBuffer.data(), decision.length);
            startReadHeader();
            return;
        case LinkAction::ReadBody:
            break;
        default:
            startReadHeader();
            return;
        }

        expectedBodyLength = decision.length;
        // A body usually arrives with its header: taken at once, it needs no time-out and no second hop.
        const std::size_t got = readWithoutWaiting(rxBuffer.data() + HeaderSize, expectedBodyLength);
        if (got == expectedBodyLength)
        {
            handleBody({}, got);
            return;
        }
        boost::asio::async_read(
            socket, boost::asio::buffer(rxBuffer.data() + HeaderSize + got, expectedBodyLength - got),
            connectionHandler([got](CommunicationThread& link, const boost::system::error_code& error,
                                    std::size_t bytes) { link.handleBody(error, got + bytes); }));
        // A unit that stops halfway through a body: the cancelled read ends the connection.
        armSocketTimeout(bodyTimer, timings.bodyReadTimeout);
    }
    catch (const std::exception&)
    {
        handleError(canceledCode(), Reason::StartReadBodyException);
    }
}

void CommunicationThread::handleBody(const boost::system::error_code& error, std::size_t bytesRead)
{
    if (!running || stopRequested)
        return;
    try
    {
        bodyTimer.cancel();
        const LinkDecision decision = ControlLinkRules::onBody(ruleView(), rxBuffer.data(), bytesRead, error);
        switch (decision.action)
        {
        case LinkAction::LinkError:
            handleError(decision.errorCode, decision.reason);
            return;
        case LinkAction::Deliver:
            deliverPacket(rxBuffer.data(), decision.length);
            break;
        case LinkAction::HeartbeatReplyValid:
            heartbeatStats.heartbeatAnswered(std::chrono::steady_clock::now());
            heartbeatRetries = 0;
            heartbeatReplyTimer.cancel();
            startStopHeartbeatTimer(true);
            if (!connected.exchange(true))
            {
                beginConnection();
                notifyConnectionState(true);
            }
            break;
        case LinkAction::HeartbeatReplyForeign:
            reportDiagnostic({},
                             ControlLinkRules::foreignHeartbeatText(rxBuffer.data() + HeaderSize, ipText));
            break;
        default:
            break;
        }
        startReadHeader();
    }
    catch (const std::exception&)
    {
        handleError(canceledCode(), Reason::BodyHandlerException);
    }
}

void CommunicationThread::deliverPacket(const uint8_t* bytes, std::size_t length)
{
    RawRxPacket packet;
    length = std::min<std::size_t>(length, packet.data.size());
    std::copy(bytes, bytes + length, packet.data.begin());
    packet.length = length;
    rxQueue->push(packet);

    PacketReceivedCallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callback = packetReceivedCallback;
    }
    if (callback)
        callback(deviceType, unitId, std::vector<uint8_t>(bytes, bytes + length));
}

void CommunicationThread::notifyConnectionState(bool isConnected)
{
    ConnectionStateCallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callback = connectionStateCallback;
    }
    if (callback)
        callback(deviceType, unitId, isConnected);
}

void CommunicationThread::reportDiagnostic(const boost::system::error_code& error, const std::string& text)
{
    LinkDiagnosticCallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callback = diagnosticCallback;
    }
    if (callback)
        callback(deviceType, unitId, error, text);
}

void CommunicationThread::handleError(const boost::system::error_code& error, const std::string& reason)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), error, reason]
                          {
                              // The code and reason are for diagnostics only: every failure ends alike.
                              self->reportDiagnostic(error, reason);
                              const bool wasConnected = self->connected.exchange(false);
                              if (!self->linkActive)
                                  return;
                              self->linkActive = false;
                              self->closeConnection();
                              self->heartbeatRetries = 0;
                              if (!wasConnected)
                              {
                                  // The unit took the connection but never answered a heartbeat on it:
                                  // a failed attempt like a refused connect, retried on the same cadence.
                                  // Reconnecting at once would let a unit that breaks every connection
                                  // right away drive the link round as fast as the machine can go.
                                  // Nothing to report either: the link was not connected before.
                                  self->scheduleReconnect();
                                  return;
                              }
                              self->notifyConnectionState(false);
                              self->reconnectAttempts = 0;
                              // A connection that worked is re-established at once.
                              self->run();
                          });
}

void CommunicationThread::beginConnection()
{
    static std::atomic<uint64_t> connectionsMade{0};
    std::lock_guard<std::mutex> lock(connectionMutex);
    const uint64_t number = connectionsMade.fetch_add(1) + 1;
    latestConnection = number;
    currentConnection = number;
    // Pushed while no connection was up: meant for one that is gone, or for none.
    txQueue->clear();
}

void CommunicationThread::closeConnection()
{
    linkActive = false;
    connected = false;
    ++connectionSerial;
    {
        // What waits for this connection never goes out on the next one.
        std::lock_guard<std::mutex> lock(connectionMutex);
        currentConnection = 0;
        txQueue->clear();
    }
    try
    {
        if (socket.is_open())
        {
            boost::system::error_code ignored;
            socket.cancel(ignored);
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    }
    catch (...)
    {
    }
    for (StrandTimer* timer : {&connectTimer, &reconnectTimer, &packetTaskTimer, &bodyTimer, &writeTimer,
                               &heartbeatTimer, &heartbeatReplyTimer})
    {
        try
        {
            timer->cancel();
        }
        catch (...)
        {
        }
    }
    // The pending write's handler keeps its own bytes; a later connection starts with a clean slate.
    stopTicking();
    writeQueue.clear();
    activeWrite = WriteEntry();
    writeInProgress = false;
}

void CommunicationThread::armSocketTimeout(StrandTimer& timer, LinkTimings::Duration limit)
{
    timer.armAfter(limit, [self = shared_from_this()] { self->cancelSocketOperations(); });
}

std::size_t CommunicationThread::readWithoutWaiting(uint8_t* into, std::size_t wanted)
{
    boost::system::error_code error;
    const std::size_t got = socket.read_some(boost::asio::buffer(into, wanted), error);
    return error ? 0 : got; // an error shows again, and is handled, on the asynchronous read
}

std::size_t CommunicationThread::writeWithoutWaiting(const std::vector<uint8_t>& bytes)
{
    boost::system::error_code error;
    const std::size_t sent = socket.write_some(boost::asio::buffer(bytes), error);
    return error ? 0 : sent; // an error shows again, and is handled, on the asynchronous write
}

void CommunicationThread::cancelSocketOperations()
{
    if (!socket.is_open())
        return;
    boost::system::error_code ignored;
    socket.cancel(ignored);
}

LinkView CommunicationThread::ruleView() const
{
    LinkView view;
    view.deviceType = deviceType;
    view.macBytes = macBytes;
    view.connected = connected;
    return view;
}

void CommunicationThread::transmitQueued()
{
    if (transmitTicking.load())
        return; // the next slot's tick takes this record
    if (transmitWakePending.exchange(true))
        return; // the wake-up already posted will see this record too
    const auto self = weak_from_this().lock();
    if (!self)
        return;
    boost::asio::post(strand,
                      [self]
                      {
                          // Cleared before the queue is looked at: a push after this point posts again.
                          self->transmitWakePending = false;
                          self->scheduleTransmit();
                      });
}

bool CommunicationThread::transmitOn(uint64_t connection, const OruPacketTxItem& item, bool now)
{
    {
        // Under the lock a connection cannot end (and its queue empty) between the check and the push.
        std::lock_guard<std::mutex> lock(connectionMutex);
        if (connection == 0 || connection != currentConnection || !txQueue->push(item))
            return false;
    }
    if (now)
    {
        if (const auto self = weak_from_this().lock())
            boost::asio::post(strand, [self] { self->transmitNow(); });
    }
    return true;
}

void CommunicationThread::transmitNow()
{
    if (linkActive && connected && !txQueue->empty())
        postRecurringPacketTask();
}

void CommunicationThread::scheduleTransmit()
{
    try
    {
        if (!linkActive || !connected || packetTaskTimer.isArmed() || txQueue->empty())
            return;
        const auto due = lastBatchAt + timings.packetTaskPeriod;
        const auto now = std::chrono::steady_clock::now();
        if (now >= due)
        {
            postRecurringPacketTask();
            return;
        }
        packetTaskTimer.armAfter(due - now,
                                 [self = shared_from_this()]
                                 {
                                     if (self->running && !self->stopRequested)
                                         self->postRecurringPacketTask();
                                 });
    }
    catch (const std::exception&)
    {
        handleError(canceledCode(), Reason::PacketTaskException);
    }
}

void CommunicationThread::postRecurringPacketTask()
{
    try
    {
        if (!linkActive || !connected)
            return; // the next connection's first answered heartbeat starts the task again

        std::vector<uint8_t> batch;
        batch.reserve(MaxPacketSize);
        std::array<uint8_t, MaxPacketSize> packet{};
        std::size_t length = 0;
        OruPacketTxItem item;
        // A UnitState carries the whole state: of sets with no status request between them only the
        // newest means anything, so it takes the place of the one before it.
        std::optional<std::size_t> lastSetAt;
        while (txQueue->front(item))
        {
            if (!packetBuilder(item, packet, length) || length == 0 || length > MaxPacketSize)
            {
                txQueue->pop(item);
                continue;
            }
            const bool isSet = item.messageType == UnitStateMessage;
            if (isSet && lastSetAt && *lastSetAt + length == batch.size())
            {
                txQueue->pop(item);
                std::copy(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length),
                          batch.begin() + static_cast<std::ptrdiff_t>(*lastSetAt));
                continue;
            }
            if (!batch.empty() && batch.size() + length > MaxPacketSize)
                break; // stays queued for the next run
            if (!txQueue->pop(item))
                break;
            lastSetAt = isSet ? std::optional<std::size_t>(batch.size()) : std::nullopt;
            batch.insert(batch.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length));
        }
        const bool sent = !batch.empty();
        if (sent)
        {
            const auto now = std::chrono::steady_clock::now();
            // Steady traffic (a fader, a stream of OSC) ticks every slot.
            closeBatches =
                now - lastBatchAt <= timings.packetTaskPeriod * steadyTrafficSlots ? closeBatches + 1 : 1;
            if (closeBatches >= steadyTrafficBatches)
                transmitTicking = true;
            lastBatchAt = now;
            emptyTicks = 0;
            writeQueue.push_back({std::make_shared<const std::vector<uint8_t>>(std::move(batch)), false});
            startWrite();
        }

        packetTaskTimer.cancel();
        if (transmitTicking && (sent || ++emptyTicks < quietSlotsBeforeSleep))
        {
            packetTaskTimer.armAfter(untilNextTick(),
                                     [self = shared_from_this()]
                                     {
                                         if (self->running && !self->stopRequested)
                                             self->postRecurringPacketTask();
                                     });
            return;
        }
        // Quiet again: the link sleeps until the next push wakes it. A push that still saw the ticking
        // posted no wake-up; scheduleTransmit looks at the queue once more after the switch.
        if (transmitTicking)
            stopTicking();
        scheduleTransmit();
    }
    catch (const std::exception&)
    {
        handleError(canceledCode(), Reason::PacketTaskException);
    }
}

void CommunicationThread::stopTicking()
{
    transmitTicking = false;
    emptyTicks = 0;
    closeBatches = 0;
}

LinkTimings::Duration CommunicationThread::untilNextTick() const
{
    // Ticking links tick on one grid of slots, so a worker whose links tick wakes once per slot, not once
    // per link. A tick comes no sooner than three quarters of a period after the link's last batch, which
    // leaves room for the timer's own lateness on the tick before.
    using Clock = std::chrono::steady_clock;
    const auto period = timings.packetTaskPeriod;
    const auto now = Clock::now();
    const auto earliest = std::max(now, lastBatchAt + period * 3 / 4);
    const auto slots = (earliest.time_since_epoch() + period - Clock::duration(1)) / period;
    return Clock::time_point(slots * period) - now;
}

void CommunicationThread::startWrite()
{
    if (!linkActive || writeInProgress || writeQueue.empty())
        return;
    try
    {
        activeWrite = std::move(writeQueue.front());
        writeQueue.pop_front();
        writeInProgress = true;

        const auto bytes = activeWrite.bytes;
        // Most writes fit the socket's send buffer at once: done here, with no time-out to arm and cancel.
        const std::size_t sent = writeWithoutWaiting(*bytes);
        if (sent == bytes->size())
        {
            handleWrite({}, sent);
            return;
        }
        boost::asio::async_write(
            socket, boost::asio::buffer(bytes->data() + sent, bytes->size() - sent),
            connectionHandler([bytes, sent](CommunicationThread& link, const boost::system::error_code& error,
                                            std::size_t written)
                              { link.handleWrite(error, sent + written); }));
        // A unit that stops reading: cancelling also fails the pending read, which ends the connection.
        armSocketTimeout(writeTimer, timings.writeTimeout);
    }
    catch (const std::exception&)
    {
        handleError(canceledCode(), Reason::StartWriteException);
    }
}

void CommunicationThread::handleWrite(const boost::system::error_code& error, std::size_t bytesWritten)
{
    try
    {
        writeTimer.cancel();
        if (!writeInProgress)
        {
            handleError(canceledCode(), Reason::NoActiveWrite);
            return;
        }
        const bool wasHeartbeat = activeWrite.isHeartbeat;
        const std::size_t expected = activeWrite.bytes ? activeWrite.bytes->size() : 0;
        activeWrite = WriteEntry();
        writeInProgress = false;

        if (error)
        {
            writeQueue.clear();
            if (ControlLinkRules::isClosedOrReset(error))
                handleError(error, Reason::WriteClosedOrReset);
            else if (wasHeartbeat)
                checkHeartbeatReply();
            return;
        }
        if (bytesWritten != expected)
        {
            handleError(canceledCode(), Reason::ShortWrite);
            return;
        }
        if (wasHeartbeat)
        {
            heartbeatStats.heartbeatSent(std::chrono::steady_clock::now());
            startStopHeartbeatTimer(false);
            try
            {
                // The reply wait starts only once this heartbeat has really left.
                heartbeatReplyTimer.armAfter(timings.heartbeatReplyTimeout,
                                             [self = shared_from_this()] { self->checkHeartbeatReply(); });
            }
            catch (const std::exception&)
            {
                handleError(canceledCode(), Reason::HandleWriteException);
                return;
            }
        }
        startWrite();
    }
    catch (const std::exception&)
    {
        handleError(canceledCode(), Reason::WriteHandlerException);
    }
}

void CommunicationThread::sendHeartbeat()
{
    if (!linkActive)
        return;
    try
    {
        const auto request = makeHeartbeatRequest(deviceType, macBytes);
        writeQueue.push_back(
            {std::make_shared<const std::vector<uint8_t>>(request.begin(), request.end()), true});
        startWrite();
    }
    catch (const std::exception&)
    {
        handleError(canceledCode(), Reason::SendHeartbeatException);
    }
}

void CommunicationThread::startStopHeartbeatTimer(bool start)
{
    if (start)
        armHeartbeatTimer(timings.heartbeatInterval);
    else
        heartbeatTimer.cancel();
}

void CommunicationThread::armHeartbeatTimer(LinkTimings::Duration delay)
{
    try
    {
        heartbeatTimer.armAfter(delay, [self = shared_from_this()] { self->sendHeartbeat(); });
    }
    catch (const std::exception&)
    {
        handleError(canceledCode(), Reason::HeartbeatTimerException);
    }
}

LinkTimings::Duration CommunicationThread::firstHeartbeatDelay() const
{
    const double spread = std::clamp(timings.firstHeartbeatSpread, 0.0, 1.0);
    const auto early = std::chrono::duration_cast<LinkTimings::Duration>(timings.heartbeatInterval * spread *
                                                                         heartbeatPhase);
    return timings.heartbeatInterval - early;
}

void CommunicationThread::checkHeartbeatReply()
{
    if (heartbeatRetries >= timings.heartbeatResendLimit)
    {
        handleError(boost::system::errc::make_error_code(boost::system::errc::timed_out),
                    Reason::MaxHeartbeatRetries);
        return;
    }
    ++heartbeatRetries;
    sendHeartbeat();
}

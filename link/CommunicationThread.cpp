#include "link/CommunicationThread.h"

#include "link/DataQueueStd.h"
#include "link/LinkFailureReasons.h"
#include "link/MacTextParser.h"
#include "link/WakingDataQueue.h"
#include "protocol/HeartbeatRequest.h"
#include "protocol/PacketHeader.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include <algorithm>
#include <cmath>

using LinkFailureReason::canceledCode;

namespace
{
// Twice the largest packet: the header and the longest announced body fit side by side.
constexpr std::size_t RxBufferSize = 2 * MaxPacketSize;
// The count of failed connects stops here (a week in seconds), far from overflowing.
constexpr int32_t MaxCountedReconnectAttempts = 604800;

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

CommunicationThread::CommunicationThread(boost::asio::io_context& io, std::string id, std::string mac,
                                         std::string ip, uint16_t controlPort, VornDeviceTypes type,
                                         const LinkTimings& linkTimings)
    : ioContext(io), socket(io), unitId(std::move(id)), macText(std::move(mac)), ipText(std::move(ip)),
      port(controlPort), deviceType(type), macBytes(parseMacText(macText)), timings(linkTimings),
      heartbeatPhase(nextHeartbeatPhase()), pacing(linkTimings.packetTaskPeriod), rxBuffer(RxBufferSize, 0),
      fastReconnectLimit(linkTimings.fastReconnectLimit), strand(boost::asio::make_strand(io)),
      writeTimer(io, strand), connectTimer(io, strand), reconnectTimer(io, strand),
      packetTaskTimer(io, strand), bodyTimer(io, strand), heartbeatTimer(io, strand),
      heartbeatReplyTimer(io, strand),
      txQueue(std::make_unique<WakingDataQueue<OruPacketTxItem>>(
                  std::make_unique<DataQueueStd<OruPacketTxItem, TxQueueCapacity>>(TxQueueName),
                  [this] { transmitQueued(); }),
              type),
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
        handleError(canceledCode(), LinkFailureReason::RunException);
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
        handleError(canceledCode(), LinkFailureReason::ConnectHandlerException);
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

void CommunicationThread::beginConnection()
{
    txQueue.beginConnection();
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
            connectionHandler([got](CommunicationThread& link, const boost::system::error_code& readError,
                                    std::size_t bytes) { link.handleBody(readError, got + bytes); }));
        // A unit that stops halfway through a body: the cancelled read ends the connection.
        armSocketTimeout(bodyTimer, timings.bodyReadTimeout);
    }
    catch (const std::exception&)
    {
        handleError(canceledCode(), LinkFailureReason::StartReadBodyException);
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
        handleError(canceledCode(), LinkFailureReason::BodyHandlerException);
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
        handleError(canceledCode(), LinkFailureReason::SendHeartbeatException);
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
        handleError(canceledCode(), LinkFailureReason::HeartbeatTimerException);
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
                    LinkFailureReason::MaxHeartbeatRetries);
        return;
    }
    ++heartbeatRetries;
    sendHeartbeat();
}

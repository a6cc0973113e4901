/*
 * Serves a discovery connection as a strict cycle: readHeader() starts a read, onHeader() and
 * onBody() complete the request, handleRequest() judges it, and reply() sends the unit's record
 * before onReplyWritten() starts the next cycle. No read runs while a request is in hand, so a
 * request the client sends early waits in the socket, and the member buffers belong to one request
 * at a time. A path that does not close the connection must end in readHeader(), or the session
 * falls silent.
 */
#include "tools/oru-unit-sim/DiscoverySession.h"

#include "protocol/DiscoveryRequests.h"
#include "protocol/MessageCatalogue.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>

namespace
{
// Bytes of a set-name body that a unit keeps: the last of the 31 is always the terminator.
constexpr std::size_t KeptNameBytes = SetNameBodySize - 1;
} // namespace

DiscoverySession::DiscoverySession(boost::asio::ip::tcp::socket accepted, SimUnitContext& unitContext,
                                   uint64_t connectionNumber)
    : socket(std::move(accepted)), unit(unitContext), connectionId(connectionNumber),
      replyDelay(socket.get_executor())
{
}

void DiscoverySession::start()
{
    unit.emitConnect(ServiceName, connectionId, socket);
    readHeader();
}

// Later handlers see open as false and return, and a second call does nothing, so the disconnect
// event is emitted once. Shutdown errors are ignored because the client may already be gone.
void DiscoverySession::closeNow(const char* why)
{
    if (!open)
        return;
    open = false;
    replyDelay.cancel();
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    unit.emitNote(SimEvent::Discovery, SimEvent::Disconnect, connectionId, why);
}

void DiscoverySession::readHeader()
{
    boost::asio::async_read(socket, boost::asio::buffer(headerBytes),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t n)
                            { self->onHeader(error, n); });
}

void DiscoverySession::onHeader(const boost::system::error_code& error, std::size_t bytesRead)
{
    if (!open)
        return;
    if (error)
    {
        // async_read reports an error with fewer bytes than asked for, so a count above zero means
        // the stream ended inside a header. With zero bytes no request was begun, and there is
        // nothing to log as rejected.
        if (bytesRead > 0)
        {
            SimEvent event = unit.makeEvent(SimEvent::Discovery, SimEvent::Rejected);
            event.connection = connectionId;
            event.bytes.assign(headerBytes.begin(),
                               headerBytes.begin() + static_cast<std::ptrdiff_t>(bytesRead));
            event.detail = "incomplete header";
            unit.emit(std::move(event));
        }
        onReadError(error);
        return;
    }
    header = PacketHeader::decodeFrom(headerBytes.data());
    // Tested before body is sized, so an announced length cannot make the session allocate more
    // than the limit. The next header could be found only by reading past that body, hence the
    // close.
    if (header.bodyLength > MaxAnnouncedBodyLength)
    {
        SimEvent event = unit.makeEvent(SimEvent::Discovery, SimEvent::Error);
        event.connection = connectionId;
        event.bytes.assign(headerBytes.begin(), headerBytes.end());
        event.bodyLength = header.bodyLength;
        event.detail = "announced body too long";
        unit.emit(std::move(event));
        closeNow("announced body too long");
        return;
    }
    body.assign(header.bodyLength, 0);
    if (body.empty())
    {
        handleRequest();
        return;
    }
    boost::asio::async_read(socket, boost::asio::buffer(body),
                            [self = shared_from_this()](const boost::system::error_code& bodyError,
                                                        std::size_t n) { self->onBody(bodyError, n); });
}

void DiscoverySession::onBody(const boost::system::error_code& error, std::size_t)
{
    if (!open)
        return;
    if (error)
    {
        onReadError(error);
        return;
    }
    handleRequest();
}

void DiscoverySession::onReadError(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    // The temporary from message() lives until closeNow() has returned, and the text is used
    // inside that call.
    closeNow(error == boost::asio::error::eof ? "closed by client" : error.message().c_str());
}

void DiscoverySession::handleRequest()
{
    std::vector<uint8_t> packet(headerBytes.begin(), headerBytes.end());
    packet.insert(packet.end(), body.begin(), body.end());
    SimEvent event = unit.makePacketEvent(ServiceName, connectionId, header, std::move(packet));

    // Unlike the control session, whose read loop runs on by itself, this one must ask for the
    // next header after a rejection.
    const auto reject = [&](const char* why)
    {
        event.kind = SimEvent::Rejected;
        event.detail = why;
        unit.emit(std::move(event));
        readHeader();
    };
    if (header.magic != PacketMagic)
        return reject("wrong magic");

    switch (header.messageType)
    {
    case DiscoverRequest:
        if (!body.empty())
            return reject("discover request with a body");
        unit.emit(std::move(event));
        reply();
        return;
    case SetNameRequest:
    {
        if (body.size() != SetNameBodySize)
            return reject("set-name body is not 31 bytes");
        // Held apart from the event, which is moved into emit() before rename() needs the name.
        // The rename comes before reply(), so the record sent back is fetched after it.
        const std::string newName = nameFromSetNameBody(body.data(), KeptNameBytes);
        event.name = newName;
        unit.emit(std::move(event));
        unit.rename(newName);
        reply();
        return;
    }
    case IdentifyRequest:
        if (!body.empty())
            return reject("identify request with a body");
        event.detail = "identify";
        unit.emit(std::move(event));
        readHeader();
        return;
    default:
        return reject("unknown message type");
    }
}

void DiscoverySession::reply()
{
    const SimFaults faults = unit.faults();
    // Taken before any delay: a rename made over another connection during the wait does not show
    // in this reply.
    const UnitRecord record = unit.record();
    // A value from 0 up counts as a short reply, so even UnitRecordSize, which sends the whole
    // record, closes the connection afterwards unless hang is set. A negative value turns the
    // fault off.
    const bool shortReply = faults.discoveryReplyShortBytes >= 0;
    const std::size_t length =
        shortReply
            ? std::min<std::size_t>(static_cast<std::size_t>(faults.discoveryReplyShortBytes), UnitRecordSize)
            : UnitRecordSize;
    replyBytes.assign(record.bytes.begin(), record.bytes.begin() + static_cast<std::ptrdiff_t>(length));
    const bool hang = faults.discoveryShortReplyHangs;

    // Carries the flags by value, so a change of the faults during the delay or the write does not
    // alter how this reply ends.
    auto send = [self = shared_from_this(), shortReply, hang]()
    {
        boost::asio::async_write(
            self->socket, boost::asio::buffer(self->replyBytes),
            [self, shortReply, hang](const boost::system::error_code& error, std::size_t n)
            { self->onReplyWritten(error, n, shortReply, hang); });
    };
    if (faults.discoveryReplyDelayMs <= 0)
    {
        send();
        return;
    }
    replyDelay.expires_after(std::chrono::milliseconds(faults.discoveryReplyDelayMs));
    replyDelay.async_wait(
        [self = shared_from_this(), send](const boost::system::error_code& error)
        {
            if (error || !self->open)
                return;
            send();
        });
}

void DiscoverySession::onReplyWritten(const boost::system::error_code& error, std::size_t bytesWritten,
                                      bool shortReply, bool hang)
{
    if (!open)
        return;
    if (error)
    {
        unit.emitNote(SimEvent::Discovery, SimEvent::Error, connectionId, "reply: " + error.message());
        closeNow("reply failed");
        return;
    }
    SimEvent event = unit.makeEvent(SimEvent::Discovery, SimEvent::Sent);
    event.connection = connectionId;
    event.byteCount = bytesWritten;
    event.bytes = replyBytes;
    if (shortReply)
        event.detail = hang ? "short reply, connection kept open" : "short reply, closing";
    unit.emit(std::move(event));
    if (shortReply && !hang)
    {
        closeNow("short reply sent");
        return;
    }
    readHeader();
}

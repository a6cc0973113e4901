/*
 * Runs one simulated control connection as two asynchronous loops. On the read side startRead,
 * onRead and extractPackets gather bytes in pending, cut whole packets from it and hand them to
 * handlePacket. On the write side entries pass through writeQueue, one write at a time, from
 * startWrite to onWrite and back. State reports may first wait in heldReports, which
 * releaseDueReports drains in order. The open flag ends both loops: closeNow clears it, and
 * handlers that complete later do nothing further. Handlers hold a shared_ptr to the session, so a
 * shared_ptr must own it before start() is called.
 */
#include "tools/oru-unit-sim/ControlSession.h"

#include "protocol/HeartbeatRequest.h"
#include "protocol/MessageCatalogue.h"
#include "protocol/PacketBuilder.h"
#include "protocol/PacketHeader.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>

namespace
{
// What the oversized-header fault announces: one byte more than a client accepts.
constexpr uint32_t OversizedBodyLength = MaxAnnouncedBodyLength + 1;
// What the garbage fault sends: read as a header, a wrong magic and a body length of about 1.1 GB.
constexpr char GarbageBytes[] = "GARBAGE, NOT ORU";

std::string describeReadEnd(const boost::system::error_code& error)
{
    if (error == boost::asio::error::eof)
        return "closed by client";
    if (error == boost::asio::error::connection_reset)
        return "reset by client";
    return error.message();
}
} // namespace

ControlSession::ControlSession(boost::asio::ip::tcp::socket accepted, SimUnitContext& unitContext,
                               uint64_t connectionNumber)
    : socket(std::move(accepted)), unit(unitContext), connectionId(connectionNumber),
      closeTimer(socket.get_executor()), reportTimer(socket.get_executor())
{
}

void ControlSession::prepareListener(boost::asio::ip::tcp::acceptor& acceptor, const SimUnitContext& unit)
{
    const int receiveBuffer = unit.faults().controlReceiveBufferBytes;
    if (receiveBuffer > 0)
        acceptor.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
}

void ControlSession::start()
{
    const SimFaults faults = unit.faults();
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    if (faults.controlReceiveBufferBytes > 0)
        socket.set_option(boost::asio::socket_base::receive_buffer_size(faults.controlReceiveBufferBytes),
                          ignored);

    unit.emitConnect(ServiceName, connectionId, socket);

    if (faults.oversizedHeaderOnConnect)
    {
        std::vector<uint8_t> bytes(HeaderSize);
        PacketHeader{OversizedBodyLength, PacketMagic, UnitStateMessage, headerDeviceType(unit.deviceType())}
            .encodeTo(bytes.data());
        queueBytes(std::move(bytes), UnitStateMessage);
    }
    // sizeof counts the terminating zero of the literal, so one is taken off and 16 bytes go out.
    // With both faults set, the oversized header leaves first.
    if (faults.garbageOnConnect)
        queueBytes(std::vector<uint8_t>(GarbageBytes, GarbageBytes + sizeof(GarbageBytes) - 1));
    // Counts from start() and closes at once when it fires: entries still in writeQueue are
    // dropped, unlike with queueClose(), which waits its turn.
    if (faults.closeControlAfterMs > 0)
    {
        closeTimer.expires_after(std::chrono::milliseconds(faults.closeControlAfterMs));
        closeTimer.async_wait(
            [self = shared_from_this()](const boost::system::error_code& error)
            {
                if (!error)
                    self->closeNow("closed by the unit after its set time");
            });
    }
    startRead();
}

void ControlSession::resumeReading()
{
    startRead();
    // Packets read just before the stall began are answered now.
    extractPackets();
}

void ControlSession::startRead()
{
    // Two reads at once would share readBuffer, and resumeReading() may be called while one is
    // still outstanding, hence the reading flag. During a stall no new read starts, so the
    // client's data backs up in the socket buffers until resumeReading().
    if (!open || reading || unit.faults().stallControl)
        return;
    reading = true;
    socket.async_read_some(boost::asio::buffer(readBuffer),
                           [self = shared_from_this()](const boost::system::error_code& error, std::size_t n)
                           { self->onRead(error, n); });
}

void ControlSession::onRead(const boost::system::error_code& error, std::size_t bytesRead)
{
    reading = false;
    if (!open)
        return;
    if (error)
    {
        // An aborted read comes from closing the socket on this side, which needs no second close.
        // The temporary string behind c_str() lives until closeNow() has returned.
        if (error != boost::asio::error::operation_aborted)
            closeNow(describeReadEnd(error).c_str());
        return;
    }
    SimEvent event = unit.makeEvent(SimEvent::Control, SimEvent::Read);
    event.connection = connectionId;
    event.byteCount = bytesRead;
    unit.emit(std::move(event));

    pending.insert(pending.end(), readBuffer.begin(),
                   readBuffer.begin() + static_cast<std::ptrdiff_t>(bytesRead));
    if (!unit.faults().stallControl)
        extractPackets();
    startRead();
}

// Takes as many whole packets as pending holds: after a read with one and a half packets, the
// first is handled and the half stays for the next read to complete. open is tested on every turn,
// so nothing more is handled once the session is closed.
void ControlSession::extractPackets()
{
    while (open && pending.size() >= HeaderSize)
    {
        const PacketHeader header = PacketHeader::decodeFrom(pending.data());
        // Tested as soon as the header is there, before waiting for the body; otherwise a huge
        // announced length would keep pending growing. It also bounds the sum for packetSize
        // below.
        if (header.bodyLength > MaxAnnouncedBodyLength)
        {
            SimEvent event = unit.makeEvent(SimEvent::Control, SimEvent::Error);
            event.connection = connectionId;
            event.bodyLength = header.bodyLength;
            event.bytes.assign(pending.begin(), pending.begin() + HeaderSize);
            event.detail = "announced body too long";
            unit.emit(std::move(event));
            closeNow("announced body too long");
            return;
        }
        const std::size_t packetSize = HeaderSize + header.bodyLength;
        if (pending.size() < packetSize)
            return;
        std::vector<uint8_t> packet(pending.begin(),
                                    pending.begin() + static_cast<std::ptrdiff_t>(packetSize));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(packetSize));
        handlePacket(header, std::move(packet));
    }
}

void ControlSession::handlePacket(const PacketHeader& header, std::vector<uint8_t> packet)
{
    SimEvent event = unit.makePacketEvent(ServiceName, connectionId, header, std::move(packet));
    // Points into event.bytes, so it must be read before event is moved away. A packet without a
    // body leaves it at the end of the bytes, which is why the length checks come before any use.
    const uint8_t* body = event.bytes.data() + HeaderSize;

    // Moves the event out, so the caller must return straight after. The connection stays open,
    // and reading goes on with the next packet.
    const auto reject = [&](const char* why)
    {
        event.kind = SimEvent::Rejected;
        event.detail = why;
        unit.emit(std::move(event));
    };
    if (header.magic != PacketMagic)
        return reject("wrong magic");
    if (header.deviceType != headerDeviceType(unit.deviceType()))
        return reject("wrong device type");

    const SimFaults faults = unit.faults();
    switch (header.messageType)
    {
    case HeartbeatMessage:
    {
        if (header.bodyLength != HeartbeatBodySize)
            return reject("heartbeat body is not 6 bytes");
        event.mac = macToText(body);
        MacBytes replyMac;
        std::copy(body, body + HeartbeatBodySize, replyMac.begin());
        if (faults.noHeartbeatReply)
            event.detail = "not answered (fault)";
        unit.emit(std::move(event));
        if (!faults.noHeartbeatReply)
            replyToHeartbeat(replyMac, faults);
        return;
    }
    case StatusRequest:
        if (header.bodyLength != 0)
            return reject("status request with a body");
        if (faults.noStatusReply)
            event.detail = "not answered (fault)";
        unit.emit(std::move(event));
        if (faults.noStatusReply)
            return;
        // Made now, in the order of the packets received; a late answer only leaves later.
        queueAfter(faults.statusReplyDelayMs, stateReportBytes(), UnitStateMessage);
        if (faults.duplicateStatusReply)
            queueAfter(faults.statusReplyDelayMs, stateReportBytes(), UnitStateMessage);
        return;
    case UnitStateMessage:
    {
        if (header.bodyLength != UnitStateBodySize)
            return reject("unit state body is not 25 bytes");
        if (faults.ignoreSets)
            return reject("sets ignored (fault)");
        SimUnitState state;
        std::copy(body, body + UnitChannelCount, state.mutes.begin());
        state.attenuation = body[UnitStateAttenuationOffset];
        event.mutes = state.mutes;
        event.attenuation = state.attenuation;
        // The event travels with the set instead of being emitted here, and no report is queued in
        // this function for it.
        unit.applySet(state, std::move(event));
        return;
    }
    default:
        return reject("unknown message type");
    }
}

void ControlSession::replyToHeartbeat(MacBytes replyMac, const SimFaults& faults)
{
    // Inverting all eight bits always gives another value: a last byte of 0x03 becomes 0xFC.
    // replyMac is a copy, so the logged MAC is unaffected.
    if (faults.foreignHeartbeatMac)
        replyMac[5] ^= 0xFF;
    const auto request = makeHeartbeatRequest(unit.deviceType(), replyMac);
    queueAfter(faults.heartbeatReplyDelayMs, std::vector<uint8_t>(request.begin(), request.end()),
               HeartbeatMessage);
}

// A report goes through heldReports when it is late or when others already wait there. A late
// heartbeat reply gets a timer of its own, so it may pass a waiting report or be passed by one.
void ControlSession::queueAfter(int delayMs, std::vector<uint8_t> bytes, int messageType)
{
    const auto now = std::chrono::steady_clock::now();
    if (messageType == UnitStateMessage && (delayMs > 0 || !heldReports.empty()))
    {
        auto due = now + std::chrono::milliseconds(std::max(delayMs, 0));
        // Keeps heldReports sorted by due time. With a report due at 500 ms, one made at 100 ms
        // with a delay of 200 ms would be due at 300 ms and is moved to 500 ms, so it leaves right
        // behind the first.
        if (!heldReports.empty())
            due = std::max(due, heldReports.back().notBefore);
        heldReports.push_back({std::move(bytes), messageType, After::Nothing, due});
        releaseDueReports();
        return;
    }
    if (delayMs <= 0)
    {
        queueBytes(std::move(bytes), messageType);
        return;
    }
    auto timer = delayedReplies.emplace(delayedReplies.end(), socket.get_executor());
    timer->expires_after(std::chrono::milliseconds(delayMs));
    timer->async_wait(
        [self = shared_from_this(), timer, messageType,
         bytes = std::move(bytes)](const boost::system::error_code& error) mutable
        {
            if (error || !self->open)
                return;
            self->delayedReplies.erase(timer);
            self->queueBytes(std::move(bytes), messageType);
        });
}

void ControlSession::releaseDueReports()
{
    const auto now = std::chrono::steady_clock::now();
    while (!heldReports.empty() && heldReports.front().notBefore <= now)
    {
        WriteEntry due = std::move(heldReports.front());
        heldReports.pop_front();
        due.notBefore = {};
        queue(std::move(due));
    }
    // An armed timer needs no change when reports are added, because none is due before the one at
    // the front. Setting it again would cancel the pending wait.
    if (heldReports.empty() || reportTimerArmed || !open)
        return;
    reportTimerArmed = true;
    reportTimer.expires_at(heldReports.front().notBefore);
    reportTimer.async_wait(
        [self = shared_from_this()](const boost::system::error_code& error)
        {
            // Cleared before the checks, so releaseDueReports() can arm the timer again for the
            // reports that remain.
            self->reportTimerArmed = false;
            if (!error && self->open)
                self->releaseDueReports();
        });
}

void ControlSession::queueStateReport()
{
    queueAfter(0, stateReportBytes(), UnitStateMessage); // behind a late answer, if one waits
}

std::vector<uint8_t> ControlSession::stateReportBytes()
{
    const SimUnitState state = unit.makeReport(connectionId);
    OruPacketTxItem item;
    std::copy(state.mutes.begin(), state.mutes.end(), item.body.begin());
    item.body[UnitStateAttenuationOffset] = state.attenuation;
    item.messageType = UnitStateMessage;
    std::array<uint8_t, MaxPacketSize> out{};
    std::size_t length = 0;
    PacketBuilder(unit.deviceType())(item, out, length);
    return std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
}

void ControlSession::queueBytes(std::vector<uint8_t> bytes, std::optional<int> messageType)
{
    queue({std::move(bytes), messageType, After::Nothing, {}});
}

// The empty entry acts when it reaches the front of writeQueue, after the bytes queued before it
// have been written. Reports still in heldReports are dropped then.
void ControlSession::queueReset()
{
    queue({{}, std::nullopt, After::Reset, {}});
}

void ControlSession::queueClose()
{
    queue({{}, std::nullopt, After::Close, {}});
}

void ControlSession::queue(WriteEntry entry)
{
    if (!open)
        return;
    writeQueue.push_back(std::move(entry));
    startWrite();
}

void ControlSession::startWrite()
{
    if (!open || writing || writeQueue.empty())
        return;
    // Adding to the back of a deque does not move its elements, so the bytes being written stay in
    // place while more entries are queued.
    WriteEntry& next = writeQueue.front();
    if (next.after != After::Nothing)
    {
        const bool reset = next.after == After::Reset;
        closeNow(reset ? "reset by the unit" : "closed by the unit", reset);
        return;
    }
    writing = true;
    boost::asio::async_write(socket, boost::asio::buffer(next.bytes),
                             [self = shared_from_this()](const boost::system::error_code& error,
                                                         std::size_t n) { self->onWrite(error, n); });
}

void ControlSession::onWrite(const boost::system::error_code& error, std::size_t bytesWritten)
{
    writing = false;
    // closeNow() has emptied writeQueue, so there is no front entry to take.
    if (!open)
        return;
    if (error)
    {
        if (error == boost::asio::error::operation_aborted)
            return;
        unit.emitNote(SimEvent::Control, SimEvent::Error, connectionId, "write: " + error.message());
        closeNow("write failed");
        return;
    }
    WriteEntry done = std::move(writeQueue.front());
    writeQueue.pop_front();
    SimEvent event = unit.makeEvent(SimEvent::Control, SimEvent::Sent);
    event.connection = connectionId;
    event.byteCount = bytesWritten;
    event.messageType = done.messageType;
    event.bytes = std::move(done.bytes);
    unit.emit(std::move(event));
    startWrite();
}

void ControlSession::closeNow(const char* why, bool reset)
{
    if (!open)
        return;
    // Set first so that the handlers of the operations cancelled below find the session closed,
    // and so that the disconnect event is emitted once.
    open = false;
    closeTimer.cancel();
    for (auto& timer : delayedReplies)
        timer.cancel();
    reportTimer.cancel();
    heldReports.clear();
    writeQueue.clear();
    boost::system::error_code ignored;
    // A reset skips shutdown(), which would begin an orderly end of stream before the close.
    if (reset)
    {
        // Linger 0: close sends a reset instead of an orderly end of stream.
        socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    }
    else
    {
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
    socket.close(ignored);
    unit.emitNote(SimEvent::Control, SimEvent::Disconnect, connectionId, why);
}

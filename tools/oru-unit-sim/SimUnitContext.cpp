/*
 * Builds the events that a unit's services and sessions report, each helper resting on the one
 * below it. The makers return an unsent event, so a caller can fill in more and choose how it
 * reaches the log, while the emit helpers hand theirs straight to the virtual emit.
 */
#include "tools/oru-unit-sim/SimUnitContext.h"

#include <atomic>

SimEvent SimUnitContext::makeEvent(const char* service, const char* kind) const
{
    SimEvent event;
    event.unit = macText();
    event.address = address();
    event.service = service;
    event.kind = kind;
    return event;
}

SimEvent SimUnitContext::makePacketEvent(const char* service, uint64_t connectionId,
                                         const PacketHeader& header, std::vector<uint8_t> packet) const
{
    SimEvent event = makeEvent(service, SimEvent::Message);
    event.connection = connectionId;
    event.messageType = header.messageType;
    event.deviceType = header.deviceType;
    event.bodyLength = header.bodyLength;
    event.magicOk = header.magic == PacketMagic;
    event.bytes = std::move(packet);
    return event;
}

void SimUnitContext::emitNote(const char* service, const char* kind, uint64_t connectionId,
                              std::string detail) const
{
    SimEvent event = makeEvent(service, kind);
    event.connection = connectionId;
    event.detail = std::move(detail);
    emit(std::move(event));
}

void SimUnitContext::emitConnect(const char* service, uint64_t connectionId,
                                 const boost::asio::ip::tcp::socket& socket) const
{
    boost::system::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored);
    emitNote(service, SimEvent::Connect, connectionId,
             "from " + peer.address().to_string() + ":" + std::to_string(peer.port()));
}

uint64_t SimUnitContext::newConnectionId()
{
    // Starts at 1, which leaves 0 for events tied to no connection, such as Listen.
    static std::atomic<uint64_t> next{1};
    return next++;
}

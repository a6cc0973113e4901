/*
 * Turns one queued item into wire bytes for a fixed device type: the buffer is cleared, a header
 * prepared, then the message type picks the body. Heartbeats are not built here but by
 * makeHeartbeatRequest.
 */
#include "protocol/PacketBuilder.h"

#include "protocol/MessageCatalogue.h"

#include <algorithm>

bool PacketBuilder::operator()(const OruPacketTxItem& item, std::array<uint8_t, MaxPacketSize>& out,
                               std::size_t& outLength) const
{
    out.fill(0);
    outLength = 0;

    PacketHeader header;
    header.messageType = static_cast<uint16_t>(item.messageType);
    header.deviceType = headerDeviceType(deviceType);

    // Compares the full 32-bit type, not the header's 16-bit copy: 65538 is cut to 2 there, yet
    // builds nothing.
    if (item.messageType == UnitStateMessage)
    {
        header.bodyLength = UnitStateBodySize;
        header.encodeTo(out.data());
        std::copy(item.body.begin(), item.body.end(), out.begin() + HeaderSize);
        outLength = UnitStatePacketSize;
        return true;
    }
    if (item.messageType == StatusRequest)
    {
        header.bodyLength = 0;
        header.encodeTo(out.data());
        outLength = HeaderSize;
        return true;
    }
    return false;
}

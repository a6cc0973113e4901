/*
 * Builds the heartbeat for a control link: a fresh PacketHeader is encoded into the first 12 bytes
 * and the MAC bytes are copied straight behind it.
 */
#include "protocol/HeartbeatRequest.h"

#include "protocol/PacketHeader.h"

#include <algorithm>

std::array<uint8_t, HeartbeatRequestSize> makeHeartbeatRequest(int32_t deviceType, const MacBytes& macBytes)
{
    std::array<uint8_t, HeartbeatRequestSize> packet{};
    PacketHeader header;
    header.bodyLength = HeartbeatBodySize;
    header.messageType = HeartbeatMessage;
    header.deviceType = headerDeviceType(deviceType);
    header.encodeTo(packet.data());
    std::copy(macBytes.begin(), macBytes.end(), packet.begin() + HeaderSize);
    return packet;
}

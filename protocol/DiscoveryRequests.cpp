/*
 * Builds discovery packets as fixed-size arrays and reads a name back out of a set-name body. The
 * three builders share headerOnly, which zeroes the packet and writes the header; only the
 * set-name request then fills in its body.
 */
#include "protocol/DiscoveryRequests.h"

#include "protocol/PacketHeader.h"

#include <algorithm>

namespace
{
template <std::size_t Size> std::array<uint8_t, Size> headerOnly(uint16_t messageType, uint16_t deviceType)
{
    std::array<uint8_t, Size> packet{};
    PacketHeader header;
    // Size counts the header too, so a set-name packet announces 31 body bytes and a header-only
    // one announces 0.
    header.bodyLength = static_cast<uint32_t>(Size - HeaderSize);
    header.messageType = messageType;
    header.deviceType = deviceType;
    header.encodeTo(packet.data());
    return packet;
}
} // namespace

std::array<uint8_t, DiscoverRequestSize> makeDiscoverRequest()
{
    return headerOnly<DiscoverRequestSize>(DiscoverRequest, AnyDeviceType);
}

std::array<uint8_t, SetNameRequestSize> makeSetNameRequest(const std::string& name, int32_t deviceType)
{
    auto packet = headerOnly<SetNameRequestSize>(SetNameRequest, headerDeviceType(deviceType));
    // The last byte of the name field stays 0 so the unit always finds a terminator.
    const std::size_t copied = std::min<std::size_t>(name.size(), SetNameBodySize - 1);
    // A 40-byte name is cut to 30 bytes; a shorter one is padded by the zeros already in the
    // packet.
    std::copy_n(name.begin(), copied, packet.begin() + HeaderSize);
    return packet;
}

std::array<uint8_t, IdentifyRequestSize> makeIdentifyRequest(int32_t deviceType)
{
    return headerOnly<IdentifyRequestSize>(IdentifyRequest, headerDeviceType(deviceType));
}

std::string nameFromSetNameBody(const uint8_t* body, std::size_t length)
{
    // Without a NUL, std::find returns the end of the field, so the whole field is the name and
    // nothing beyond it is read.
    const uint8_t* end = std::find(body, body + length, 0);
    return std::string(body, end);
}

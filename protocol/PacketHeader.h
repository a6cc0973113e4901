#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of the header that starts every packet on both unit services.
constexpr std::size_t HeaderSize = 12;
// Outgoing packet buffer, received packet data area and upper bound of one batched write.
constexpr std::size_t MaxPacketSize = 896;
constexpr uint32_t PacketMagic = 0x0DEFACED;
// A header announcing a longer body ends the control connection.
constexpr uint32_t MaxAnnouncedBodyLength = 896;
// A longer body is read and then dropped: the packet would not fit a RawRxPacket.
constexpr uint32_t MaxDeliveredBodyLength = static_cast<uint32_t>(MaxPacketSize - HeaderSize);

// The 12-byte packet header; little-endian on the wire.
struct PacketHeader
{
    uint32_t bodyLength = 0;
    uint32_t magic = PacketMagic;
    uint16_t messageType = 0;
    uint16_t deviceType = 0;

    void encodeTo(uint8_t* out12) const;
    static PacketHeader decodeFrom(const uint8_t* in12);

    bool operator==(const PacketHeader& other) const;
    bool operator!=(const PacketHeader& other) const { return !(*this == other); }
};

#pragma once

#include "protocol/HeartbeatRequest.h"
#include "protocol/OruPacketTxItem.h"
#include "protocol/PacketHeader.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Turns a queued OruPacketTxItem into the packet bytes of one control link's device type.
class PacketBuilder
{
public:
    explicit PacketBuilder(int32_t linkDeviceType) : deviceType(linkDeviceType) {}

    // Clears out; builds a StatusRequest (12 bytes) or a UnitState (37 bytes). Any other message
    // type builds nothing and returns false with outLength 0.
    bool operator()(const OruPacketTxItem& item, std::array<uint8_t, MaxPacketSize>& out,
                    std::size_t& outLength) const;

    int32_t getDeviceType() const { return deviceType; }

private:
    int32_t deviceType;
};

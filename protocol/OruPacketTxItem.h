#pragma once

#include <array>
#include <cstdint>

// One packet waiting on a control link's transmit queue; the link's PacketBuilder turns it into bytes.
struct OruPacketTxItem
{
    std::array<uint8_t, 25> body{}; // UnitState body; unused by other message types
    int32_t messageType = 0;        // 1 = StatusRequest, 2 = UnitState; anything else builds nothing
};

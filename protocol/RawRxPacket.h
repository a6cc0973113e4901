#pragma once

#include "protocol/PacketHeader.h"

#include <array>
#include <cstdint>

// One packet received on a control link, header included; bytes past length are zero.
struct RawRxPacket
{
    uint64_t length = 0;
    std::array<uint8_t, MaxPacketSize> data{};
};

#pragma once

#include <array>
#include <cstdint>
#include <string>

// A unit's MAC address as six raw bytes, first byte first.
using MacBytes = std::array<uint8_t, 6>;

// "00:1b:2c:0a:ff:03": two lower-case hex digits per byte, leading zeros kept.
std::string macToText(const uint8_t* six);
inline std::string macToText(const MacBytes& mac)
{
    return macToText(mac.data());
}

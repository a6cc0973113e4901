#pragma once

#include <cstdint>

// The kind of an Oru unit. Only the 16- and 24-channel units are listed and controlled; other
// values travel in records and headers and are used through static_cast.
enum VornDeviceTypes : int32_t
{
    DeviceTypeOru16 = 2,
    DeviceTypeOru24 = 4,
    DeviceTypeMax = 9
};

// Header device type meaning "any kind" (the discovery request).
constexpr uint16_t AnyDeviceType = 0xFFFF;

// The 16-bit form a device type takes in bytes 10-11 of a packet header.
constexpr uint16_t headerDeviceType(int32_t deviceType)
{
    return static_cast<uint16_t>(static_cast<uint32_t>(deviceType) & 0xFFFFu);
}

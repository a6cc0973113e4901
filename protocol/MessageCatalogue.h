#pragma once

#include "protocol/VornDeviceTypes.h"

#include <cstddef>
#include <cstdint>

// Message types of the discovery service (port 51000), bytes 8-9 of the header.
enum DiscoveryMessageType : uint16_t
{
    DiscoverRequest = 0,
    SetNameRequest = 1,
    IdentifyRequest = 2
};

// Message types of the control service (53005 / 53006). The same numbers mean other things on
// the discovery service; a packet is read by the service it travels on.
enum ControlMessageType : uint16_t
{
    HeartbeatMessage = 0, // request and reply
    StatusRequest = 1,
    UnitStateMessage = 2 // set and report
};

constexpr uint16_t DiscoveryPort = 51000;
constexpr uint16_t ControlPortOru16 = 53005;
constexpr uint16_t ControlPortOru24 = 53006;

// Control service port of a device type; 0 when that kind has no control link.
constexpr uint16_t controlPortFor(int32_t deviceType)
{
    return deviceType == DeviceTypeOru16 ? ControlPortOru16
                                         : (deviceType == DeviceTypeOru24 ? ControlPortOru24 : 0);
}

constexpr std::size_t MacAddressSize = 6;
constexpr std::size_t UnitChannelCount = 24;

constexpr uint32_t UnitStateBodySize = 25; // 24 mute bytes, then the attenuation code
constexpr std::size_t UnitStateAttenuationOffset = 24;
constexpr uint32_t HeartbeatBodySize = 6; // the link's MAC bytes
constexpr uint32_t SetNameBodySize = 31;
constexpr std::size_t UnitRecordSize = 123;

constexpr std::size_t UnitStatePacketSize = 12 + UnitStateBodySize;
constexpr std::size_t HeartbeatRequestSize = 12 + HeartbeatBodySize;
constexpr std::size_t DiscoverRequestSize = 12;
constexpr std::size_t SetNameRequestSize = 12 + SetNameBodySize;
constexpr std::size_t IdentifyRequestSize = 12;

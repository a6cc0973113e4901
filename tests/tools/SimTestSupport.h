/*
 * Builds the unit configurations, wire bytes and event filters that the simulator tests share.
 * Packets are plain byte vectors, so a test can join several into one write or compare them
 * directly with what a client has read.
 */
#pragma once

#include "protocol/MessageCatalogue.h"
#include "protocol/PacketBuilder.h"
#include "tools/oru-unit-sim/SimEvent.h"
#include "tools/oru-unit-sim/SimUnitConfig.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

// Small builders shared by the simulator tests.
namespace simtest
{
constexpr std::chrono::milliseconds EventWait{3000};

inline SimUnitConfig unitAt(const std::string& address, int32_t deviceType = DeviceTypeOru24)
{
    SimUnitConfig config;
    config.address = address;
    config.deviceType = deviceType;
    return config;
}

// A control packet as the app builds it: StatusRequest (1) or UnitState (2).
inline std::vector<uint8_t> controlPacket(int32_t deviceType, int32_t messageType,
                                          const std::array<uint8_t, UnitStateBodySize>& body = {})
{
    OruPacketTxItem item;
    item.body = body;
    item.messageType = messageType;
    std::array<uint8_t, MaxPacketSize> out{};
    std::size_t length = 0;
    const PacketBuilder build(deviceType);
    build(item, out, length);
    // The builder reports through length how much of the buffer it filled; the rest of out is
    // dropped.
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length)};
}

// Encodes the fields as given, without checks, so a test can announce a body that does not follow
// or use a wrong magic.
inline std::vector<uint8_t> header(uint32_t bodyLength, uint32_t magic, uint16_t messageType,
                                   uint16_t deviceType)
{
    std::vector<uint8_t> bytes(HeaderSize);
    PacketHeader{bodyLength, magic, messageType, deviceType}.encodeTo(bytes.data());
    return bytes;
}

inline std::vector<uint8_t> join(std::vector<uint8_t> first, const std::vector<uint8_t>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Matches an event of one unit, service and kind.
inline auto eventOf(const std::string& unitMac, const char* service, const char* kind)
{
    // Copies unitMac, but only the pointers service and kind, so those strings must outlive the
    // filter.
    return [=](const SimEvent& event) { return event.unit == unitMac && event.is(service, kind); };
}
} // namespace simtest

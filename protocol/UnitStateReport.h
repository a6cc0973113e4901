#pragma once

#include "protocol/MessageCatalogue.h"
#include "protocol/OruPacketTxItem.h"
#include "protocol/RawRxPacket.h"

#include <array>
#include <cstdint>
#include <optional>

// A unit's channel mutes and attenuation as reported in a UnitState packet.
struct UnitStateReport
{
    std::array<bool, UnitChannelCount> mutes{}; // any non-zero byte means muted
    uint8_t attenuationCode = 0;                // attenuation is -0.5 dB per step

    double attenuationDb() const { return -0.5 * attenuationCode; }

    bool operator==(const UnitStateReport& other) const
    {
        return mutes == other.mutes && attenuationCode == other.attenuationCode;
    }
    bool operator!=(const UnitStateReport& other) const { return !(*this == other); }

    // The UnitState body that sets this state: 24 mute bytes (1 muted, 0 not), then the code.
    std::array<uint8_t, UnitStateBodySize> toBody() const;
    // The transmit item that sends this state to a unit.
    OruPacketTxItem toTxItem() const;

    // The panel's test for a status reply: length 37, magic, body 25, type 2, and the header's
    // device type equal to the selected unit's.
    static bool accepts(const RawRxPacket& packet, int32_t unitDeviceType);
    static std::optional<UnitStateReport> fromPacket(const RawRxPacket& packet, int32_t unitDeviceType);
};

#pragma once

#include "protocol/UnitStateReport.h"

#include <cstdint>
#include <optional>

// What one change sets on a unit: some channel mutes, the attenuation, or both. Everything else
// keeps what the unit has, so a change applies on top of any state.
struct UnitChange
{
    uint32_t muteMask = 0;  // bit c-1 for channel c: this change sets that channel
    uint32_t mutedBits = 0; // within muteMask: 1 muted, 0 unmuted
    std::optional<uint8_t> attenuationCode;

    static UnitChange mute(uint32_t channelMask, bool muted);
    static UnitChange attenuation(uint8_t code);

    bool empty() const { return muteMask == 0 && !attenuationCode; }
    UnitStateReport appliedTo(UnitStateReport state) const;
    // Whether the state shows what this change sets, leaving out the channels in skipMask and the
    // attenuation when skipAttenuation (fields a later change sets again).
    bool shownBy(const UnitStateReport& state, uint32_t skipMask = 0, bool skipAttenuation = false) const;
};

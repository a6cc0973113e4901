/*
 * Builds changes, lays them over a unit's state and tests whether a reported state shows them,
 * with bit n of both masks standing for index n of the state's mutes.
 */
#include "unit/UnitChange.h"

UnitChange UnitChange::mute(uint32_t channelMask, bool muted)
{
    UnitChange change;
    change.muteMask = channelMask;
    change.mutedBits = muted ? channelMask : 0;
    return change;
}

UnitChange UnitChange::attenuation(uint8_t code)
{
    UnitChange change;
    change.attenuationCode = code;
    return change;
}

UnitStateReport UnitChange::appliedTo(UnitStateReport state) const
{
    for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
        if ((muteMask >> channel) & 1u)
            state.mutes[channel] = ((mutedBits >> channel) & 1u) != 0;
    if (attenuationCode)
        state.attenuationCode = *attenuationCode;
    return state;
}

bool UnitChange::shownBy(const UnitStateReport& state, uint32_t skipMask, bool skipAttenuation) const
{
    // With muteMask 0b0110 and skipMask 0b0100 only index 1 is compared; the state may differ
    // elsewhere and still show the change.
    const uint32_t checked = muteMask & ~skipMask;
    for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
        if (((checked >> channel) & 1u) && state.mutes[channel] != (((mutedBits >> channel) & 1u) != 0))
            return false;
    return skipAttenuation || !attenuationCode || state.attenuationCode == *attenuationCode;
}

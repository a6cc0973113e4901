#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The values a user gives to unit commands, checked before anything is sent. Each parser throws
// CliError (usage) with a message that says what is allowed.
namespace ValueRules
{
constexpr int maxChannel = 24;
constexpr double maxAttenuationDb = 127.5;

// "3", "1,2,5-8" or "all": sorted channel numbers from 1, each once. "all" is every channel of the
// unit, so it is resolved later (empty result with allChannels set).
struct ChannelSelection
{
    std::vector<int> channels;
    bool allChannels = false;

    // The channels for a unit with this many; throws when one lies beyond it.
    std::vector<int> forUnit(int unitChannels, const std::string& unitName) const;
};
ChannelSelection parseChannels(const std::string& text);

// "0", "-12.5", "-127.5": 0 to -127.5 dB in 0.5 dB steps; returns the attenuation code (0..255).
uint8_t parseAttenuation(const std::string& text);

// A new unit name under the rename dialog's rules.
void checkUnitName(const std::string& name);
} // namespace ValueRules

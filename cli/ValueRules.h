#pragma once

#include "protocol/ChannelSet.h"

#include <cstdint>
#include <string>
#include <vector>

// The values a user gives to unit commands, checked by the shared rules before anything is sent;
// a refusal becomes CliError (usage) with the rule's own message.
namespace ValueRules
{
// "3", "1,2,5-8" or "all".
ChannelSet parseChannels(const std::string& text);
// The channels of a set for a unit with this many; throws when one lies beyond it.
std::vector<int> channelsForUnit(const ChannelSet& channels, int unitChannels, const std::string& unitName);
// "0", "-12.5", "-127.5": 0 to -127.5 dB in 0.5 dB steps; returns the attenuation code (0..255).
uint8_t parseAttenuation(const std::string& text);
// A new unit name under the rename dialog's rules.
void checkUnitName(const std::string& name);
} // namespace ValueRules

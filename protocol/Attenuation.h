#pragma once

#include "protocol/ValueResult.h"

#include <cstdint>
#include <optional>
#include <string>

// A unit's attenuation: 0 to -127.5 dB in steps of 0.5 dB, carried as a code (0..255) of
// -0.5 dB per step.
namespace Attenuation
{
constexpr double lowestDb = -127.5;

// Text from a user ("0", "-12.5"): exactly a step, never rounded.
ValueResult<uint8_t> parseExact(const std::string& text);
// A number from a user (an API value): exactly a step, never rounded.
ValueResult<uint8_t> exactCode(double decibels);
// A number from a fader (OSC): the nearer step; nothing when not finite or outside 0..-127.5.
std::optional<uint8_t> nearestCode(double decibels);
// The code in dB; 0 is 0.0, never -0.0.
double toDb(uint8_t code);
} // namespace Attenuation

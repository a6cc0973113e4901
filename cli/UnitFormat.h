#pragma once

#include "discovery/AsyncScanner.h"
#include "protocol/UnitStateReport.h"

#include "unit/UnitJson.h"

#include <chrono>
#include <string>
#include <vector>

// How oru shows units and their state: table rows and text for people, and the model's one JSON
// form (one object per line) for programs. The JSON shape is documented in the README.
namespace UnitFormat
{
using Json = UnitJson::Json;

// Units the app lists and controls: the 16- and 24-channel Oru units.
bool isOruUnit(int32_t deviceType);
int channelCount(int32_t deviceType); // 16, 24, or 0 for other kinds
std::string modelName(int32_t deviceType);

// {"address", "mac", "name", "deviceType", "model", "channels", "updateRequired", "reportedAddress"}
Json unitJson(const FoundUnit& unit);
std::string tableHeader();
std::string tableRow(const FoundUnit& unit);
// "Stage Left (127.0.1.9, 02:4b:49:00:00:09, Kivaron Oru16)"
std::string unitLabel(const FoundUnit& unit);

// Channel numbers from 1 for the muted channels within the unit's count, as "1,3,5-8" or "none".
std::string channelRanges(const std::vector<int>& channels);
std::vector<int> mutedChannels(const UnitStateReport& state, int channels);

// {"unit": {...}, "connected", "attenuationDb", "attenuationCode", "muted": [1, 3], "mutes": [true, ...]}
Json stateJson(const FoundUnit& unit, bool connected, const UnitStateReport* state);
std::string stateText(const FoundUnit& unit, bool connected, const UnitStateReport* state);

// Decimal dB with one digit: "-12.5 dB", "0.0 dB".
std::string decibelText(double db);

// "2026-12-16T03:10:00.123Z"
std::string timestampUtc(std::chrono::system_clock::time_point when);

// One line of JSON; bytes that are not UTF-8 (from unit names) are replaced.
std::string dumpLine(const Json& json);
} // namespace UnitFormat

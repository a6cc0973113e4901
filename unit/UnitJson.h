#pragma once

#include "protocol/FoundUnit.h"
#include "protocol/UnitStateReport.h"
#include "unit/UnitEvent.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

// The one JSON form of units, their states and the model's events, for every front end (oru's
// --json output, the OSC bridge's unit list, the web API). Keys keep their order and meaning; new
// keys are only ever added at the end.
namespace UnitJson
{
using Json = nlohmann::ordered_json;

// {"address", "mac", "name", "deviceType", "model", "channels", "updateRequired", "reportedAddress"}
Json unit(const FoundUnit& unit);
// {"unit": {...}, "connected", "attenuationDb", "attenuationCode", "muted": [1, 3], "mutes": [true, ...]};
// the state keys are left out without a report.
Json state(const FoundUnit& unit, bool connected, const UnitStateReport* report);
Json state(const UnitView& view);
// {"time", "event": "connection", "connected", "unit"} and {"time", "event": "state", <state>} as
// oru watch prints them; the other events {"time", "event", "unit"?, "changeId", "outcome", "origin",
// "message"}. With a sequence, "sequence" comes last.
Json event(const UnitEvent& event, bool withSequence);

// Channel numbers from 1 for the muted channels within the unit's count.
std::vector<int> mutedChannels(const UnitStateReport& state, int channels);
// "2026-12-16T03:10:00.123Z"
std::string timestampUtc(std::chrono::system_clock::time_point when);
// One line of JSON; bytes that are not UTF-8 (from unit names) are replaced.
std::string dumpLine(const Json& json);
} // namespace UnitJson

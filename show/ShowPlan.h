#pragma once

#include "protocol/UnitStateReport.h"
#include "protocol/ValueResult.h"
#include "show/Show.h"
#include "unit/UnitChange.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the show's groups and snapshots set on units, worked out without touching any: the plans that
// the command line, the OSC bridge and the web remote hand to the model of the units.
namespace ShowPlan
{
// One unit's part of a recall or a group command: one UnitState's worth of change.
struct UnitPlan
{
    std::string mac;
    UnitChange change;
};

// Every channel of the unit and the attenuation, as the snapshot holds them.
UnitChange snapshotChange(const SnapshotUnit& unit, int channels);
// The unit's reported state as a snapshot holds it.
SnapshotUnit capture(const UnitStateReport& report, int channels);

// Recalling a snapshot: a plan per unit it covers. With onlyGroup, only the group's channels of its
// member units (and a member unit's attenuation when the group holds the whole unit); the other
// channels keep the unit's state. Refused when the snapshot or the group does not exist.
ValueResult<std::vector<UnitPlan>> recall(const Show& show, const std::string& snapshot,
                                          const std::string& onlyGroup = {});
// A group's member channels muted or unmuted, one plan per unit; or its units' attenuation.
ValueResult<std::vector<UnitPlan>> groupMute(const Show& show, const std::string& group, bool muted);
ValueResult<std::vector<UnitPlan>> groupAttenuate(const Show& show, const std::string& group, uint8_t code);

// A group's member channels per unit of the show (bit 0: channel 1), in the order the units first
// appear among its members.
std::vector<std::pair<std::string, uint32_t>> memberChannels(const Show& show, const ShowGroup& group);

// What a plan would change on a unit now: the channels it mutes and unmutes, and the attenuation
// (old, new) when it differs.
struct Difference
{
    std::vector<int> toMute;
    std::vector<int> toUnmute;
    std::optional<std::pair<uint8_t, uint8_t>> attenuation;

    bool empty() const { return toMute.empty() && toUnmute.empty() && !attenuation; }
};
Difference difference(const UnitChange& change, const UnitStateReport& now, int channels);
// A dry run's keys for it: {"mute": [...], "unmute": [...]} and, when it differs,
// "attenuationDb": {"from": 0.0, "to": -12.5}.
nlohmann::ordered_json differenceJson(const Difference& difference);

// UNIT as users name it in show commands: a MAC, an address or a label of a unit of the show.
ValueResult<std::string> findUnit(const Show& show, const std::string& text);
} // namespace ShowPlan

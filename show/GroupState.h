#pragma once

#include "protocol/UnitStateReport.h"
#include "show/Show.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What a group of the show holds now, from its member units' reports: whether its channels are muted,
// unmuted or mixed, and the attenuation its units share. Worked out here for every front end: the web
// API and its live feed publish it, the OSC bridge sends it as feedback.

// The values are the OSC bridge's feedback (/oru/group/<name>/mute i 0|1|2).
enum class GroupMute
{
    Unmuted = 0,
    Muted = 1,
    Mixed = 2
};

// "muted", "unmuted" or "mixed".
const char* groupMuteName(GroupMute mute);

struct GroupState
{
    // Every member channel: muted, unmuted, or mixed; a member unit that has not reported makes it
    // mixed, since nothing is known of its channels.
    GroupMute mute = GroupMute::Unmuted;
    // The same over the member units that have reported (`mute` when none has): what a list of the
    // groups shows, so one unit that is away does not turn what the others report into "mixed".
    GroupMute reportedMute = GroupMute::Unmuted;
    // The attenuation of the member units, when every one has reported the same.
    std::optional<uint8_t> attenuationCode;

    bool operator==(const GroupState& other) const
    {
        return mute == other.mute && reportedMute == other.reportedMute &&
               attenuationCode == other.attenuationCode;
    }
    bool operator!=(const GroupState& other) const { return !(*this == other); }
};

// A unit's last report, or nothing when it has none (or is not known).
using ReportOf = std::function<const UnitStateReport*(const std::string& mac)>;

GroupState groupState(const Show& show, const ShowGroup& group, const ReportOf& reportOf);

// Every group's state followed as units report: which groups changed since they were last told.
class GroupStateTracker
{
public:
    using Changes = std::vector<std::pair<std::string, GroupState>>; // group name, its state now

    // The show as read (again): its groups from now on. Returns the groups whose state differs from
    // what was last told (every group, the first time).
    Changes takeShow(const Show& show, const ReportOf& reportOf);
    // A unit's report changed: the groups it is a member of whose state differs from what was last told.
    Changes unitChanged(const std::string& mac, const ReportOf& reportOf);
    // Every group again (the units were replaced at once).
    Changes allUnitsChanged(const ReportOf& reportOf);

    bool hasShow() const { return show.has_value(); }

private:
    Changes recheck(const std::vector<std::string>& names, const ReportOf& reportOf);

    std::optional<Show> show;
    std::map<std::string, GroupState> told;                       // by group name
    std::map<std::string, std::vector<std::string>> groupsOfUnit; // MAC -> names of its groups
};

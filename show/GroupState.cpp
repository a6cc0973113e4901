/*
 * Works out the mute and attenuation of a group from its units' last reports, and finds which
 * groups changed since they were last told. groupState() computes one state from scratch. The
 * tracker keeps the show, an index from unit to groups and the states last handed out; takeShow
 * fills these and has to come first, since the other calls return nothing until then. Updates end
 * in recheck, which compares and remembers.
 */
#include "show/GroupState.h"

#include "show/ShowPlan.h"

#include <set>

namespace
{
GroupMute muteOf(bool anyMuted, bool anyUnmuted)
{
    if (anyMuted && anyUnmuted)
        return GroupMute::Mixed;
    return anyMuted ? GroupMute::Muted : GroupMute::Unmuted;
}
} // namespace

const char* groupMuteName(GroupMute mute)
{
    switch (mute)
    {
    case GroupMute::Muted:
        return "muted";
    case GroupMute::Unmuted:
        return "unmuted";
    case GroupMute::Mixed:
        break;
    }
    return "mixed";
}

// A group without members ends unmuted with no attenuation, as no flag is ever set.
GroupState groupState(const Show& show, const ShowGroup& group, const ReportOf& reportOf)
{
    bool anyMuted = false;
    bool anyUnmuted = false;
    bool anyUnreported = false;
    bool anyReported = false;
    bool sameAttenuation = true;
    std::optional<uint8_t> attenuation;
    for (const auto& [mac, mask] : ShowPlan::memberChannels(show, group))
    {
        const UnitStateReport* report = reportOf(mac);
        if (report == nullptr)
        {
            anyUnreported = true;
            continue;
        }
        anyReported = true;
        for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
            if ((mask >> channel) & 1u)
                (report->mutes[channel] ? anyMuted : anyUnmuted) = true;
        // Each report is compared with the one before it. That is enough because sameAttenuation
        // never goes back to true: codes 10, 12, 12 still end as not shared.
        if (attenuation && *attenuation != report->attenuationCode)
            sameAttenuation = false;
        attenuation = report->attenuationCode;
    }
    GroupState state;
    state.mute = anyUnreported ? GroupMute::Mixed : muteOf(anyMuted, anyUnmuted);
    state.reportedMute = anyReported ? muteOf(anyMuted, anyUnmuted) : state.mute;
    if (!anyUnreported && sameAttenuation)
        state.attenuationCode = attenuation;
    return state;
}

GroupStateTracker::Changes GroupStateTracker::takeShow(const Show& latest, const ReportOf& reportOf)
{
    show = latest;
    groupsOfUnit.clear();
    std::vector<std::string> names;
    for (const auto& [name, group] : latest.groups)
    {
        names.push_back(name);
        std::set<std::string> units;
        // A unit may be listed as a member more than once; the set keeps the group's name from
        // being indexed, and so rechecked, twice.
        for (const auto& member : group.members)
            if (units.insert(member.mac).second)
                groupsOfUnit[member.mac].push_back(name);
    }
    // A group that left the show is forgotten, so one added later under the same name is told as
    // new.
    for (auto it = told.begin(); it != told.end();)
        it = latest.groups.count(it->first) == 0 ? told.erase(it) : std::next(it);
    return recheck(names, reportOf);
}

GroupStateTracker::Changes GroupStateTracker::unitChanged(const std::string& mac, const ReportOf& reportOf)
{
    const auto groups = groupsOfUnit.find(mac);
    if (groups == groupsOfUnit.end())
        return {};
    return recheck(groups->second, reportOf);
}

GroupStateTracker::Changes GroupStateTracker::allUnitsChanged(const ReportOf& reportOf)
{
    if (!show)
        return {};
    std::vector<std::string> names;
    for (const auto& [name, group] : show->groups)
        names.push_back(name);
    return recheck(names, reportOf);
}

GroupStateTracker::Changes GroupStateTracker::recheck(const std::vector<std::string>& names,
                                                      const ReportOf& reportOf)
{
    Changes changes;
    for (const auto& name : names)
    {
        const GroupState now = groupState(*show, show->groups.at(name), reportOf);
        const auto last = told.find(name);
        if (last != told.end() && last->second == now)
            continue;
        // Counts as told from here on, so the caller has to pass the returned changes on; the next
        // recheck does not repeat them.
        told[name] = now;
        changes.emplace_back(name, now);
    }
    return changes;
}

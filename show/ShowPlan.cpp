/*
 * Turns the groups and snapshots of a show into one planned change per unit, captures a unit's
 * report as a snapshot entry, and compares a planned change with a report to list what would
 * differ. Channels travel as 32-bit masks with channel 1 in bit 0, so every shift uses the channel
 * number less one. Groups are first merged into one mask per unit, and both recall and the group
 * commands build on that. Nothing is kept between calls. An unknown name is refused with a reason,
 * while a member or snapshot entry whose unit is not in the show is skipped.
 */
#include "show/ShowPlan.h"

#include "protocol/Attenuation.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

namespace ShowPlan
{
namespace
{
// An empty list means the whole unit: on 16 channels it gives 0xFFFF, while {1, 3} gives 0x5.
// Numbers outside the unit are dropped, which also bounds the shift below.
uint32_t maskOf(const std::vector<int>& channels, int unitChannels)
{
    uint32_t mask = 0;
    // Shifting a 32-bit value by 32 is undefined, so a unit that wide takes the all-ones branch.
    if (channels.empty())
        return unitChannels >= 32 ? ~0u : (1u << unitChannels) - 1u;
    for (int channel : channels)
        if (channel >= 1 && channel <= unitChannels)
            mask |= 1u << (channel - 1);
    return mask;
}

// The result points into the show's own map, so it is valid only while that group stays there. The
// reason is written only when null is returned.
const ShowGroup* findGroup(const Show& show, const std::string& name, std::string& why)
{
    const auto group = show.groups.find(name);
    if (group == show.groups.end())
    {
        why = "no group named '" + name + "' in the show";
        return nullptr;
    }
    return &group->second;
}

// The member channels of a group per unit, in the order the units first appear.
std::vector<std::pair<std::string, uint32_t>> membersByUnit(const Show& show, const ShowGroup& group,
                                                            std::map<std::string, bool>* wholeUnit = nullptr)
{
    std::vector<std::pair<std::string, uint32_t>> units;
    for (const auto& member : group.members)
    {
        const auto unit = show.units.find(member.mac);
        if (unit == show.units.end())
            continue;
        const uint32_t mask = maskOf(member.channels, unit->second.channels);
        // A unit may appear in several members; their masks are joined, so "1-4" and "3-6" become
        // one entry of 0x3F. A vector is searched rather than a map because the order of first
        // appearance must survive.
        auto known =
            std::find_if(units.begin(), units.end(), [&](const auto& u) { return u.first == member.mac; });
        if (known == units.end())
            units.emplace_back(member.mac, mask);
        else
            known->second |= mask;
        // Only a member without a channel list marks the unit as whole. Listing every channel by
        // number gives the same mask but no mark, and recall treats the two differently.
        if (wholeUnit != nullptr && member.channels.empty())
            (*wholeUnit)[member.mac] = true;
    }
    return units;
}
} // namespace

// The mute mask covers the whole unit, so channels the snapshot does not list are unmuted rather
// than left alone. With {1, 3} on 16 channels, the mask is 0xFFFF and the muted bits are 0x5.
UnitChange snapshotChange(const SnapshotUnit& unit, int channels)
{
    UnitChange change;
    change.muteMask = maskOf({}, channels);
    for (int channel : unit.muted)
        if (channel >= 1 && channel <= channels)
            change.mutedBits |= 1u << (channel - 1);
    change.attenuationCode = unit.attenuationCode;
    return change;
}

// The channel count must not exceed the entries in the report's mutes. Walking upwards leaves the
// muted list sorted, each channel once, as the show file requires.
SnapshotUnit capture(const UnitStateReport& report, int channels)
{
    SnapshotUnit unit;
    for (int channel = 1; channel <= channels; ++channel)
        if (report.mutes[static_cast<std::size_t>(channel - 1)])
            unit.muted.push_back(channel);
    unit.attenuationCode = report.attenuationCode;
    return unit;
}

ValueResult<std::vector<UnitPlan>> recall(const Show& show, const std::string& snapshotName,
                                          const std::string& onlyGroup)
{
    const auto snapshot = show.snapshots.find(snapshotName);
    if (snapshot == show.snapshots.end())
        return ValueResult<std::vector<UnitPlan>>::refused("no snapshot named '" + snapshotName +
                                                           "' in the show");
    std::vector<std::pair<std::string, uint32_t>> only;
    std::map<std::string, bool> wholeUnit;
    if (!onlyGroup.empty())
    {
        std::string why;
        const ShowGroup* group = findGroup(show, onlyGroup, why);
        if (group == nullptr)
            return ValueResult<std::vector<UnitPlan>>::refused(why);
        only = membersByUnit(show, *group, &wholeUnit);
    }
    std::vector<UnitPlan> plans;
    for (const auto& [mac, state] : snapshot->second.units)
    {
        const auto unit = show.units.find(mac);
        if (unit == show.units.end())
            continue;
        UnitChange change = snapshotChange(state, unit->second.channels);
        if (!onlyGroup.empty())
        {
            // Named for the lambda: C++17 does not capture a structured binding, and clang refuses it.
            const auto member = std::find_if(only.begin(), only.end(),
                                             [&key = mac](const auto& u) { return u.first == key; });
            if (member == only.end())
                continue;
            // Both masks are cut to the group. If the snapshot mutes 1 and 3 and the group holds
            // 1-2, the mask becomes 0x3 and the bits 0x1, so channel 3 is not touched.
            change.muteMask &= member->second;
            change.mutedBits &= member->second;
            // The level belongs to the unit as a whole, so it is recalled only when the group
            // takes the whole unit. Looking up an unmarked unit inserts false.
            if (!wholeUnit[mac])
                change.attenuationCode.reset();
        }
        plans.push_back({mac, change});
    }
    return ValueResult<std::vector<UnitPlan>>::accepted(plans);
}

namespace
{
// One plan per unit of a group, from the unit's member channels.
ValueResult<std::vector<UnitPlan>> planGroup(const Show& show, const std::string& name,
                                             const std::function<UnitChange(uint32_t memberMask)>& changeFor)
{
    std::string why;
    const ShowGroup* group = findGroup(show, name, why);
    if (group == nullptr)
        return ValueResult<std::vector<UnitPlan>>::refused(why);
    std::vector<UnitPlan> plans;
    for (const auto& [mac, mask] : membersByUnit(show, *group))
        plans.push_back({mac, changeFor(mask)});
    return ValueResult<std::vector<UnitPlan>>::accepted(plans);
}
} // namespace

ValueResult<std::vector<UnitPlan>> groupMute(const Show& show, const std::string& name, bool muted)
{
    return planGroup(show, name, [muted](uint32_t mask) { return UnitChange::mute(mask, muted); });
}

// The member mask is ignored: a unit gets the code even when only some of its channels are in the
// group, whereas recall drops the level there.
ValueResult<std::vector<UnitPlan>> groupAttenuate(const Show& show, const std::string& name, uint8_t code)
{
    return planGroup(show, name, [code](uint32_t) { return UnitChange::attenuation(code); });
}

std::vector<std::pair<std::string, uint32_t>> memberChannels(const Show& show, const ShowGroup& group)
{
    return membersByUnit(show, group);
}

Difference difference(const UnitChange& change, const UnitStateReport& now, int channels)
{
    Difference result;
    for (int channel = 1; channel <= channels; ++channel)
    {
        const auto index = static_cast<std::size_t>(channel - 1);
        // Channels outside the mask are not part of the change, whatever their state. With mask
        // 0x7, bits 0x5 and channels 2 and 3 now muted, channel 1 is to mute, channel 2 to unmute,
        // and channel 3 already fits.
        if (((change.muteMask >> index) & 1u) == 0)
            continue;
        const bool wanted = ((change.mutedBits >> index) & 1u) != 0;
        if (wanted != now.mutes[index])
            (wanted ? result.toMute : result.toUnmute).push_back(channel);
    }
    if (change.attenuationCode && *change.attenuationCode != now.attenuationCode)
        result.attenuation = std::make_pair(now.attenuationCode, *change.attenuationCode);
    return result;
}

// Both channel lists are written even when empty; the level appears only when it would change.
nlohmann::ordered_json differenceJson(const Difference& difference)
{
    nlohmann::ordered_json json{{"mute", difference.toMute}, {"unmute", difference.toUnmute}};
    if (difference.attenuation)
        json["attenuationDb"] =
            nlohmann::ordered_json{{"from", Attenuation::toDb(difference.attenuation->first)},
                                   {"to", Attenuation::toDb(difference.attenuation->second)}};
    return json;
}

ValueResult<std::string> findUnit(const Show& show, const std::string& text)
{
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::replace(lower.begin(), lower.end(), '-', ':');
    if (show.units.count(lower) != 0)
        return ValueResult<std::string>::accepted(lower);
    std::vector<std::string> matches;
    // Address and label are compared with the text as typed, so case matters here, unlike for the
    // MAC. A unit matching on both counts once.
    for (const auto& [mac, unit] : show.units)
        if (unit.address == text || unit.label == text)
            matches.push_back(mac);
    if (matches.size() == 1)
        return ValueResult<std::string>::accepted(matches.front());
    if (matches.empty())
        return ValueResult<std::string>::refused("no unit '" + text +
                                                 "' in the show (name it by label, address or MAC; "
                                                 "'oru show add' adds units)");
    // Labels can repeat, so an ambiguous name is refused with the matching MACs instead of picking
    // one.
    std::string macs;
    for (const auto& mac : matches)
        macs += (macs.empty() ? "" : ", ") + mac;
    return ValueResult<std::string>::refused("'" + text + "' names " + std::to_string(matches.size()) +
                                             " units of the show (" + macs + "); name one by MAC");
}
} // namespace ShowPlan

// A group's state from its members' reports, and the tracker that tells which groups changed.
#include "show/GroupState.h"
#include "tests/show/ShowTestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace
{

// "Subs": channels 1-4 of Left and all of World; "Fills": channels 5-6 of Left.
Show twoGroups()
{
    Show show;
    show.units[Left] = ShowUnit{"Stage Left", 2, 16, "127.31.0.9", "", {}};
    show.units[World] = ShowUnit{"Monitor World", 4, 24, "127.31.0.21", "", {}};
    // An empty channel list means the whole unit: World counts in Subs with all of its 24
    // channels, which is why the cases below mute every(24) for it.
    show.groups["Subs"].members = {{Left, {1, 2, 3, 4}, {}}, {World, {}, {}}};
    show.groups["Fills"].members = {{Left, {5, 6}, {}}};
    return show;
}

// The lookup keeps a reference to the map, not a copy, so the map must outlive it. A null result
// stands for a unit that has not reported.
ReportOf from(const std::map<std::string, UnitStateReport>& reports)
{
    return [&reports](const std::string& mac) -> const UnitStateReport*
    {
        const auto report = reports.find(mac);
        return report == reports.end() ? nullptr : &report->second;
    };
}

// Channel numbers start at 1: every(3) gives 1, 2, 3, and every(0) an empty list.
std::vector<int> every(int channels)
{
    std::vector<int> all;
    for (int channel = 1; channel <= channels; ++channel)
        all.push_back(channel);
    return all;
}
} // namespace

TEST(GroupState, FollowsTheMemberChannelsOnlyAndCountsAMemberWithoutReportAsUnknown)
{
    const Show show = twoGroups();
    struct Case
    {
        const char* name;
        std::map<std::string, UnitStateReport> reports;
        // A member without a report makes this Mixed, whatever the others say; reportedMute leaves
        // such a member out as long as another one has reported.
        GroupMute mute;
        GroupMute reportedMute;
        // Set when every member has reported and the codes agree. Codes 12 and 40 give none, and
        // so does a 12 beside a unit that is silent.
        std::optional<uint8_t> attenuation;
    };
    const std::vector<Case> cases = {
        {"every member channel muted, others open",
         {{Left, reportOf({1, 2, 3, 4}, 12)}, {World, reportOf(every(24), 12)}},
         GroupMute::Muted,
         GroupMute::Muted,
         12},
        {"a channel outside the group does not count",
         {{Left, reportOf({5, 16}, 0)}, {World, reportOf({}, 0)}},
         GroupMute::Unmuted,
         GroupMute::Unmuted,
         0},
        {"one member channel open",
         {{Left, reportOf({1, 2, 3}, 0)}, {World, reportOf(every(24), 0)}},
         GroupMute::Mixed,
         GroupMute::Mixed,
         0},
        {"the units' attenuations differ",
         {{Left, reportOf({}, 12)}, {World, reportOf({}, 40)}},
         GroupMute::Unmuted,
         GroupMute::Unmuted,
         std::nullopt},
        {"a member has not reported: mixed, but what the others report shows",
         {{Left, reportOf({1, 2, 3, 4}, 12)}},
         GroupMute::Mixed,
         GroupMute::Muted,
         std::nullopt},
        {"no member has reported", {}, GroupMute::Mixed, GroupMute::Mixed, std::nullopt},
    };
    for (const auto& c : cases)
    {
        const GroupState state = groupState(show, show.groups.at("Subs"), from(c.reports));
        EXPECT_EQ(state.mute, c.mute) << c.name;
        EXPECT_EQ(state.reportedMute, c.reportedMute) << c.name;
        EXPECT_EQ(state.attenuationCode, c.attenuation) << c.name;
    }
    EXPECT_STREQ(groupMuteName(GroupMute::Muted), "muted");
    EXPECT_STREQ(groupMuteName(GroupMute::Unmuted), "unmuted");
    EXPECT_STREQ(groupMuteName(GroupMute::Mixed), "mixed");
}

TEST(GroupState, TheTrackerTellsOnlyTheGroupsWhoseStateChanged)
{
    Show show = twoGroups();
    // Nothing is muted and both codes are 0, so Subs and Fills both start as Unmuted with
    // attenuation 0.
    std::map<std::string, UnitStateReport> reports{{Left, reportOf({}, 0)}, {World, reportOf({}, 0)}};
    GroupStateTracker tracker;
    EXPECT_EQ(tracker.takeShow(show, from(reports)).size(), 2u) << "every group, the first time";
    EXPECT_TRUE(tracker.takeShow(show, from(reports)).empty()) << "read again, nothing changed";

    // Channel 9 of Left is in no group; channel 5 is in Fills only.
    reports[Left] = reportOf({9}, 0);
    EXPECT_TRUE(tracker.unitChanged(Left, from(reports)).empty());
    reports[Left] = reportOf({5}, 0);
    // Left is a member of both groups, but muting channel 5 leaves channels 1-4 as they were.
    // Fills now has 5 muted and 6 open, hence Mixed.
    auto changes = tracker.unitChanged(Left, from(reports));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, "Fills");
    EXPECT_EQ(changes[0].second.mute, GroupMute::Mixed);

    // World is in Subs only; its attenuation alone is a change of the group's state.
    reports[World] = reportOf({}, 8);
    // World now reports 8 while Left still reports 0, so the common code of Subs goes from 0 to
    // none; its mute state stays the same.
    changes = tracker.unitChanged(World, from(reports));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, "Subs");
    EXPECT_EQ(changes[0].second.attenuationCode, std::nullopt);

    // A group that is new, or whose members changed, is told; one that went is forgotten.
    show.groups.erase("Fills");
    show.groups["Booth"].members = {{World, {1}, {}}};
    changes = tracker.takeShow(show, from(reports));
    // One change also shows that the erased Fills is not returned and that Subs, whose state is
    // the same, is not told again.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, "Booth");
    // This would have turned Fills from Mixed to Muted. Subs does not look at channels 5 and 6, so
    // nothing is left to tell.
    reports[Left] = reportOf({5, 6}, 0);
    EXPECT_TRUE(tracker.unitChanged(Left, from(reports)).empty()) << "Fills is no longer in the show";

    reports.clear();
    // Subs and Booth were both Unmuted; without any report both fall back to Mixed.
    EXPECT_EQ(tracker.allUnitsChanged(from(reports)).size(), 2u) << "no unit has reported any more";
}

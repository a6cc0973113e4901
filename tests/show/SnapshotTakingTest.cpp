// Taking a snapshot: which units it holds, when it is refused, and how it goes into the show file as
// the file is at that moment.
#include "show/SnapshotTaking.h"
#include "show/ShowStore.h"
#include "tests/show/ShowTestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace
{
// Not one of twoUnits(), so it can get into a snapshot only through addUnit.
const std::string Booth = "02:00:7f:1f:00:0a";

Show twoUnits()
{
    Show show;
    show.units[Left] = ShowUnit{"Stage Left", 2, 16, "127.31.0.9", "", {}};
    show.units[World] = ShowUnit{"Monitor World", 4, 24, "127.31.0.21", "", {}};
    return show;
}

SnapshotTaking::Request request(bool allowMissing, bool beyondShow = false)
{
    // The option's name is part of the request because the refusal quotes it back to the user, as
    // in "(--allow-missing saves the others)".
    return {"Act 1",      "after the interval", "2026-12-16T03:10:00.123Z",
            allowMissing, "--allow-missing",    beyondShow};
}

// Reads the units from `reports`; a unit without one is "NAME not found".
std::function<SnapshotTaking::Reading(const std::string&)>
readingsFrom(const std::map<std::string, UnitStateReport>& reports)
{
    // The map is captured by reference and the readings point into it, so it must outlive both the
    // returned function and every reading made by it. Pass a named map, not a temporary.
    return [&reports](const std::string& mac)
    {
        const auto report = reports.find(mac);
        if (report == reports.end())
            return SnapshotTaking::Reading{nullptr, 0, mac + " not found"};
        return SnapshotTaking::Reading{&report->second, mac == World ? 24 : 16, {}};
    };
}
} // namespace

TEST(SnapshotTaking, AUnitNotReachedOrNoReportAtAllStopsTheSave)
{
    const Show show = twoUnits();
    const std::map<std::string, UnitStateReport> onlyLeft{{Left, reportOf({1, 3}, 25)}};
    const std::map<std::string, UnitStateReport> none;
    struct Case
    {
        const char* name;
        // A reference, not a copy: the maps are declared before the cases and outlive them.
        const std::map<std::string, UnitStateReport>& reports;
        SnapshotTaking::Request request;
        std::optional<std::string> refusal;
    };
    // With only Left reporting, World's absence refuses the save unless missing units are allowed.
    // With no report at all, allowing missing units does not help, since the snapshot would be
    // empty; beyondShow then only changes the wording from "no unit of the show" to "no unit".
    const std::vector<Case> cases = {
        {"a missing unit", onlyLeft, request(false),
         "snapshot 'Act 1' not saved: " + World + " not found (--allow-missing saves the others)"},
        {"a missing unit, allowed", onlyLeft, request(true), std::nullopt},
        {"nothing reported", none, request(true),
         std::string("snapshot 'Act 1' not saved: no unit of the show reported its state")},
        {"nothing reported, units beyond the show taken", none, request(true, true),
         std::string("snapshot 'Act 1' not saved: no unit reported its state")},
    };
    for (const auto& c : cases)
    {
        const SnapshotTaking taking(show, c.request, readingsFrom(c.reports));
        EXPECT_EQ(taking.refusal(), c.refusal) << c.name;
    }
}

TEST(SnapshotTaking, MergesIntoTheFileAsItIsThenUnderItsLock)
{
    TemporaryFolder folder;
    ShowStore store(folder / "show.json");
    const Show taken = twoUnits();
    // The file starts with an older "Act 1" in which Left has channel 16 muted and code 0. The
    // merge must replace that entry but keep the `cue` key. `taken` itself has no snapshots, so a
    // kept key can only come from the file.
    ASSERT_TRUE(store.update(
        [&](Show& show) -> std::optional<std::string>
        {
            show = taken;
            show.snapshots["Act 1"].units[Left] = SnapshotUnit{{16}, 0, {}};
            show.snapshots["Act 1"].extra = {{"cue", 12}};
            return std::nullopt;
        }));

    const std::map<std::string, UnitStateReport> reports{{Left, reportOf({1, 3}, 25)},
                                                         {World, reportOf({24}, 0)}};
    // Works from the show as it was before World is forgotten. Both units report, so nothing is
    // missing even though missing units are not allowed.
    SnapshotTaking taking(taken, request(false, true), readingsFrom(reports));
    taking.addUnit(Booth, ShowUnit{"Booth", 2, 16, "127.31.0.10", "", {}}, reportOf({2}, 4));
    // Neither this label nor this empty report may win: the checks below expect "Stage Left" and
    // channels 1 and 3.
    taking.addUnit(Left, ShowUnit{"Someone else", 2, 16, "", "", {}}, reportOf({}, 0)); // in the show already
    taking.setMoved({{Left, "127.31.0.99"}});
    ASSERT_FALSE(taking.refusal());

    // Meanwhile another program forgot World.
    ASSERT_TRUE(store.update(
        [](Show& show) -> std::optional<std::string>
        {
            show.units.erase(World);
            return std::nullopt;
        }));
    // The merge runs inside update, on the show the store hands over at that moment. Writing back
    // the older `taken` would bring World into the file again.
    const auto saved = store.update([&](Show& latest) { return taking.mergeInto(latest); });
    ASSERT_TRUE(saved) << saved.error();

    const Show& show = saved.value();
    const Snapshot& snapshot = show.snapshots.at("Act 1");
    // World did report, but it is left out because the list is worked out against the saved show.
    EXPECT_EQ(taking.unitsSaved(show), (std::vector<std::string>{Left, Booth})) << "World is gone";
    EXPECT_EQ(snapshot.units.at(Left).muted, (std::vector<int>{1, 3}));
    EXPECT_EQ(snapshot.units.at(Left).attenuationCode, 25);
    EXPECT_EQ(snapshot.units.at(Booth).muted, (std::vector<int>{2}));
    EXPECT_EQ(snapshot.taken, "2026-12-16T03:10:00.123Z");
    EXPECT_EQ(snapshot.note, "after the interval");
    EXPECT_EQ(snapshot.extra, (nlohmann::ordered_json{{"cue", 12}}))
        << "the replaced snapshot's own keys stay";
    EXPECT_EQ(show.units.at(Left).address, "127.31.0.99") << "the address it answered at is written back";
    EXPECT_EQ(show.units.at(Left).label, "Stage Left");
    EXPECT_EQ(show.units.at(Booth).label, "Booth") << "a unit beyond the show joins it";
    // Loads the file again, so the two entries, Left and Booth, are known to be stored and not
    // just present in the returned show.
    EXPECT_EQ(store.load().value().snapshots.at("Act 1").units.size(), 2u);
}

// oru show, snapshot and group against simulated units on 127.77.40.x - 127.77.49.x: the UnitState each
// unit receives, the show file afterwards and the exit codes. Every run names its own show file in a
// temporary folder.
#include "CliTestSupport.h"
#include "OruProcess.h"
#include "tests/show/ShowTestSupport.h"

#include "cli/CliError.h"
#include "protocol/PacketHeader.h"
#include "show/ShowStore.h"

#include <gtest/gtest.h>

#include <map>

using namespace clitest;

namespace
{
using Json = nlohmann::ordered_json;

// Channels count from 1 as on the command line, while mutes is indexed from 0: stateOf({1, 3, 16},
// 25) sets mutes[0], mutes[2] and mutes[15]. A channel below 1 has no slot, so callers must not
// pass one. Channels not listed keep what a default SimUnitState holds.
SimUnitState stateOf(const std::vector<int>& muted, uint8_t attenuationCode)
{
    SimUnitState state;
    for (int channel : muted)
        state.mutes[static_cast<std::size_t>(channel - 1)] = 1;
    // One code step is half a decibel of attenuation: the tests below expect code 25 to print as
    // -12.5 dB and 255 as -127.5 dB.
    state.attenuation = attenuationCode;
    return state;
}

// Takes the same arguments as stateOf but keeps the channel numbers as a list, the form the show
// file uses. A test can therefore write one pair of values twice, once as what the snapshot asks
// for and once as what the unit must end up with.
SnapshotUnit snapshotOf(const std::vector<int>& muted, uint8_t attenuationCode)
{
    SnapshotUnit unit;
    unit.muted = muted;
    unit.attenuationCode = attenuationCode;
    return unit;
}

// The UnitState body that sets a state: one byte per channel (1 muted), then the attenuation code.
std::vector<uint8_t> bodyOf(const SimUnitState& state)
{
    // The length follows the size of mutes, not the channel count of a unit, so bodies for
    // 16-channel and 24-channel units are equally long. That matches expectUnitStates, which
    // demands the same packet size of both.
    std::vector<uint8_t> body;
    for (const uint8_t mute : state.mutes)
        body.push_back(mute != 0 ? 1 : 0);
    body.push_back(state.attenuation);
    return body;
}

// Any device type other than DeviceTypeOru16 is entered with 24 channels, so a third type would
// need a case of its own here.
ShowUnit showEntry(const std::string& label, int32_t deviceType, const std::string& address)
{
    ShowUnit entry;
    entry.label = label;
    entry.deviceType = deviceType;
    entry.channels = deviceType == DeviceTypeOru16 ? 16 : 24;
    entry.address = address;
    return entry;
}

// The label becomes the unit's own name, which is why the tests can refer to a unit as "Stage
// Left/1-4" once its entry is saved.
ShowUnit showEntry(const SimulatedUnit& unit)
{
    return showEntry(unit.name(), unit.deviceType(), unit.address());
}

// The "result" of each unit's JSON line, by MAC.
std::map<std::string, std::string> resultsByMac(const std::string& out)
{
    // Lines without both a "unit" and a "result" are passed over, so other JSON lines in the
    // output do no harm. If a MAC came twice, the later line would win; tests that compare the
    // whole map therefore check which units were reported and how, but not how often.
    std::map<std::string, std::string> results;
    for (const auto& line : lines(out))
    {
        const auto json = parseLine(line);
        if (json.is_object() && json.contains("unit") && json.contains("result"))
            results[json["unit"]["mac"].get<std::string>()] = json["result"].get<std::string>();
    }
    return results;
}

// Each test sets block, adds its units, starts the simulator and writes a show file, then runs oru
// as a separate process. What oru did is judged from three sides: its output and exit code, the
// events and states of the simulated units, and the show file read back from disk.
class ShowCommandTest : public ::testing::Test
{
protected:
    // showFile is built from folder, so folder has to stay declared before it: members are
    // initialised in the order of their declaration, not in the order of this list.
    ShowCommandTest() : showFile(folder / "show.json")
    {
        // A unit that keeps its own state takes each UnitState and goes straight back, on the
        // simulator's thread, before it reads the next request: its reports never show the change.
        sim.eventLog().setSink(
            [this](const SimEvent& event)
            {
                // The sink sees other events as well; anything but an incoming UnitState on the
                // control connection leaves the units alone.
                if (!event.isMessage(SimEvent::Control, UnitStateMessage))
                    return;
                // This lookup runs on the simulator's thread without a lock. It is sound because
                // keepsItsState is filled before the simulator starts and not changed afterwards.
                const auto held = keepsItsState.find(event.address);
                if (held != keepsItsState.end())
                    held->second.first->setState(held->second.second);
            });
    }

    // The address is computed from block at the moment of the call, so a test must set block
    // first. Without a state argument the unit starts with a default SimUnitState.
    SimulatedUnit& addUnit(int host, int32_t deviceType, const std::string& name,
                           const SimUnitState& state = {})
    {
        auto config = unit(address(block, host), deviceType, name);
        config.state = state;
        return sim.addUnit(config);
    }
    // Call before sim.start().
    void keepState(SimulatedUnit& unit) { keepsItsState[unit.address()] = {&unit, unit.state()}; }

    std::string at(int host) const { return address(block, host); }

    // ASSERT_TRUE returns from this helper alone: if saving fails, the test is marked as failed
    // but carries on with the old file.
    void saveShow(const Show& show)
    {
        ShowStore store(showFile);
        const auto saved = store.update(
            [&](Show& file) -> std::optional<std::string>
            {
                // Replaces the whole content instead of merging into it. Whatever oru has written
                // since is lost unless the caller started from loadShow().
                file = show;
                return std::nullopt;
            });
        ASSERT_TRUE(saved) << saved.error();
    }
    // Opens a fresh store on each call, so it returns what the oru process left on disk. A
    // function that returns a value cannot use ASSERT, hence a failed load is recorded with EXPECT
    // and an empty Show handed back for the test to go on with.
    Show loadShow() const
    {
        const auto loaded = ShowStore(showFile).load();
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded ? loaded.value() : Show{};
    }

    // oru with this test's show file.
    OruResult oru(std::vector<std::string> arguments) const
    {
        // Appended last, so tests write just the command and its own arguments. Use this directly
        // for commands that work on the show file or are turned down before they reach a unit.
        arguments.insert(arguments.end(), {"--show", showFile.string()});
        return runOru(arguments);
    }
    // A command that reaches units, waiting up to 4 s for each answer (sanitizer builds are slow).
    OruResult oruReaching(std::vector<std::string> arguments) const
    {
        // Passes through oru(), which adds the show file: {"snapshot", "save", "Act 1"} runs as
        // snapshot save "Act 1" --timeout 4000 --show and the file.
        arguments.insert(arguments.end(), {"--timeout", "4000"});
        return oru(arguments);
    }

    // Each unit named received exactly one UnitState since event `from`, carrying its state; no other
    // unit received any.
    void expectUnitStates(std::size_t from,
                          const std::vector<std::pair<const SimulatedUnit*, SimUnitState>>& expected) const
    {
        // Groups the events by address. Expected units are taken out one by one, and what remains
        // at the end was sent to a unit that should have received nothing. An empty `expected`
        // thus asserts that no UnitState went out at all.
        std::map<std::string, std::vector<SimEvent>> received;
        for (const auto& event : unitStatesReceived(sim, from))
            received[event.address].push_back(event);
        for (const auto& [unit, state] : expected)
        {
            SCOPED_TRACE(unit->name());
            // A copy, because the entry is erased on the next line. For a unit that received
            // nothing, operator[] yields an empty list, so the size check below fails with 0
            // instead of the lookup throwing.
            const auto got = received[unit->address()];
            received.erase(unit->address());
            ASSERT_EQ(got.size(), 1u);
            // Has to come before the comparison: cutting the header off a packet shorter than
            // HeaderSize would step past its end.
            ASSERT_EQ(got[0].bytes.size(), UnitStatePacketSize);
            EXPECT_EQ(std::vector<uint8_t>(got[0].bytes.begin() + HeaderSize, got[0].bytes.end()),
                      bodyOf(state));
        }
        for (const auto& [address, events] : received)
            EXPECT_TRUE(events.empty()) << address << " received " << events.size() << " UnitState";
    }

    // Declared first and so destroyed last, after the simulator and everything else that might
    // still use the folder.
    TemporaryFolder folder;
    const std::filesystem::path showFile;
    // Third number of the unit addresses: with block 40, host 9 is 127.77.40.9. Each test takes
    // its own block, so a scan of one test's /24 does not meet the units of another.
    int block = 0;
    std::map<std::string, std::pair<SimulatedUnit*, SimUnitState>> keepsItsState; // by address
    UnitSimulator sim; // stops first: the sink above never outlives what it uses
};
} // namespace

// First checks that looking at a difference changes nothing, then recalls the same snapshot from
// four starting points, so that each unit is seen both needing a change and already being where
// the snapshot wants it.
TEST_F(ShowCommandTest, RecallSendsEachUnitItsSnapshotInOneUnitStateAndNothingToAUnitAlreadyThere)
{
    block = 40;
    auto& sixteen = addUnit(9, DeviceTypeOru16, "Stage Left", stateOf({2}, 0));
    auto& twentyFour = addUnit(21, DeviceTypeOru24, "Monitor World", stateOf({}, 10));
    sim.start();
    Show show;
    show.units[sixteen.macText()] = showEntry(sixteen);
    show.units[twentyFour.macText()] = showEntry(twentyFour);
    show.snapshots["Act 1"].taken = "2026-12-16T03:10:00.000Z";
    show.snapshots["Act 1"].units[sixteen.macText()] = snapshotOf({1, 3, 16}, 25);
    show.snapshots["Act 1"].units[twentyFour.macText()] = snapshotOf({2, 17, 24}, 255);
    saveShow(show);
    // The same numbers as in the snapshot above, in the form the units hold. Change both together.
    const SimUnitState sixteenAct = stateOf({1, 3, 16}, 25);
    const SimUnitState twentyFourAct = stateOf({2, 17, 24}, 255);

    // A dry run and a diff print the difference and send nothing.
    std::size_t from = sim.eventCount();
    const auto dryRun = oruReaching({"snapshot", "recall", "Act 1", "--dry-run"});
    expectExit(dryRun, ExitSuccess);
    // The unit has channel 2 muted and code 0; the snapshot wants 1, 3 and 16 muted and code 25.
    // So three channels are to be muted, one unmuted, and the attenuation goes from 0.0 to 25 *
    // 0.5 = 12.5 dB down.
    EXPECT_NE(dryRun.out.find("Stage Left (" + sixteen.macText() +
                              "): mute 1,3,16, unmute 2, attenuation 0.0 dB -> -12.5 dB"),
              std::string::npos)
        << dryRun.out;
    // Nothing was muted here, so the line has no unmute part. Code 10 reads as -5.0 dB and the
    // highest code, 255, as -127.5 dB.
    EXPECT_NE(dryRun.out.find("Monitor World (" + twentyFour.macText() +
                              "): mute 2,17,24, attenuation -5.0 dB -> -127.5 dB"),
              std::string::npos)
        << dryRun.out;
    const auto diff = oruReaching({"snapshot", "diff", "Act 1", "--json"});
    expectExit(diff, ExitSuccess);
    const auto diffLines = lines(diff.out);
    ASSERT_EQ(diffLines.size(), 2u) << diff.out;
    for (const auto& line : diffLines)
    {
        const auto json = parseLine(line);
        EXPECT_EQ(json["result"], "dryRun");
        if (json["unit"]["mac"] == sixteen.macText())
        {
            EXPECT_EQ(json["mute"], Json::array({1, 3, 16}));
            EXPECT_EQ(json["unmute"], Json::array({2}));
            EXPECT_EQ(json["attenuationDb"], (Json{{"from", 0.0}, {"to", -12.5}}));
        }
        else
            EXPECT_EQ(json["mute"], Json::array({2, 17, 24}));
    }
    // `from` was taken before the dry run, so this covers the dry run and the diff together.
    expectUnitStates(from, {});
    EXPECT_EQ(sixteen.state(), stateOf({2}, 0));
    // The active snapshot is the one last recalled; neither a dry run nor a diff may set it.
    EXPECT_EQ(loadShow().active, "");

    struct Step
    {
        const char* what;
        SimUnitState sixteenBefore;
        SimUnitState twentyFourBefore;
        std::vector<const SimulatedUnit*> changed;
    };
    // The third and fourth steps differ from the snapshot in one detail each: channel 24 not yet
    // muted, and code 24 instead of 25, a single half-decibel step. Even that must lead to a
    // UnitState, and to the differing unit alone.
    const Step steps[] = {
        {"both differ", stateOf({2}, 0), stateOf({}, 10), {&sixteen, &twentyFour}},
        {"both already there", sixteenAct, twentyFourAct, {}},
        {"only the 24-channel unit differs", sixteenAct, stateOf({2, 17}, 255), {&twentyFour}},
        {"only the 16-channel unit's attenuation differs",
         stateOf({1, 3, 16}, 24),
         twentyFourAct,
         {&sixteen}},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.what);
        // Set at the simulator, behind oru's back: the recall can learn of the difference only by
        // asking the units, not from anything it remembers of the previous step.
        sixteen.setState(step.sixteenBefore);
        twentyFour.setState(step.twentyFourBefore);
        from = sim.eventCount();
        const auto recall = oruReaching({"snapshot", "recall", "Act 1", "--json"});
        expectExit(recall, ExitSuccess);
        std::vector<std::pair<const SimulatedUnit*, SimUnitState>> expected;
        // Starts with both units as "unchanged"; the loop below overwrites the ones this step
        // expects to be sent something.
        std::map<std::string, std::string> results{{sixteen.macText(), "unchanged"},
                                                   {twentyFour.macText(), "unchanged"}};
        for (const auto* unit : step.changed)
        {
            expected.emplace_back(unit, unit == &sixteen ? sixteenAct : twentyFourAct);
            results[unit->macText()] = "applied";
        }
        EXPECT_EQ(resultsByMac(recall.out), results) << recall.out;
        expectUnitStates(from, expected);
        // Holds in every step, whether the unit was sent a UnitState or was already there.
        EXPECT_EQ(sixteen.state(), sixteenAct);
        EXPECT_EQ(twentyFour.state(), twentyFourAct);
    }
    EXPECT_EQ(loadShow().active, "Act 1");

    // The last step left both units as the snapshot wants them, so this recall has nothing to
    // send. It still succeeds and, in the text output, tells the state it found.
    const auto again = oruReaching({"snapshot", "recall", "Act 1"});
    expectExit(again, ExitSuccess);
    EXPECT_NE(again.out.find("Stage Left (" + sixteen.macText() +
                             "): already so, nothing sent (attenuation -12.5 dB, muted 1,3,16)"),
              std::string::npos)
        << again.out;
}

// The 16-channel unit is healthy and part of each snapshot. It shows that trouble with one unit
// neither stops the others from being set nor hides their result.
TEST_F(ShowCommandTest, RecallExitsWithOneForAMissingUnitAndThreeForOneThatDoesNotConfirm)
{
    block = 41;
    const SimUnitState start = stateOf({9}, 4);
    auto& sixteen = addUnit(9, DeviceTypeOru16, "Stage Left", start);
    auto& stubborn = addUnit(22, DeviceTypeOru24, "Stubborn", stateOf({5}, 4));
    auto& mute = addUnit(23, DeviceTypeOru16, "Mute Box");
    // This unit is running but never reports its state. Without a report there is nothing to
    // compare with, and the cases below expect it to count as missing, just like a unit that is
    // not there.
    mute.updateFaults([](SimFaults& faults) { faults.noStatusReply = true; });
    // Records the state the unit has now, channel 5 muted and code 4, as the one it returns to. It
    // must follow addUnit, which sets that state, and precede start.
    keepState(stubborn);
    sim.start();
    const std::string goneMac = "02:4b:49:00:29:1e";

    Show show;
    show.units[sixteen.macText()] = showEntry(sixteen);
    show.units[stubborn.macText()] = showEntry(stubborn);
    show.units[mute.macText()] = showEntry(mute);
    show.units[goneMac] = showEntry("Gone", DeviceTypeOru24, at(30)); // nothing runs there
    const SimUnitState sixteenTarget = stateOf({1, 2, 3, 4}, 20);
    // One target per unit, shared by all cases. The stubborn unit's target is nothing muted and
    // code 0, far enough from its own state that a recall has to send it something.
    const std::map<std::string, SnapshotUnit> targets{{sixteen.macText(), snapshotOf({1, 2, 3, 4}, 20)},
                                                      {stubborn.macText(), snapshotOf({}, 0)},
                                                      {mute.macText(), snapshotOf({7}, 6)},
                                                      {goneMac, snapshotOf({1}, 1)}};
    struct Case
    {
        const char* snapshot;
        std::vector<std::string> others; // besides the 16-channel unit, which always applies
        int exitCode;
        std::map<std::string, std::string> results;
        std::string mentioned;
    };
    // The last case fixes which exit code wins: with one unit missing and another not confirming,
    // the result is ExitNotConfirmed, not ExitNotFound. The missing unit must still be named in
    // the output.
    const Case cases[] = {
        {"a unit is not running",
         {goneMac},
         ExitNotFound,
         {{goneMac, "missing"}},
         "Gone (" + goneMac + ") not found at " + at(30)},
        {"a unit never reports its state",
         {mute.macText()},
         ExitNotFound,
         {{mute.macText(), "missing"}},
         "did not report its state"},
        {"a unit keeps its own state",
         {stubborn.macText()},
         ExitNotConfirmed,
         {{stubborn.macText(), "notConfirmed"}},
         "reports a state without the requested change"},
        {"one missing, one not confirming",
         {goneMac, stubborn.macText()},
         ExitNotConfirmed,
         {{goneMac, "missing"}, {stubborn.macText(), "notConfirmed"}},
         "not found at " + at(30)},
    };
    for (const auto& c : cases)
    {
        // Each case gets a snapshot of its own, named after the case and created by operator[].
        // All of them are saved in one go before the first recall.
        show.snapshots[c.snapshot].units[sixteen.macText()] = targets.at(sixteen.macText());
        for (const auto& mac : c.others)
            show.snapshots[c.snapshot].units[mac] = targets.at(mac);
    }
    saveShow(show);

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.snapshot);
        // The previous case left the unit at its target; without this reset it would be reported
        // as "unchanged" and sent nothing.
        sixteen.setState(start);
        const std::size_t from = sim.eventCount();
        const auto recall = oruReaching({"snapshot", "recall", c.snapshot, "--json"});
        expectExit(recall, c.exitCode);
        auto results = c.results;
        results[sixteen.macText()] = "applied";
        EXPECT_EQ(resultsByMac(recall.out), results) << recall.out;
        EXPECT_NE(recall.out.find(c.mentioned), std::string::npos) << recall.out;
        // Every unit reached gets its state, whatever the others do.
        std::vector<std::pair<const SimulatedUnit*, SimUnitState>> expected{{&sixteen, sixteenTarget}};
        // The stubborn unit does receive its UnitState, equal to a default SimUnitState, and then
        // goes back. The silent unit and the absent one are expected to receive none.
        if (results.count(stubborn.macText()) != 0)
            expected.emplace_back(&stubborn, SimUnitState{});
        expectUnitStates(from, expected);
        EXPECT_EQ(sixteen.state(), sixteenTarget);
        // True in all cases: either the snapshot left this unit out, or the unit undid the change.
        EXPECT_EQ(stubborn.state(), stateOf({5}, 4));
    }
}

TEST_F(ShowCommandTest, RecallOnlyOfAGroupSetsTheGroupsChannelsAndKeepsTheUnitsOtherState)
{
    block = 42;
    auto& sixteen = addUnit(9, DeviceTypeOru16, "Stage Left", stateOf({5, 6}, 8));
    auto& twentyFour = addUnit(21, DeviceTypeOru24, "Monitor World", stateOf({}, 30));
    auto& outside = addUnit(33, DeviceTypeOru16, "Booth");
    sim.start();
    Show show;
    for (const auto* unit : {&sixteen, &twentyFour, &outside})
        show.units[unit->macText()] = showEntry(*unit);
    auto& act = show.snapshots["Act 1"];
    act.units[sixteen.macText()] = snapshotOf({1, 2, 5}, 40);
    act.units[twentyFour.macText()] = snapshotOf({3, 24}, 2);
    act.units[outside.macText()] = snapshotOf({1}, 1);
    saveShow(show);
    // The first member is part of a unit, channels 1 to 4; the second, without a channel list, is
    // a whole unit. This difference decides below whether the attenuation is recalled too.
    const auto grouped = oru({"group", "add", "Front", "Stage Left/1-4", "Monitor World"});
    expectExit(grouped, ExitSuccess);

    // Taken before the dry run and used again after the recall, so a UnitState sent by the dry run
    // would also spoil the second count.
    const std::size_t from = sim.eventCount();
    const auto dryRun = oruReaching({"snapshot", "recall", "Act 1", "--only", "Front", "--dry-run"});
    expectExit(dryRun, ExitSuccess);
    const auto printed = lines(dryRun.out);
    ASSERT_EQ(printed.size(), 2u) << dryRun.out;
    // Within channels 1-4 the snapshot mutes 1 and 2, and the unit has none of the four muted.
    // Channel 5 and the attenuation lie outside the group's part, so neither is mentioned.
    EXPECT_EQ(printed[0], "Stage Left (" + sixteen.macText() + "): mute 1-2");
    EXPECT_EQ(printed[1],
              "Monitor World (" + twentyFour.macText() + "): mute 3,24, attenuation -15.0 dB -> -1.0 dB");
    expectUnitStates(from, {});

    const auto recall = oruReaching({"snapshot", "recall", "Act 1", "--only", "Front"});
    expectExit(recall, ExitSuccess);
    // Channels 1-4 as the snapshot holds them; 5-16 and the attenuation as the unit had them, since the
    // group holds only part of it. The whole 24-channel unit is in the group; Booth is not.
    const SimUnitState sixteenAfter = stateOf({1, 2, 5, 6}, 8);
    const SimUnitState twentyFourAfter = stateOf({3, 24}, 2);
    expectUnitStates(from, {{&sixteen, sixteenAfter}, {&twentyFour, twentyFourAfter}});
    EXPECT_EQ(sixteen.state(), sixteenAfter);
    EXPECT_EQ(twentyFour.state(), twentyFourAfter);
    EXPECT_EQ(outside.state(), SimUnitState{});
}

// Units enter the show through a scan here, not through showEntry, so this also checks the label,
// type, channel count and address that oru itself records.
TEST_F(ShowCommandTest, SaveCapturesWhatTheUnitsReportAndAMissingUnitStopsItUnlessAllowed)
{
    block = 43;
    auto& sixteen = addUnit(9, DeviceTypeOru16, "Stage Left");
    auto& twentyFour = addUnit(21, DeviceTypeOru24, "Monitor World");
    sim.start();
    const auto added = oru({"show", "add", "127.77.43.0/24"});
    expectExit(added, ExitSuccess);
    const Show shown = loadShow();
    ASSERT_EQ(shown.units.size(), 2u);
    EXPECT_EQ(shown.units.at(sixteen.macText()).address, at(9));
    EXPECT_EQ(shown.units.at(sixteen.macText()).channels, 16);
    EXPECT_EQ(shown.units.at(twentyFour.macText()).label, "Monitor World");
    EXPECT_EQ(shown.units.at(twentyFour.macText()).deviceType, DeviceTypeOru24);

    // Changed at the units, not through oru: the snapshot holds what they report.
    sixteen.setState(stateOf({1, 5, 16}, 7));
    twentyFour.setState(stateOf({24}, 255));
    const std::size_t from = sim.eventCount();
    const auto saved = oruReaching({"snapshot", "save", "Act 1", "--note", "house open"});
    expectExit(saved, ExitSuccess);
    EXPECT_NE(saved.out.find("saved snapshot 'Act 1': 2 units"), std::string::npos) << saved.out;
    Show show = loadShow();
    ASSERT_EQ(show.snapshots.count("Act 1"), 1u);
    const Snapshot& act = show.snapshots.at("Act 1");
    EXPECT_EQ(act.note, "house open");
    ASSERT_EQ(act.units.size(), 2u);
    EXPECT_EQ(act.units.at(sixteen.macText()).muted, (std::vector<int>{1, 5, 16}));
    EXPECT_EQ(act.units.at(sixteen.macText()).attenuationCode, 7);
    EXPECT_EQ(act.units.at(twentyFour.macText()).muted, (std::vector<int>{24}));
    EXPECT_EQ(act.units.at(twentyFour.macText()).attenuationCode, 255);
    // Saving a snapshot reads the units and must not send them a UnitState.
    expectUnitStates(from, {});

    const std::string goneMac = "02:4b:49:00:2b:1e";
    // Added to the show just loaded, which already holds "Act 1". As saveShow replaces the whole
    // file, starting from an empty Show would drop that snapshot and fail the last check.
    show.units[goneMac] = showEntry("Gone", DeviceTypeOru16, at(30));
    saveShow(show);
    const std::string before = readBytes(showFile);
    const auto refused = oruReaching({"snapshot", "save", "Act 2"});
    expectExit(refused, ExitNotFound);
    EXPECT_NE(refused.err.find("snapshot 'Act 2' not saved: Gone (" + goneMac + ") not found at " + at(30)),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("--allow-missing"), std::string::npos);
    // Compared byte for byte: a refused save must not even rewrite the file with equal content.
    EXPECT_EQ(readBytes(showFile), before);

    const auto allowed = oruReaching({"snapshot", "save", "Act 2", "--allow-missing", "--json"});
    expectExit(allowed, ExitSuccess);
    const auto json = parseLine(lines(allowed.out).at(0));
    EXPECT_EQ(json["units"], Json::array({sixteen.macText(), twentyFour.macText()}));
    ASSERT_EQ(json["missing"].size(), 1u);
    EXPECT_NE(json["missing"][0].get<std::string>().find("Gone"), std::string::npos);
    const Show after = loadShow();
    ASSERT_EQ(after.snapshots.count("Act 2"), 1u);
    // The missing unit stays in the show but gets no entry in the snapshot; it is listed under
    // "missing" in the output instead.
    EXPECT_EQ(after.snapshots.at("Act 2").units.count(goneMac), 0u);
    EXPECT_EQ(after.snapshots.at("Act 2").units.size(), 2u);
    EXPECT_EQ(after.snapshots.at("Act 1").note, "house open");
}

TEST_F(ShowCommandTest, GroupCommandsChangeOnlyTheMemberChannelsOfEachUnit)
{
    block = 44;
    auto& sixteen = addUnit(9, DeviceTypeOru16, "Stage Left", stateOf({2, 10}, 8));
    auto& twentyFour = addUnit(21, DeviceTypeOru24, "Monitor World", stateOf({1, 23}, 30));
    auto& outside = addUnit(33, DeviceTypeOru16, "Booth", stateOf({4}, 2));
    sim.start();
    Show show;
    for (const auto* unit : {&sixteen, &twentyFour, &outside})
        show.units[unit->macText()] = showEntry(*unit);
    saveShow(show);
    // Stage Left is named twice, with channels 1-4 and with 16, and Monitor World by its address.
    // The listing below keeps the three members apart and in this order, and shows labels whatever
    // form was typed.
    const auto grouped = oru({"group", "add", "Subs", "Stage Left/1-4", at(21) + "/20-24", "Stage Left/16"});
    expectExit(grouped, ExitSuccess);
    const auto listed = oru({"group", "list"});
    expectExit(listed, ExitSuccess);
    EXPECT_EQ(listed.out, "Subs: Stage Left/1-4 Monitor World/20-24 Stage Left/16\n");

    struct Step
    {
        std::vector<std::string> arguments;
        SimUnitState sixteenAfter;
        SimUnitState twentyFourAfter;
    };
    // Each step starts from the state the one before left. Muting adds 1-4 and 16 to channels 2
    // and 10; unmuting then leaves just 10, so channel 2, muted before the group was touched, is
    // unmuted as well. The attenuation belongs to the whole unit: -6.5 dB is code 13 and replaces
    // 8 and 30, though the group holds only some channels.
    const Step steps[] = {
        {{"group", "mute", "Subs"}, stateOf({1, 2, 3, 4, 10, 16}, 8), stateOf({1, 20, 21, 22, 23, 24}, 30)},
        {{"group", "unmute", "Subs"}, stateOf({10}, 8), stateOf({1}, 30)},
        {{"group", "attenuate", "Subs", "-6.5"}, stateOf({10}, 13), stateOf({1}, 13)},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.arguments[1]);
        const std::size_t from = sim.eventCount();
        const auto result = oruReaching(step.arguments);
        expectExit(result, ExitSuccess);
        // Exactly one UnitState per unit, also for Stage Left with its two members: their channels
        // must be merged before sending.
        expectUnitStates(from, {{&sixteen, step.sixteenAfter}, {&twentyFour, step.twentyFourAfter}});
        EXPECT_EQ(sixteen.state(), step.sixteenAfter);
        EXPECT_EQ(twentyFour.state(), step.twentyFourAfter);
    }
    EXPECT_EQ(outside.state(), stateOf({4}, 2));
}

TEST_F(ShowCommandTest, BadInputExitsWithTwoSendsNothingAndLeavesTheShowFileAsItWas)
{
    block = 45;
    auto& sixteen = addUnit(9, DeviceTypeOru16, "Stage Left");
    auto& twentyFour = addUnit(21, DeviceTypeOru24, "Monitor World");
    sim.start();
    Show show;
    show.units[sixteen.macText()] = showEntry(sixteen);
    show.units[twentyFour.macText()] = showEntry(twentyFour);
    show.groups["Subs"].members = {GroupMember{sixteen.macText(), {1, 2}, Json::object()}};
    show.snapshots["Act 1"].units[sixteen.macText()] = snapshotOf({1}, 1);
    saveShow(show);
    const std::string before = readBytes(showFile);
    const std::size_t from = sim.eventCount();

    struct Case
    {
        std::vector<std::string> arguments;
        std::string mentioned;
    };
    // The numbers sit just past the limits: channel 17 of 16 and 25 of 24, -6.3 dB between two
    // half-decibel steps, 0.5 dB above zero, and -128 dB, which would need code 256 where 255 is
    // the highest.
    const Case cases[] = {
        {{"snapshot", "recall", "Act 2"}, "no snapshot named 'Act 2' in the show"},
        {{"snapshot", "diff", "Act 2"}, "no snapshot named 'Act 2' in the show"},
        {{"snapshot", "recall", "Act 1", "--only", "Wings"}, "no group named 'Wings' in the show"},
        {{"snapshot", "delete", "Act 2"}, "no snapshot named 'Act 2' in the show"},
        {{"group", "add", "Front", "Stage Left/1", "Nobody/1-4"}, "no unit 'Nobody' in the show"},
        {{"group", "add", "Front", at(50)}, "no unit '" + at(50) + "' in the show"},
        {{"group", "add", "Front", "Stage Left/17"},
         "channel 17 does not exist: Stage Left has channels 1 to 16"},
        {{"group", "add", "Front", twentyFour.macText() + "/25"}, "channel 25 does not exist"},
        {{"group", "add", "Front", "Stage Left/2-x"}, "'x' is not a channel number"},
        {{"group", "mute", "Wings"}, "no group named 'Wings' in the show"},
        {{"group", "remove", "Wings"}, "no group named 'Wings' in the show"},
        {{"group", "attenuate", "Subs", "-6.3"}, "0 to -127.5 dB in steps of 0.5 dB"},
        {{"group", "attenuate", "Subs", "0.5"}, "0 to -127.5 dB in steps of 0.5 dB"},
        {{"group", "attenuate", "Subs", "-128"}, "0 to -127.5 dB in steps of 0.5 dB"},
        {{"group", "attenuate", "Wings", "-6"}, "no group named 'Wings' in the show"},
        {{"show", "forget", "Nobody"}, "no unit 'Nobody' in the show"},
    };
    for (const auto& c : cases)
    {
        std::string command;
        for (const auto& argument : c.arguments)
            command += argument + " ";
        SCOPED_TRACE(command);
        const auto result = oru(c.arguments);
        expectExit(result, ExitUsage);
        EXPECT_NE(result.err.find(c.mentioned), std::string::npos) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
        EXPECT_EQ(readBytes(showFile), before);
    }
    // Checked once after all cases: oru has to turn bad input down before it connects to a unit,
    // not merely before it sends a UnitState.
    EXPECT_EQ(connectionsSeen(sim), 0u);
    EXPECT_EQ(unitStatesReceived(sim, from).size(), 0u);
}

TEST_F(ShowCommandTest, AUnitThatMovedIsFoundThroughTheTargetsAndItsNewAddressIsSaved)
{
    block = 46;
    const std::string oldAddress = at(9); // nothing answers there any more
    SimUnitConfig config = unit(address(47, 33), DeviceTypeOru24, "Wanderer");
    config.mac = {0x02, 0x4b, 0x49, 0x00, 0x2e, 0x09};
    auto& wanderer = sim.addUnit(config);
    sim.start();
    Show show;
    show.units[wanderer.macText()] = showEntry("Wanderer", DeviceTypeOru24, oldAddress);
    // An empty channel list stands for the whole unit, as the final check shows: muting this group
    // mutes all 24 channels.
    show.groups["All"].members = {GroupMember{wanderer.macText(), {}, Json::object()}};
    show.snapshots["Act 1"].units[wanderer.macText()] = snapshotOf({3}, 12);
    saveShow(show);

    // Without targets it is missing, and the show keeps the address it had.
    const auto lost = oruReaching({"snapshot", "recall", "Act 1"});
    expectExit(lost, ExitNotFound);
    EXPECT_NE(lost.out.find("Wanderer (" + wanderer.macText() + "): missing: Wanderer (" +
                            wanderer.macText() + ") not found at " + oldAddress + " or by the targets"),
              std::string::npos)
        << lost.out;
    EXPECT_EQ(loadShow().units.at(wanderer.macText()).address, oldAddress);
    EXPECT_TRUE(unitStatesReceived(sim).empty());

    // Both spellings of the option and both kinds of target, a whole block and a single address,
    // must lead to the unit.
    const std::vector<std::string> commands[] = {
        {"snapshot", "recall", "Act 1", "-t", "127.77.47.0/24"},
        {"group", "mute", "All", "--target", address(47, 33)},
        {"snapshot", "save", "Act 2", "-t", "127.77.47.0/24"},
        {"snapshot", "diff", "Act 1", "-t", address(47, 33)},
    };
    for (const auto& command : commands)
    {
        SCOPED_TRACE(command[0] + " " + command[1]);
        // The command before has saved the new address. Putting the old one back makes each
        // command find the unit again; it also drops what earlier commands wrote to the file, such
        // as "Act 2".
        show.units[wanderer.macText()].address = oldAddress;
        saveShow(show);
        expectExit(oruReaching(command), ExitSuccess);
        EXPECT_EQ(loadShow().units.at(wanderer.macText()).address, address(47, 33));
    }
    // The recall mutes channel 3 and sets code 12, then the group mute adds the other channels and
    // keeps the code. The save and the diff that follow change nothing at the unit.
    EXPECT_EQ(
        wanderer.state(),
        stateOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}, 12));
}

TEST_F(ShowCommandTest, ForgettingAUnitTakesItOutOfTheGroupsAndSnapshots)
{
    block = 48;
    auto& sixteen = addUnit(9, DeviceTypeOru16, "Stage Left");
    auto& twentyFour = addUnit(21, DeviceTypeOru24, "Monitor World");
    sim.start();
    expectExit(oru({"show", "add", at(9), at(21)}), ExitSuccess);
    expectExit(oru({"group", "add", "Subs", "Stage Left/1-4", "Monitor World/all"}), ExitSuccess);
    expectExit(oruReaching({"snapshot", "save", "Act 1"}), ExitSuccess);

    const auto forgot = oru({"show", "forget", twentyFour.macText()});
    expectExit(forgot, ExitSuccess);
    EXPECT_EQ(forgot.out, "forgot Monitor World (" + twentyFour.macText() + ")\n");
    const Show show = loadShow();
    EXPECT_EQ(show.units.count(twentyFour.macText()), 0u);
    // The group itself survives with its remaining member.
    ASSERT_EQ(show.groups.at("Subs").members.size(), 1u);
    EXPECT_EQ(show.groups.at("Subs").members[0].mac, sixteen.macText());
    EXPECT_EQ(show.snapshots.at("Act 1").units.count(twentyFour.macText()), 0u);
    EXPECT_EQ(show.snapshots.at("Act 1").units.count(sixteen.macText()), 1u);

    const auto listed = oru({"show", "list", "--json"});
    expectExit(listed, ExitSuccess);
    const auto objects = lines(listed.out);
    // One line each for the remaining unit, the group and the snapshot, in that order.
    ASSERT_EQ(objects.size(), 3u) << listed.out;
    EXPECT_EQ(parseLine(objects[0])["unit"]["mac"], sixteen.macText());
    EXPECT_EQ(parseLine(objects[1])["group"], "Subs");
    EXPECT_EQ(parseLine(objects[2])["snapshot"], "Act 1");
    // A count here, whereas snapshot save --json lists the MACs under the same key. It is 1
    // because the forgotten unit has left the snapshot.
    EXPECT_EQ(parseLine(objects[2])["units"], 1);
}

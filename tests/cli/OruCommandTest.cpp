// The oru program as scripts use it, against simulated units on 127.77.x: what it prints, its exit
// codes, and what the units received.
#include "CliTestSupport.h"
#include "OruProcess.h"

#include "cli/CliError.h"

#include <gtest/gtest.h>

using namespace clitest;
using namespace std::chrono_literals;

namespace
{
// Two units on their own block: a 16-channel one with channels 1 and 3 muted, a 24-channel one at
// -12.5 dB.
class OruCommandTest : public ::testing::Test
{
protected:
    // Call this first in a test: at() and blockTarget() build addresses from the block set here,
    // and both unit pointers are null until it has run.
    void startUnits(int blockNumber)
    {
        block = blockNumber;
        auto left = unit(address(block, 9), DeviceTypeOru16, "Stage Left");
        // Mutes are indexed from 0, so entries 0 and 2 are channels 1 and 3.
        left.state.mutes[0] = left.state.mutes[2] = 1;
        auto monitor = unit(address(block, 21), DeviceTypeOru24, "Monitor World");
        // The code counts half decibels of attenuation: 25 x 0.5 dB = 12.5 dB, shown as -12.5 dB.
        monitor.state.attenuation = 25;
        stageLeft = &sim.addUnit(left);
        monitorWorld = &sim.addUnit(monitor);
        sim.start();
    }

    std::string at(int host) const { return address(block, host); }
    std::string blockTarget() const { return "127.77." + std::to_string(block) + ".0/24"; }

    // GoogleTest builds a new fixture for each test, so mutes, names and faults changed in one
    // test do not reach the next.
    UnitSimulator sim;
    SimulatedUnit* stageLeft = nullptr;
    SimulatedUnit* monitorWorld = nullptr;
    int block = 0;
};

} // namespace

TEST_F(OruCommandTest, ScanListsUnitsAsATableOrJsonLinesWithTheDefaultTimeOut)
{
    startUnits(10);
    const auto table = runOru({"scan", blockTarget()});
    expectExit(table, ExitSuccess);
    const auto rows = lines(table.out);
    // One heading row and one row for each of the two units.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].rfind("ADDRESS", 0), 0u);
    EXPECT_NE(table.out.find(at(9) + " "), std::string::npos);
    EXPECT_NE(table.out.find("Kivaron Oru24 24"), std::string::npos);
    EXPECT_NE(table.out.find("Monitor World"), std::string::npos);
    // A /24 has 256 addresses; without the network and broadcast addresses 254 are left to probe.
    EXPECT_NE(table.err.find("2 units found, 254 addresses probed in 1 pass"), std::string::npos)
        << table.err;
    EXPECT_EQ(table.err.find("\r"), std::string::npos); // no progress line off a terminal

    // No unit is set up at host 30. It must add no line to the output and must not turn the exit
    // code into a failure, as the other two answer.
    const auto json = runOru({"scan", "--json", at(21), at(9), at(30)});
    expectExit(json, ExitSuccess);
    const auto objects = lines(json.out);
    ASSERT_EQ(objects.size(), 2u);
    for (const auto& line : objects)
    {
        const auto unitJson = parseLine(line);
        // parseLine does not throw on bad JSON but returns a discarded value, which is not an
        // object, so this check also catches a line that does not parse.
        ASSERT_TRUE(unitJson.is_object()) << line;
        std::vector<std::string> keys;
        for (const auto& item : unitJson.items())
            keys.push_back(item.key());
        // Compares the order of the keys as well as their names; ordered_json keeps them as they
        // were printed.
        EXPECT_EQ(keys, (std::vector<std::string>{"address", "mac", "name", "deviceType", "model", "channels",
                                                  "updateRequired", "reportedAddress"}));
    }
    // The two units may be printed in either order, so the 16-channel one is picked by its
    // address.
    const auto sixteen =
        parseLine(objects[0])["address"] == at(9) ? parseLine(objects[0]) : parseLine(objects[1]);
    EXPECT_EQ(sixteen["name"], "Stage Left");
    EXPECT_EQ(sixteen["deviceType"], 2);
    EXPECT_EQ(sixteen["channels"], 16);
    EXPECT_EQ(sixteen["mac"], stageLeft->macText());
}

TEST_F(OruCommandTest, ScanExitCodesForNothingFoundAndBadTargets)
{
    startUnits(11);
    // Loopback refuses at once where nothing listens.
    const auto nothing = runOru({"scan", at(100), at(101)});
    expectExit(nothing, ExitNotFound);
    EXPECT_TRUE(nothing.out.empty());
    EXPECT_NE(nothing.err.find("0 units found"), std::string::npos);

    // The last entry is an empty argument list: running oru with no command at all is a usage
    // error too.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"scan", "127.77.11.0/8"},
                                                {"scan", "no-such-interface0"},
                                                {"scan", "--passes", "0"},
                                                {"scan", "--timeout", "x"},
                                                {"frobnicate"},
                                                {}})
    {
        const auto result = runOru(bad);
        expectExit(result, ExitUsage);
        EXPECT_TRUE(result.out.empty());
        EXPECT_NE(result.err.find("oru: "), std::string::npos);
    }
    // Counts from the start of the simulator, so it covers the bad commands and also the first
    // scan, whose two addresses belong to no simulated unit.
    EXPECT_EQ(connectionsSeen(sim), 0u);

    // Tests run with the machine's own networks off limits: whatever would read the interface list
    // stops before a probe leaves.
    for (const std::vector<std::string>& local : {std::vector<std::string>{"scan"},
                                                  {"scan", "lo"},
                                                  {"status", "Stage Left"},
                                                  {"watch", "--duration", "1"},
                                                  {"osc", "--port", "39517"}})
    {
        const auto result = runOru(local);
        expectExit(result, ExitUsage);
        EXPECT_NE(result.err.find("ORU_NO_LOCAL_NETWORKS is set"), std::string::npos) << result.err;
    }
    // These two need no network, so they must work under the same restriction that stops the
    // commands above.
    expectExit(runOru({"--version"}), ExitSuccess);
    const auto help = runOru({"--help"});
    expectExit(help, ExitSuccess);
    EXPECT_NE(help.out.find("Exit codes"), std::string::npos);
}

TEST_F(OruCommandTest, StatusPrintsConnectionMutesAndAttenuationOfUnitsByAddressMacOrName)
{
    startUnits(12);
    const auto text = runOru({"status", at(9)});
    expectExit(text, ExitSuccess);
    EXPECT_NE(text.out.find("Stage Left (" + at(9)), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("connection   connected"), std::string::npos);
    EXPECT_NE(text.out.find("muted        1,3"), std::string::npos);

    // By name and by MAC (upper case, dashes): found by a scan of the target.
    std::string mac = monitorWorld->macText();
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values.
    for (auto& c : mac)
        c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto json = runOru({"status", "--json", "Stage Left", mac, "--target", blockTarget()});
    expectExit(json, ExitSuccess);
    const auto reports = lines(json.out);
    ASSERT_EQ(reports.size(), 2u);
    // Relies on the reports coming in the order the units were named on the command line: Stage
    // Left first, then the MAC of Monitor World.
    const auto left = parseLine(reports[0]);
    EXPECT_EQ(left["unit"]["address"], at(9));
    EXPECT_EQ(left["connected"], true);
    // "muted" lists channel numbers from 1, while "mutes" has one entry per channel, hence the 16
    // and 24 below.
    EXPECT_EQ(left["muted"], nlohmann::ordered_json::array({1, 3}));
    EXPECT_EQ(left["mutes"].size(), 16u);
    const auto monitor = parseLine(reports[1]);
    EXPECT_EQ(monitor["attenuationDb"], -12.5);
    EXPECT_EQ(monitor["attenuationCode"], 25);
    EXPECT_EQ(monitor["mutes"].size(), 24u);
    EXPECT_TRUE(unitStatesReceived(sim).empty()); // status only asks
}

TEST_F(OruCommandTest, MuteUnmuteAndAttenuateSendOneUnitStateWithExactlyTheNamedChange)
{
    startUnits(13);
    struct Case
    {
        std::vector<std::string> arguments;
        SimulatedUnit* unit;
        // Makes on a copy of the unit's state the same change the command should make on the unit.
        std::function<void(SimUnitState&)> change;
        std::string printed;
    };
    // The cases build on each other, so their order matters for the printed text. Stage Left
    // starts with 1 and 3 muted; muting 2,5-6 gives 1-3,5-6, and unmuting 1 and 5 from there
    // leaves 2-3,6. Code 255 is the far end of the attenuation range: 255 x 0.5 dB = 127.5 dB.
    const Case cases[] = {
        {{"mute", at(9), "2,5-6"},
         stageLeft,
         [](SimUnitState& s) { s.mutes[1] = s.mutes[4] = s.mutes[5] = 1; },
         "muted        1-3,5-6"},
        {{"unmute", at(9), "1,5"},
         stageLeft,
         [](SimUnitState& s) { s.mutes[0] = s.mutes[4] = 0; },
         "muted        2-3,6"},
        {{"mute", at(21), "all"},
         monitorWorld,
         [](SimUnitState& s) { s.mutes.fill(1); },
         "muted        1-24"},
        {{"unmute", "Monitor World", "all", "-t", at(21)},
         monitorWorld,
         [](SimUnitState& s) { s.mutes.fill(0); },
         "muted        none"},
        {{"attenuate", at(21), "-127.5"},
         monitorWorld,
         [](SimUnitState& s) { s.attenuation = 255; },
         "attenuation  -127.5 dB"},
        {{"attenuate", at(9), "0"},
         stageLeft,
         [](SimUnitState& s) { s.attenuation = 0; },
         "attenuation  0.0 dB"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments[2]);
        // Copied before the command runs; read afterwards, it would already hold the change and
        // the comparison would prove nothing.
        SimUnitState expected = c.unit->state();
        c.change(expected);
        // Events pile up over all cases, so only those from this index on belong to this command.
        const std::size_t from = sim.eventCount();
        const auto result = runOru(c.arguments);
        expectExit(result, ExitSuccess);
        EXPECT_NE(result.out.find(c.printed), std::string::npos) << result.out;

        const auto states = unitStatesReceived(sim, from);
        // An assertion rather than an expectation, because the lines below read states[0].
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(states[0].address, c.unit->address());
        // The message is compared with the whole expected state, so a channel or an attenuation
        // that the command did not name must be sent as it was.
        EXPECT_EQ(*states[0].mutes, expected.mutes);
        EXPECT_EQ(*states[0].attenuation, expected.attenuation);
        EXPECT_EQ(c.unit->state(), expected);
        // Read on connecting, read again just before the change, change, read again: three status
        // requests around the one UnitState, the second answered just before it.
        int requests = 0;
        const auto events = sim.events();
        for (std::size_t i = from; i < events.size(); ++i)
            requests += events[i].isMessage(SimEvent::Control, StatusRequest) ? 1 : 0;
        EXPECT_EQ(requests, 3);
    }
}

TEST_F(OruCommandTest, RefusedChannelsValuesAndNamesSendNothing)
{
    startUnits(14);
    const auto before = stageLeft->state();
    struct Case
    {
        std::vector<std::string> arguments;
        std::string mentioned;
    };
    // The values sit just outside what is allowed: channel 17 of 16, channel 0 where counting
    // starts at 1, -12.3 between two half-decibel steps, -128 one step beyond -127.5 (it would
    // need code 256), and a name of 30 characters where 29 is the limit.
    const Case cases[] = {
        {{"mute", at(9), "17"}, "channel 17 does not exist: Stage Left has channels 1 to 16"},
        {{"mute", at(9), "0"}, "channel 0 does not exist"},
        {{"unmute", at(9), "3-x"}, "'x' is not a channel number"},
        {{"attenuate", at(9), "-12.3"}, "0 to -127.5 dB in steps of 0.5 dB"},
        {{"attenuate", at(9), "6"}, "0 to -127.5 dB in steps of 0.5 dB"},
        {{"attenuate", at(9), "-128"}, "0 to -127.5 dB in steps of 0.5 dB"},
        {{"rename", at(9), "Stage#Left!"}, "characters a unit name may not have: # !"},
        {{"rename", at(9), std::string(30, 'n')}, "at most 29"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[2]);
        const auto result = runOru(c.arguments);
        expectExit(result, ExitUsage);
        EXPECT_NE(result.err.find(c.mentioned), std::string::npos) << result.err;
        EXPECT_TRUE(result.out.empty());
    }
    // Checked once after the loop, so it covers every case above.
    EXPECT_TRUE(unitStatesReceived(sim).empty());
    EXPECT_EQ(stageLeft->state(), before);
    EXPECT_EQ(stageLeft->name(), "Stage Left");
}

TEST_F(OruCommandTest, RenameSendsTheNameAndConfirmsItFromTheUnitsRecordIdentifyReachesTheUnit)
{
    startUnits(15);
    const auto renamed =
        runOru({"rename", "--json", "Stage Left", "Front Fill 2", "--target", blockTarget()});
    expectExit(renamed, ExitSuccess);
    // at(0) throws when nothing was printed, which fails the test instead of reading past the end.
    const auto json = parseLine(lines(renamed.out).at(0));
    EXPECT_EQ(json["name"], "Front Fill 2");
    EXPECT_EQ(json["previousName"], "Stage Left");
    EXPECT_EQ(stageLeft->name(), "Front Fill 2");
    // Keeps the list in a variable because setName points into it and is used below.
    const auto renames = sim.events();
    const auto setName = std::find_if(renames.begin(), renames.end(),
                                      [](const SimEvent& event)
                                      { return event.isMessage(SimEvent::Discovery, SetNameRequest); });
    ASSERT_NE(setName, renames.end());
    EXPECT_EQ(*setName->name, "Front Fill 2");

    const std::size_t from = sim.eventCount();
    const auto identify = runOru({"identify", at(21)});
    expectExit(identify, ExitSuccess);
    EXPECT_NE(identify.out.find("identify sent: Monitor World"), std::string::npos);
    // Waits up to 3 s for the request instead of expecting it to be recorded by the time the
    // command has exited, and looks only at events from `from` on.
    const auto identified = sim.waitForEvent(
        [](const SimEvent& event) { return event.isMessage(SimEvent::Discovery, IdentifyRequest); }, 3000ms,
        from);
    ASSERT_TRUE(identified);
    EXPECT_EQ(identified->address, at(21));
}

TEST_F(OruCommandTest, UnitsThatDoNotAnswerEndWithExitCodeOneAfterTheTimeOut)
{
    startUnits(16);
    // The two faults stop a command at different stages: without heartbeat replies the control
    // link does not count as answered, while without status replies the link is up but the state
    // stays unknown.
    stageLeft->updateFaults([](SimFaults& faults) { faults.noHeartbeatReply = true; });
    monitorWorld->updateFaults([](SimFaults& faults) { faults.noStatusReply = true; });

    const auto noLink = runOru({"status", at(9), "--timeout", "1500"});
    expectExit(noLink, ExitNotFound);
    EXPECT_NE(noLink.err.find("did not answer on its control link within 1500 ms"), std::string::npos)
        << noLink.err;
    // Shows that the command used up the time it was given instead of giving up early.
    EXPECT_GE(noLink.elapsed, 1500ms);

    const auto noReport = runOru({"mute", at(21), "1", "--timeout", "1500"});
    expectExit(noReport, ExitNotFound);
    EXPECT_NE(noReport.err.find("did not report its state"), std::string::npos) << noReport.err;
    EXPECT_TRUE(unitStatesReceived(sim).empty()); // nothing changes without a state to change

    // No simulated unit has this address, so the failure is reported as nobody answering, not as a
    // silent control link.
    const auto nobody = runOru({"status", at(50)});
    expectExit(nobody, ExitNotFound);
    EXPECT_NE(nobody.err.find("no unit answered at " + at(50)), std::string::npos);

    const auto noName = runOru({"identify", "Nobody", "-t", blockTarget()});
    expectExit(noName, ExitNotFound);
    EXPECT_NE(noName.err.find("no unit named 'Nobody' found"), std::string::npos);
}

TEST_F(OruCommandTest, ANameOfSeveralUnitsIsAmbiguousAndAnotherAddressInTheRecordIsWarnedAbout)
{
    startUnits(17);
    // A second simulator in the same block puts another unit with the name Stage Left at host 40,
    // so a scan of the block finds two matches.
    UnitSimulator twins;
    twins.addUnit(unit(at(40), DeviceTypeOru16, "Stage Left"));
    twins.start();
    const auto ambiguous = runOru({"status", "Stage Left", "-t", blockTarget()});
    expectExit(ambiguous, ExitAmbiguous);
    // Both addresses must be in the message, so that the user can name the unit by address
    // instead.
    EXPECT_NE(ambiguous.err.find(at(9)), std::string::npos);
    EXPECT_NE(ambiguous.err.find(at(40)), std::string::npos);

    const auto record =
        UnitRecord::make(DeviceTypeOru24, "Behind NAT", {0x02, 0x4b, 0x49, 0, 0, 0x45}, {10, 9, 8, 7}, false);
    FixedRecordResponder responder(at(60), record);
    const auto scan = runOru({"scan", "--json", at(60)});
    expectExit(scan, ExitSuccess);
    const auto json = parseLine(lines(scan.out).at(0));
    // The address that answered is the one to use; the one in the record is only passed on as
    // reportedAddress.
    EXPECT_EQ(json["address"], at(60));
    EXPECT_EQ(json["reportedAddress"], "10.9.8.7");
    EXPECT_NE(scan.err.find("answered at " + at(60) + " but reports address 10.9.8.7; using " + at(60)),
              std::string::npos)
        << scan.err;
}

// Unit resolution reports every unit it could not resolve in one message, against simulated units.
#include "CliTestSupport.h"
#include "OruProcess.h"

#include "cli/CliError.h"

#include <gtest/gtest.h>

using namespace clitest;

// Each case runs the tool once with "status", its own list of units and the target block, then
// checks the exit code, the empty standard output and the single error line.
TEST(OruUnitResolution, EveryMissingAndAmbiguousUnitIsReportedInOneMessage)
{
    const int block = 32;
    const std::string blockTarget = "127.77.32.0/24";
    UnitSimulator sim;
    // The two holders of "Twin" differ in device type while those of "Pair" share one, so a name
    // counts as ambiguous whatever the types are.
    sim.addUnit(unit(address(block, 9), DeviceTypeOru16, "Twin"));
    sim.addUnit(unit(address(block, 21), DeviceTypeOru24, "Twin"));
    sim.addUnit(unit(address(block, 40), DeviceTypeOru16, "Pair"));
    sim.addUnit(unit(address(block, 41), DeviceTypeOru16, "Pair"));
    sim.addUnit(unit(address(block, 50), DeviceTypeOru24, "Solo"));
    sim.start();
    const std::string absentMac = "02:4b:49:00:00:99";
    const std::string twinItem = "the name 'Twin' belongs to 2 units (";
    const std::string pairItem = "the name 'Pair' belongs to 2 units (";

    struct Case
    {
        std::vector<std::string> units;
        int exitCode;
        std::vector<std::string> items; // in this order, each once
        std::vector<int> hostsListed;   // the units of the ambiguous names, by their addresses
    };
    // Items are expected in the order in which their units first appear in the arguments, so an
    // ambiguous name may come before or after a missing unit.
    const Case cases[] = {
        // A missing unit outweighs an ambiguous name; a name given twice is reported once.
        {{"Twin", absentMac, "Solo", "Nobody", "Nobody"},
         ExitNotFound,
         {twinItem, "no unit with MAC " + absentMac + " found", "no unit named 'Nobody' found"},
         {9, 21}},
        {{"Pair", "Solo", "Twin"}, ExitAmbiguous, {pairItem, twinItem}, {9, 21, 40, 41}},
        {{address(block, 77), "Twin", "Solo"},
         ExitNotFound,
         {"no unit answered at " + address(block, 77), twinItem},
         {9, 21}},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> arguments = {"status"};
        arguments.insert(arguments.end(), c.units.begin(), c.units.end());
        arguments.insert(arguments.end(), {"-t", blockTarget});
        const auto result = runOru(arguments);
        SCOPED_TRACE(result.err);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_TRUE(result.out.empty());

        // One line: "oru: " and the items joined by "; ".
        const auto errLines = lines(result.err);
        // The check is fatal because the next statement indexes the first line, which does not
        // exist when the output is empty.
        ASSERT_EQ(errLines.size(), 1u);
        const std::string& message = errLines[0];
        EXPECT_EQ(message.rfind("oru: " + c.items.front(), 0), 0u);
        std::size_t from = 0;
        for (const auto& item : c.items)
        {
            // The search resumes behind the previous item, so an item that is present but out of
            // order is not found.
            const auto at = message.find(item, from);
            ASSERT_NE(at, std::string::npos) << item;
            EXPECT_EQ(message.find(item, at + 1), std::string::npos) << item << " twice";
            // The prefix "oru: " is 5 characters long, so the first item starts at 5 and every
            // later one must directly follow a "; ".
            EXPECT_TRUE(at == 5 || message.compare(at - 2, 2, "; ") == 0) << item;
            from = at + item.size();
        }
        // "Solo" resolves in all the cases, so its name must not show up among the failures.
        EXPECT_EQ(message.find("Solo"), std::string::npos);
        for (int host : c.hostsListed)
            EXPECT_NE(message.find(address(block, host)), std::string::npos) << host;
    }
}

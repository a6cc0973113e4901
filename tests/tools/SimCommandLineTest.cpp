// The tool's command line and JSON unit file.
#include "tools/oru-unit-sim/SimCommandLine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace
{
// Every field, so that two ways of describing a unit can be compared as a whole.
std::string describe(const SimUnitConfig& c)
{
    // Tests compare only this text, so a field left out here could differ without any test
    // noticing. A new field in the configuration or its faults has to be added below.
    std::ostringstream text;
    text << c.address << " type " << c.deviceType << " name '" << c.name << "' mac " << macToText(c.mac)
         << " update " << c.updateRequired << " mutes ";
    // A uint8_t would be streamed as a character, so each mute is cast to print as a digit: 1, 0,
    // 1 gives "101".
    for (uint8_t m : c.state.mutes)
        text << int(m);
    const SimFaults& f = c.faults;
    // The commas keep neighbouring numbers apart; without them 4 followed by 0 would read the same
    // as 40.
    text << " att " << int(c.state.attenuation) << " faults " << int(f.discoveryRefusal) << ","
         << f.discoveryReplyDelayMs << "," << f.discoveryReplyShortBytes << "," << f.discoveryShortReplyHangs
         << "," << int(f.controlRefusal) << "," << f.noHeartbeatReply << "," << f.foreignHeartbeatMac << ","
         << f.heartbeatReplyDelayMs << "," << f.noStatusReply << "," << f.closeControlAfterMs << ","
         << f.oversizedHeaderOnConnect << "," << f.stallControl << "," << f.controlReceiveBufferBytes << ","
         << f.garbageOnConnect << "," << f.statusReplyDelayMs;
    return text.str();
}

// Holds the given content in a uniquely named file for as long as the object lives, so it must
// outlive the parse call that is given its path.
class TempFile
{
public:
    explicit TempFile(const std::string& content)
    {
        char pattern[] = "/tmp/oru-sim-config-XXXXXX";
        const int fd = mkstemp(pattern);
        // mkstemp has filled in the X's by now, so the name is taken after the call and not
        // before.
        path = pattern;
        ::close(fd);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test can read it.
        std::ofstream(path) << content;
    }
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};
} // namespace

// Checks both directions of the scoping: a default reaches both units and can be overridden, while
// an option given after one unit does not leak into the other. Values are given both as a separate
// argument and after an equals sign.
TEST(SimCommandLine, OptionsBeforeTheFirstUnitAreDefaultsAndAfterItBelongToIt)
{
    const auto setup = SimCommandLine::parse({"--no-heartbeat-reply",
                                              "--type",
                                              "2",
                                              "--unit",
                                              "127.0.0.5",
                                              "--name",
                                              "Stage left",
                                              "--unit",
                                              "127.0.0.6",
                                              "--type=4",
                                              "--mute-pattern",
                                              "101",
                                              "--attenuation",
                                              "12",
                                              "--mac",
                                              "00:1B:2c:0a:ff:03",
                                              "--update-required",
                                              "--refuse-control=no-listen",
                                              "--discovery-short",
                                              "40",
                                              "--discovery-short-hang",
                                              "--discovery-delay-ms",
                                              "3000",
                                              "-v"});
    // An assertion that ends the test here, since the lines below index both units.
    ASSERT_EQ(setup.units.size(), 2u);
    EXPECT_TRUE(setup.verbose);
    // The expected unit starts from the built-in values and sets only what the command line should
    // change, so any stray option shows up as a difference. Type 2 and the missing heartbeat reply
    // come from the defaults, the name from the unit's own option.
    SimUnitConfig first;
    first.address = "127.0.0.5";
    first.deviceType = 2;
    first.name = "Stage left";
    first.faults.noHeartbeatReply = true;
    EXPECT_EQ(describe(setup.units[0]), describe(first));

    SimUnitConfig second;
    second.address = "127.0.0.6";
    // The unit's own 4 replaces the default type 2, while the heartbeat default set below still
    // holds. The name is left alone because "Stage left" belongs to the first unit.
    second.deviceType = 4;
    // Character i of the pattern sets mute i, so "101" mutes outputs 0 and 2.
    second.state.mutes[0] = second.state.mutes[2] = 1;
    second.state.attenuation = 12;
    second.mac = {0x00, 0x1b, 0x2c, 0x0a, 0xff, 0x03};
    second.updateRequired = true;
    second.faults.noHeartbeatReply = true;
    second.faults.controlRefusal = SimRefusal::NotListening;
    second.faults.discoveryReplyShortBytes = 40;
    second.faults.discoveryShortReplyHangs = true;
    second.faults.discoveryReplyDelayMs = 3000;
    EXPECT_EQ(describe(setup.units[1]), describe(second));
}

// A range of units on consecutive addresses, across octet boundaries; the unit options after it are
// for every unit of the range, and a later --unit starts afresh from the defaults.
TEST(SimCommandLine, ARangeAddsUnitsOnConsecutiveAddresses)
{
    const auto setup = SimCommandLine::parse(
        {"--attenuation", "3", "--units", "127.1.0.254+1000", "--type", "2", "--unit", "127.9.0.1"});
    // The count includes the starting address: 1000 units from the range and one from the later
    // option.
    ASSERT_EQ(setup.units.size(), 1001u);
    EXPECT_EQ(setup.units[0].address, "127.1.0.254");
    EXPECT_EQ(setup.units[2].address, "127.1.1.0");
    // 254 + 999 = 1253 = 4 * 256 + 229, hence 4 in the third octet and 229 in the last.
    EXPECT_EQ(setup.units[999].address, "127.1.4.229");
    for (std::size_t i = 0; i < 1000; ++i)
    {
        SimUnitConfig expected;
        // Copied from the result so that the comparison is about the other fields; the addresses
        // are sampled above.
        expected.address = setup.units[i].address;
        expected.deviceType = 2;
        expected.state.attenuation = 3;
        ASSERT_EQ(describe(setup.units[i]), describe(expected)) << i;
    }
    // Type 2 followed the range and stays with it, whereas attenuation 3 preceded every unit and
    // so reaches this one too.
    EXPECT_EQ(setup.units[1000].deviceType, SimUnitConfig().deviceType);
    EXPECT_EQ(setup.units[1000].state.attenuation, 3);
}

// Describes one unit twice, by options and by JSON, and expects equal results. The JSON keys are
// the option names without the leading dashes.
TEST(SimCommandLine, AUnitFileReadsLikeTheCommandLine)
{
    const std::vector<std::string> unitOptions = {"--type",
                                                  "2",
                                                  "--name",
                                                  "FOH",
                                                  "--foreign-heartbeat-mac",
                                                  "--heartbeat-delay-ms",
                                                  "200",
                                                  "--no-status-reply",
                                                  "--close-control-after-ms",
                                                  "5000",
                                                  "--oversized-header",
                                                  "--garbage-on-connect",
                                                  "--status-delay-ms",
                                                  "300",
                                                  "--stall-control",
                                                  "--control-rcvbuf",
                                                  "4096",
                                                  "--refuse-discovery",
                                                  "close"};
    std::vector<std::string> arguments = {"--attenuation", "3", "--unit", "127.0.0.7"};
    arguments.insert(arguments.end(), unitOptions.begin(), unitOptions.end());

    // Switches are given as true or false, and values as numbers or strings, as "5000" shows. The
    // false for update-required must equal leaving the option out, because the argument list does
    // not have it.
    TempFile file(
        R"({"units": [{"address": "127.0.0.7", "type": 2, "name": "FOH", "foreign-heartbeat-mac": true,
        "heartbeat-delay-ms": 200, "no-status-reply": true, "close-control-after-ms": "5000",
        "oversized-header": true, "garbage-on-connect": true, "status-delay-ms": 300, "stall-control": true, "control-rcvbuf": 4096, "refuse-discovery": "close",
        "update-required": false}]})");
    const auto fromFile = SimCommandLine::parse({"--attenuation", "3", "--config", file.path});
    const auto fromArguments = SimCommandLine::parse(arguments);
    ASSERT_EQ(fromFile.units.size(), 1u);
    EXPECT_EQ(describe(fromFile.units[0]), describe(fromArguments.units[0]));
    EXPECT_EQ(fromFile.units[0].state.attenuation, 3); // defaults apply to file units too
}

TEST(SimCommandLine, RejectsWhatItCannotServe)
{
    // These files must exist until the loop ends. Were one removed earlier, parsing would meet a
    // missing file, which is rejected as well, and the intended fault would go untested.
    TempFile unknownKey(R"({"units": [{"address": "127.0.0.8", "colour": "red"}]})");
    // A switch takes true or false, so the number 1 is refused even though it might pass for true.
    TempFile switchWithNumber(R"({"units": [{"address": "127.0.0.8", "stall-control": 1}]})");
    TempFile notJson("units: 127.0.0.8");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--unit", "300.1.1.1"},
        {"--unit", "127.0.0.1", "--type"},
        {"--unit", "127.0.0.1", "--attenuation", "256"},
        {"--unit", "127.0.0.1", "--attenuation", "12dB"},
        {"--unit", "127.0.0.1", "--mac", "00:11:22:33:44"},
        {"--unit", "127.0.0.1", "--mac", "00:11-22:33:44:55"},
        {"--unit", "127.0.0.1", "--mute-pattern", "10201"},
        {"--unit", "127.0.0.1", "--name", std::string(32, 'x')},
        {"--unit", "127.0.0.1", "--refuse-control", "sometimes"},
        {"--unit", "127.0.0.1", "--update-required=1"},
        {"--unit", "127.0.0.1", "--bogus"},
        {"--units", "127.1.0.1"},
        {"--units", "127.1.0.1+0"},
        {"--units", "127.1.0.x+10"},
        {"--units", "255.255.255.250+10"},
        {"--units", "127.1.0.1+2", "--mac", "00:11:22:33:44:55"},
        {"--config", "/nonexistent/units.json"},
        {"--config", unknownKey.path},
        {"--config", switchWithNumber.path},
        {"--config", notJson.path},
    };
    for (const auto& arguments : cases)
    {
        std::string joined;
        for (const auto& a : arguments)
            joined += a + " ";
        // Adds the arguments to a failure message, which would otherwise not tell which case of
        // the loop failed.
        SCOPED_TRACE(joined);
        // An exception of an unrelated type, such as one from a JSON or number parser, also counts
        // as a failure here.
        EXPECT_THROW(SimCommandLine::parse(arguments), std::invalid_argument);
    }
    // Help is accepted without any unit, unlike the empty command line above.
    EXPECT_TRUE(SimCommandLine::parse({"--help"}).help);
}

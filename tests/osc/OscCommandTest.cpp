// `oru osc` as people run it: the real program as a child process, its scan given explicit 127.x
// targets, driven by oscsend and watched with oscdump.

#include "tests/osc/OscTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

using namespace osctest;

namespace
{
const std::string LoopbackHost = "127.0.0.1";

// True when the part occurs anywhere in the line, so the waits below need not spell out a whole
// line of output.
bool contains(const std::string& line, const std::string& part)
{
    return line.find(part) != std::string::npos;
}

// Holds the simulated units, the oscdump that receives feedback and the `oru osc` child. Members
// are destroyed in reverse order, so the bridge ends first, while its feedback listener and its
// units are still there.
class OscCommandTest : public ::testing::Test
{
protected:
    // Every case starts here with its own address block.
    void startUnits(int addressBlock)
    {
        // Has to be set before the first call of address(), which reads it: block 11 and host 1
        // give 127.79.11.1.
        block = addressBlock;
        auto left = unitAt(address(1), DeviceTypeOru24, "Stage Left");
        // Each step of the code lowers the OSC value by 0.5, so 12 comes back as the -6.000000
        // that startBridge waits for.
        left.state.attenuation = 12;
        sim.addUnit(left);
        sim.addUnit(unitAt(address(2), DeviceTypeOru16, "Booth"));
        sim.start();
        dump = std::make_unique<OscDump>();
        port = freeUdpPort();
    }

    void startBridge(std::vector<std::string> extra = {})
    {
        std::vector<std::string> arguments = {
            ORU_PATH,     "osc",
            "--port",     std::to_string(port),
            "--feedback", LoopbackHost + ":" + std::to_string(dump->port())};
        // The extra arguments go in before "--", so they are read as options and not as scan
        // targets.
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // After "--": whatever the options before, these are the scan's only targets.
        arguments.insert(arguments.end(), {"--", address(1), address(2), address(3)});
        bridge = std::make_unique<ChildProcess>(arguments, true);
        ASSERT_TRUE(bridge->waitForLine([](const std::string& line) { return contains(line, "Ctrl-C ends"); },
                                        WaitLimit));
        // Feedback from both units shows that they are linked before a test sends anything. The
        // space in "Stage Left" is an underscore in its OSC address. Nothing answers at the third
        // target yet.
        ASSERT_TRUE(dump->waitForValue("/oru/Stage_Left/attenuation", "-6.000000", WaitLimit));
        ASSERT_TRUE(dump->waitForValue("/oru/Booth/connected", "1", WaitLimit));
    }

    std::string address(int host) const { return testAddress(block, host); }

    int block = 0;
    UnitSimulator sim;
    std::unique_ptr<OscDump> dump;
    std::unique_ptr<ChildProcess> bridge;
    uint16_t port = 0;
};
} // namespace

TEST_F(OscCommandTest, ControlsUnitsFindsNewOnesAndEndsCleanlyOnSignals)
{
    startUnits(11);
    startBridge();
    const std::string unit1 = address(1), unit2 = address(2);
    // Taken before the first message, so that events from the linking phase cannot satisfy the
    // waits below.
    const std::size_t from = sim.eventCount();
    ASSERT_EQ(oscsend(LoopbackHost, port, {"/oru/Stage_Left/mute/2", "i", "1"}), 0);
    EXPECT_TRUE(sim.waitForEvent(
        [&](const SimEvent& e)
        {
            // OSC channels count from 1, so mute/2 is index 1. The unchanged 12 shows that a set
            // carries the rest of the unit's state along with the mute.
            return e.address == unit1 && e.isMessage(SimEvent::Control, UnitStateMessage) && e.mutes &&
                   (*e.mutes)[1] == 1 && e.attenuation == 12;
        },
        WaitLimit, from));
    // Here the unit is addressed by its IP address instead of its name.
    ASSERT_EQ(oscsend(LoopbackHost, port, {"/oru/" + address(2) + "/identify"}), 0);
    EXPECT_TRUE(
        sim.waitForEvent([&](const SimEvent& e)
                         { return e.address == unit2 && e.isMessage(SimEvent::Discovery, IdentifyRequest); },
                         WaitLimit, from));

    // A unit that comes later is found by /oru/scan and can be controlled at once.
    UnitSimulator later;
    later.addUnit(unitAt(address(3), DeviceTypeOru24, "Foyer"));
    later.start();
    // "T" is OSC's type tag for true and has no value argument after it.
    ASSERT_EQ(oscsend(LoopbackHost, port, {"/oru/scan", "T"}), 0);
    ASSERT_TRUE(dump->waitForValue("/oru/Foyer/attenuation", "0.000000", WaitLimit));
    ASSERT_EQ(oscsend(LoopbackHost, port, {"/oru/Foyer/attenuation", "f", "-3"}), 0);
    // -3 at 0.5 a step is code 6.
    EXPECT_TRUE(
        later.waitForEvent([](const SimEvent& e)
                           { return e.isMessage(SimEvent::Control, UnitStateMessage) && e.attenuation == 6; },
                           WaitLimit));

    // WIFEXITED holds only if the program returned by itself: a process killed by the signal would
    // fail here, even though it had ended.
    const int status = bridge->signalAndWait(SIGTERM, 10s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    later.stop();
}

TEST_F(OscCommandTest, CtrlCEndsItAndBadOptionsAreUsageErrors)
{
    startUnits(12);
    startBridge({"--rescan", "30"});
    const int status = bridge->signalAndWait(SIGINT, 10s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // runToEnd blocks until the child exits, so each of these calls also shows that the program
    // gives up by itself. 2 is the status for a usage error; 70000 below is past the largest UDP
    // port, 65535.
    EXPECT_EQ(runToEnd({ORU_PATH, "osc", "--feedback", "nohostport", "--", address(1)}), 2);
    EXPECT_EQ(runToEnd({ORU_PATH, "osc", "--feedback", "127.0.0.1:70000", "--", address(1)}), 2);
    EXPECT_EQ(runToEnd({ORU_PATH, "osc", "--bind", "localhost", "--", address(1)}), 2);
    // A loopback socket cannot reach another host: refused before anything listens.
    EXPECT_EQ(runToEnd({ORU_PATH, "osc", "--feedback", "10.213.7.50:9001", "--", address(1)}), 2);

    ChildProcess help({ORU_PATH, "osc", "--help"});
    EXPECT_TRUE(help.waitForLine(
        [](const std::string& line) { return contains(line, "/oru/<unit>/mute/<channel>"); }, WaitLimit));
}

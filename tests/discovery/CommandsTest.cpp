/*
 * Runs the rename and identify commands of NetworkDiscovery against simulated units on loopback
 * addresses. Each test sets up its units and their faults, issues the commands, then checks the
 * bytes that reached a unit, the list from getUnits(), or the time the call took. Commands block
 * the caller until they are done or time out, so a rename can be checked as soon as it returns,
 * while an identify has to be waited for on the unit's side.
 */
#include "tests/comms/LoopbackPeer.h"
#include "tests/discovery/DiscoveryTestSupport.h"

#include <gtest/gtest.h>

using namespace discoverytest;

namespace
{
constexpr uint32_t commandTimeoutMs = 300;

// Searches from the newest event back, so after several commands it gives the latest one. With no
// match it returns an empty vector, which fails the caller's comparison.
std::vector<uint8_t> lastDiscoveryMessage(const UnitSimulator& sim, int messageType)
{
    const auto events = sim.events();
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->isMessage(SimEvent::Discovery, messageType))
            return it->bytes;
    return {};
}
} // namespace

TEST(CommandsTest, RenameSendsAtMostThirtyNameBytesAndATerminator)
{
    UnitSimulator sim;
    SimulatedUnit& unit = sim.addUnit(unitAt("127.0.25.10", "Old name"));
    sim.start();
    NetworkDiscovery discovery(interfacesWith({}), commandTimeoutMs);

    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // 35 and 31 are cut to 30, 30 just fits, and 0 sends an empty name. The alphabet has 36
    // characters, enough for the longest.
    for (const std::size_t length : {35u, 31u, 30u, 0u})
    {
        const std::string name = alphabet.substr(0, length);
        SCOPED_TRACE(name);
        discovery.setUserName("127.0.25.10", name, DeviceTypeOru24);

        std::vector<uint8_t> expected{0x1F, 0x00, 0x00, 0x00, 0xED, 0xAC, 0xEF, 0x0D, 0x01, 0x00, 0x04, 0x00};
        const std::string sent = name.substr(0, 30);
        expected.insert(expected.end(), sent.begin(), sent.end());
        // 12 leading bytes + 30 name bytes + 1 terminator = 43. Shorter names are padded with
        // zeros to the same size.
        expected.resize(43, 0x00);
        EXPECT_EQ(lastDiscoveryMessage(sim, SetNameRequest), expected);
        // The list began empty, so the first reply added the unit. Later renames must update that
        // entry and not add another.
        EXPECT_EQ(discovery.getUnits(), std::vector<UnitRecord>{unit.record()});
    }
}

TEST(CommandsTest, RenameReplyIsMergedOnlyWhenComplete)
{
    UnitSimulator sim;
    SimulatedUnit& known = sim.addUnit(unitAt("127.0.26.10", "Known"));
    SimulatedUnit& unlisted = sim.addUnit(unitAt("127.0.26.11", "Unlisted", DeviceTypeOru16));
    SimulatedUnit& slow = sim.addUnit(unitAt("127.0.26.12", "Slow"));
    SimulatedUnit& terse = sim.addUnit(unitAt("127.0.26.13", "Terse"));
    slow.updateFaults([](SimFaults& f) { f.discoveryReplyDelayMs = 3 * commandTimeoutMs; });
    terse.updateFaults([](SimFaults& f) { f.discoveryReplyShortBytes = 100; });
    sim.start();

    NetworkDiscovery discovery(interfacesWith({}), commandTimeoutMs);
    // Copied before the renames, because record() read afterwards would already carry the new
    // name.
    const auto slowBefore = slow.record();
    const auto terseBefore = terse.record();
    discovery.mergeUnit(known.record());
    discovery.mergeUnit(slowBefore);
    discovery.mergeUnit(terseBefore);

    discovery.setUserName("127.0.26.10", "Known renamed", DeviceTypeOru24);
    discovery.setUserName("127.0.26.11", "Newly listed", DeviceTypeOru16);
    discovery.setUserName("127.0.26.12", "Too late", DeviceTypeOru24);
    discovery.setUserName("127.0.26.13", "Too short", DeviceTypeOru24);

    EXPECT_EQ(known.name(), "Known renamed");
    EXPECT_EQ(slow.name(), "Too late"); // the unit took the name, the list did not
    // A listed unit keeps its place when its record is updated, and a unit not yet listed goes to
    // the end.
    EXPECT_EQ(discovery.getUnits(),
              (std::vector<UnitRecord>{known.record(), slowBefore, terseBefore, unlisted.record()}));
}

TEST(CommandsTest, IdentifySendsItsRequestAndAwaitsNoReply)
{
    UnitSimulator sim;
    sim.addUnit(unitAt("127.0.27.10", "Blinky", DeviceTypeOru16));
    sim.start();
    NetworkDiscovery discovery(interfacesWith({}));

    const auto start = std::chrono::steady_clock::now();
    discovery.Identify("127.0.27.10", DeviceTypeOru16);
    EXPECT_LT(elapsedSince(start), std::chrono::milliseconds(1000));

    // Identify returns without an answer from the unit, so the message may not be logged yet.
    ASSERT_TRUE(sim.waitForEvent([](const SimEvent& e)
                                 { return e.isMessage(SimEvent::Discovery, IdentifyRequest); },
                                 std::chrono::seconds(10)));
    EXPECT_EQ(lastDiscoveryMessage(sim, IdentifyRequest),
              (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0xED, 0xAC, 0xEF, 0x0D, 0x02, 0x00, 0x02, 0x00}));
    EXPECT_TRUE(discovery.getUnits().empty());
}

// Runs the real 2.5 s time-out: a unit that never answers the connection.
TEST(CommandsTest, CommandsToAnUnansweringUnitGiveUpAfterTheDefaultTimeout)
{
    testpeer::SilentPeer silent("127.0.28.10", DiscoveryPort);
    NetworkDiscovery discovery(interfacesWith({}));
    const auto listed =
        UnitRecord::make(DeviceTypeOru24, "Listed", {0x00, 0x1b, 127, 0, 28, 10}, {127, 0, 28, 10}, false);
    discovery.mergeUnit(listed);

    for (const bool rename : {true, false})
    {
        SCOPED_TRACE(rename ? "setUserName" : "Identify");
        const auto start = std::chrono::steady_clock::now();
        if (rename)
            discovery.setUserName("127.0.28.10", "Renamed", DeviceTypeOru24);
        else
            discovery.Identify("127.0.28.10", DeviceTypeOru24);
        const auto waited = elapsedSince(start);
        // Identify waits out the time-out too, since its connection is never answered.
        EXPECT_GE(waited, std::chrono::milliseconds(2500));
        EXPECT_LT(waited, std::chrono::milliseconds(4000));
        EXPECT_EQ(discovery.getUnits(), std::vector<UnitRecord>{listed});
    }
}

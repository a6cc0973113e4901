/*
 * Tests a single probe, discoverDevice, and the merging of records into the unit list. Simulated
 * units with injected faults supply the normal, short, late and refused replies, and a scripted
 * peer supplies replies with freely chosen bytes. After the call the tests read two results: the
 * list, and the flag that says whether the address has answered, which is also an input, since a
 * set flag makes the probe skip the address.
 */
#include "log/AppLogger.h"
#include "tests/comms/LoopbackPeer.h"
#include "tests/discovery/DiscoveryTestSupport.h"

#include <gtest/gtest.h>

#include <optional>

using namespace discoverytest;

namespace
{
constexpr uint32_t shortTimeoutMs = 300;

UnitRecord recordNamed(const std::string& name, const MacBytes& mac, uint8_t lastOctet, uint8_t filler)
{
    auto record = UnitRecord::make(DeviceTypeOru24, name, mac, {192, 168, 1, lastOctet}, false);
    // Gives the tail of the record a recognisable value, so a merge or probe that carried over
    // only the leading fields would show in a comparison.
    std::fill(record.bytes.begin() + 59, record.bytes.end(), filler);
    return record;
}
} // namespace

TEST(UnitListTest, MergeAppendsNewUnitsAndReplacesKnownOnesInPlace)
{
    NetworkDiscovery discovery(interfacesWith({}), shortTimeoutMs);
    const MacBytes macA{0x00, 0x1b, 0x2c, 0x0a, 0xff, 0x03};
    const MacBytes macB{0x00, 0x1b, 0x2c, 0x0a, 0xff, 0x04};
    const auto first = recordNamed("Front", macA, 20, 0x11);
    const auto other = recordNamed("Back", macB, 21, 0x22);
    // Shares just the MAC with the first record; name, address and filler all differ. It must
    // still count as the same unit.
    const auto renamed = recordNamed("Front of house", macA, 99, 0x33);

    discovery.mergeUnit(first);
    EXPECT_EQ(discovery.getUnits(), std::vector<UnitRecord>{first});
    discovery.mergeUnit(other);
    discovery.mergeUnit(renamed);
    // The renamed record takes over the first position instead of moving behind the other one.
    EXPECT_EQ(discovery.getUnits(), (std::vector<UnitRecord>{renamed, other}));
}

TEST(ProbeTest, OnlyAComplete123ByteReplyInTimeBecomesARecord)
{
    enum class Expect
    {
        Nothing,
        SimRecord,
        PeerFirst123
    };
    // Starts from default faults and applies one change, so a row of the table states only what
    // differs from a healthy unit.
    auto faults = [](auto change)
    {
        SimFaults f;
        change(f);
        return f;
    };
    std::vector<uint8_t> longReply(130);
    // The values run from 0xA0 and wrap to 0x00 at index 96. Within 130 bytes no value repeats, so
    // a shifted or misplaced copy cannot pass as the right one.
    for (std::size_t i = 0; i < longReply.size(); ++i)
        longReply[i] = static_cast<uint8_t>(0xA0 + i);
    std::vector<uint8_t> noHeader(123, 0xFF);
    noHeader[48] = 0x02; // a MAC of its own

    // A row with simFaults runs against the simulator; one without them runs against a scripted
    // peer that sends peerReply.
    struct Case
    {
        const char* name;
        std::string ip;
        std::optional<SimFaults> simFaults;
        std::vector<uint8_t> peerReply;
        Expect expect;
    };
    const std::vector<Case> cases{
        {"unit answers", "127.0.20.10", SimFaults{}, {}, Expect::SimRecord},
        {"12 bytes, then silence",
         "127.0.20.11",
         faults(
             [](SimFaults& f)
             {
                 // The connection stays open after the 12 bytes, so only the time-out can end this
                 // probe; in the next row the close ends it.
                 f.discoveryReplyShortBytes = 12;
                 f.discoveryShortReplyHangs = true;
             }),
         {},
         Expect::Nothing},
        {"12 bytes, then close",
         "127.0.20.12",
         faults([](SimFaults& f) { f.discoveryReplyShortBytes = 12; }),
         {},
         Expect::Nothing},
        {"reply after the time-out",
         "127.0.20.13",
         faults([](SimFaults& f) { f.discoveryReplyDelayMs = 3 * shortTimeoutMs; }),
         {},
         Expect::Nothing},
        {"closes at once",
         "127.0.20.14",
         faults([](SimFaults& f) { f.discoveryRefusal = SimRefusal::CloseAtOnce; }),
         {},
         Expect::Nothing},
        {"not listening",
         "127.0.20.15",
         faults([](SimFaults& f) { f.discoveryRefusal = SimRefusal::NotListening; }),
         {},
         Expect::Nothing},
        {"130 bytes", "127.0.20.16", std::nullopt, longReply, Expect::PeerFirst123},
        {"123 bytes without a header", "127.0.20.17", std::nullopt, noHeader, Expect::PeerFirst123},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Built anew for each row and declared before the discovery object, so that they are
        // destroyed after it.
        UnitSimulator sim;
        std::optional<testpeer::ScriptedPeer> peer;
        std::optional<UnitRecord> simRecord;
        if (c.simFaults)
        {
            auto config = unitAt(c.ip);
            config.faults = *c.simFaults;
            simRecord = sim.addUnit(config).record();
            sim.start();
        }
        else
        {
            // Reads 12 request bytes, sends the reply and keeps the connection open. The probe
            // therefore has to stop by byte count, as no close marks the end; of the 130-byte
            // reply the last 7 are surplus.
            peer.emplace(c.ip, DiscoveryPort, testpeer::ScriptedPeer::Script{12, c.peerReply, false});
        }

        NetworkDiscovery discovery(interfacesWith({}), shortTimeoutMs);
        std::atomic<bool> answered{false};
        discovery.discoverDevice(c.ip, answered);

        const auto units = discovery.getUnits();
        switch (c.expect)
        {
        case Expect::Nothing:
            EXPECT_TRUE(units.empty());
            // The flag must stay false after a failed probe, because a scan's second pass goes by
            // it to choose the addresses to try again.
            EXPECT_FALSE(answered);
            break;
        case Expect::SimRecord:
            EXPECT_EQ(units, std::vector<UnitRecord>{*simRecord});
            EXPECT_TRUE(answered);
            break;
        case Expect::PeerFirst123:
        {
            // Kept byte for byte, but for the address: the one that answered.
            ASSERT_EQ(units.size(), 1u);
            auto expected = UnitRecord::fromBytes(c.peerReply.data());
            expected.setIpAddress(boost::asio::ip::make_address_v4(c.ip).to_bytes());
            EXPECT_EQ(units[0], expected);
            EXPECT_EQ(units[0].ipText(), c.ip);
            EXPECT_TRUE(answered);
            break;
        }
        }
    }
}

TEST(ProbeTest, AnAnsweredAddressIsNotContactedAgain)
{
    UnitSimulator sim;
    sim.addUnit(unitAt("127.0.20.30"));
    sim.start();
    NetworkDiscovery discovery(interfacesWith({}), shortTimeoutMs);

    // Set in advance, as if an earlier probe of this address had succeeded.
    std::atomic<bool> answered{true};
    discovery.discoverDevice("127.0.20.30", answered);
    EXPECT_TRUE(discovery.getUnits().empty());

    // A real probe afterwards shows the skipped one never connected.
    answered = false;
    discovery.discoverDevice("127.0.20.30", answered);
    EXPECT_TRUE(answered);
    // Exactly one connection, from the second call; had the first call connected too, there would
    // be two.
    EXPECT_EQ(discoveryConnections(sim, "127.0.20.30"), 1);
}

TEST(ProbeTest, ARecordNamingAnotherAddressIsListedWithTheAddressThatAnswered)
{
    // The reply claims 10.20.30.40; connections must still go to the host that answered.
    const MacBytes mac{0x00, 0x1b, 0x2c, 0x20, 0x00, 0x41};
    const auto claimed = recordNamed("Elsewhere", mac, 40, 0x5a);
    auto reply = claimed;
    reply.setIpAddress({10, 20, 30, 40});
    testpeer::ScriptedPeer peer(
        "127.0.20.41", DiscoveryPort,
        testpeer::ScriptedPeer::Script{12, {reply.bytes.begin(), reply.bytes.end()}, false});

    NetworkDiscovery discovery(interfacesWith({}), shortTimeoutMs);
    std::atomic<bool> answered{false};
    discovery.discoverDevice("127.0.20.41", answered);

    ASSERT_EQ(discovery.getUnits().size(), 1u);
    auto expected = reply;
    expected.setIpAddress({127, 0, 20, 41});
    EXPECT_EQ(discovery.getUnits()[0], expected); // every other field as received

    // The log may hold lines from other tests in the same process, so the text is searched for,
    // not compared as a whole. The MAC used here keeps lines about other units from matching.
    const auto log = AppLogger::instance().getLogFile().loadFileAsString();
    EXPECT_TRUE(
        log.contains("Vorn Discovery: unit 00:1b:2c:20:00:41 reported address 10.20.30.40 but answered "
                     "from 127.0.20.41; using 127.0.20.41"))
        << log;
}

// A conforming client sees conforming replies from a simulated unit.
#include "LoopbackClient.h"
#include "SimTestSupport.h"

#include "protocol/DiscoveryRequests.h"
#include "protocol/HeartbeatRequest.h"
#include "protocol/UnitRecord.h"
#include "protocol/UnitStateReport.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <gtest/gtest.h>

using namespace simtest;

namespace
{
// Drives simulated units through their discovery and control services and checks the bytes a
// client reads, the unit's own state and the simulator's event log. Units are added first and the
// simulator is started after that. Where a log search could hit an older event of the same kind,
// the test takes eventCount as a mark before writing and searches from there. Where no reply is
// expected, it sends a second request on the same connection and checks that the answer to that
// one comes first.
std::array<uint8_t, 4> octetsOf(const std::string& address)
{
    return boost::asio::ip::make_address_v4(address).to_bytes();
}

// Returns a value, so it can only use EXPECT: a short reply is reported here and the caller goes
// on with a record that is only partly filled.
UnitRecord requestRecord(LoopbackClient& client)
{
    client.write(makeDiscoverRequest());
    const auto bytes = client.read(UnitRecordSize);
    EXPECT_EQ(bytes.size(), UnitRecordSize) << client.lastError().message();
    UnitRecord record;
    std::copy(bytes.begin(), bytes.end(), record.bytes.begin());
    return record;
}
} // namespace

// All three units run in one simulator on the same discovery port and are told apart by address
// alone.
TEST(UnitSimulatorDiscovery, AnswersTheDiscoveryRequestWithItsRecord)
{
    struct Case
    {
        std::string address;
        int32_t deviceType;
        std::string name;
        MacBytes mac;
        bool updateRequired;
    };
    const std::vector<Case> cases = {
        {"127.0.120.1", DeviceTypeOru16, "Stage left", {0x00, 0x1b, 0x2c, 0x0a, 0xff, 0x03}, false},
        {"127.0.120.2", DeviceTypeOru24, std::string(31, 'N'), {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}, true},
        {"127.0.120.3", 7, "Other kind", {}, false}, // a kind without a control service
    };
    UnitSimulator simulator;
    for (const auto& c : cases)
    {
        SimUnitConfig config = unitAt(c.address, c.deviceType);
        config.name = c.name;
        config.mac = c.mac;
        config.updateRequired = c.updateRequired;
        simulator.addUnit(config);
    }
    simulator.start();

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.address);
        LoopbackClient client;
        ASSERT_FALSE(client.connect(c.address, DiscoveryPort));
        const UnitRecord record = requestRecord(client);
        const MacBytes expectedMac = c.mac != MacBytes{} ? c.mac : MacBytes{0x02, 0x00, 127, 0, 120, 3};

        // Compares the whole record first. The single fields are then read back as well, so the
        // check does not rest on UnitRecord::make alone.
        EXPECT_EQ(record,
                  UnitRecord::make(c.deviceType, c.name, expectedMac, octetsOf(c.address), c.updateRequired));
        const PacketHeader header = PacketHeader::decodeFrom(record.bytes.data());
        EXPECT_EQ(header.magic, PacketMagic);
        // The announced length counts the body without the header.
        EXPECT_EQ(header.bodyLength, UnitRecordSize - HeaderSize);
        EXPECT_EQ(record.deviceType(), c.deviceType);
        // A name set in the configuration keeps all 31 bytes of the second case, while a rename
        // over the network is cut to thirty.
        EXPECT_EQ(record.unitName(), c.name);
        EXPECT_EQ(record.macAddress(), expectedMac);
        EXPECT_EQ(record.ipText(), c.address);
        EXPECT_EQ(record.updateRequired(), c.updateRequired);

        // The log holds the events of all three units, so the filter has to include the address.
        const auto request = simulator.waitForEvent(
            [&](const SimEvent& e)
            { return e.address == c.address && e.isMessage(SimEvent::Discovery, DiscoverRequest); },
            EventWait);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->deviceType, AnyDeviceType);
        EXPECT_EQ(request->unit, macToText(expectedMac));
    }

    LoopbackClient control;
    // The first unit listens on this port at 127.0.120.1. The refusal here also shows that its
    // listener is bound to its own address and not to all of them.
    EXPECT_EQ(control.connect("127.0.120.3", ControlPortOru16), boost::asio::error::connection_refused);
}

TEST(UnitSimulatorDiscovery, RenameKeepsThirtyBytesAndRepliesWithTheNewRecord)
{
    const std::string address = "127.0.120.10";
    UnitSimulator simulator;
    SimulatedUnit& unit = simulator.addUnit(unitAt(address, DeviceTypeOru16));
    // Taken before the renames. Each expected reply is this record with only the name replaced, so
    // a rename that disturbed another field would fail.
    const UnitRecord before = unit.record();
    simulator.start();

    // 26 letters and 4 digits. With "45678" added it is 35 bytes long and must come back as these
    // 30.
    const std::string thirty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    // The limit counts bytes, not characters: the name with the umlaut has 5 characters in 6
    // bytes. An empty name is accepted and clears the old one.
    const std::vector<std::pair<std::string, std::string>> renames = {
        {"Front of house", "Front of house"}, {thirty, thirty}, {thirty + "45678", thirty},
        {"B\xc3\xbchne", "B\xc3\xbchne"},     {"", ""},
    };
    LoopbackClient client;
    ASSERT_FALSE(client.connect(address, DiscoveryPort));
    for (const auto& [sent, kept] : renames)
    {
        SCOPED_TRACE(sent);
        // All renames log the same message type, so without the mark the second search would find
        // the first rename again.
        const std::size_t mark = simulator.eventCount();
        client.write(makeSetNameRequest(sent, DeviceTypeOru16));
        const auto reply = client.read(UnitRecordSize);
        ASSERT_EQ(reply.size(), UnitRecordSize);
        UnitRecord expected = before;
        expected.setUnitName(kept);
        EXPECT_TRUE(std::equal(reply.begin(), reply.end(), expected.bytes.begin()));
        EXPECT_EQ(unit.name(), kept);

        const auto event = simulator.waitForEvent(
            [](const SimEvent& e) { return e.isMessage(SimEvent::Discovery, SetNameRequest); }, EventWait,
            mark);
        ASSERT_TRUE(event);
        // The log holds the name as kept, not as sent.
        EXPECT_EQ(event->name, kept);
        EXPECT_EQ(event->deviceType, DeviceTypeOru16);
    }

    // The new name stays for later probes.
    client.write(makeSetNameRequest("Monitor", DeviceTypeOru16));
    // Waiting for the reply makes sure that the rename is done before the other connection asks.
    client.read(UnitRecordSize);
    LoopbackClient probe;
    ASSERT_FALSE(probe.connect(address, DiscoveryPort));
    EXPECT_EQ(requestRecord(probe).unitName(), "Monitor");
}

// Identify and discovery request share one connection, so any answer to the first would have to
// arrive ahead of the second's.
TEST(UnitSimulatorDiscovery, IdentifyIsLoggedAndGetsNoReply)
{
    const std::string address = "127.0.120.20";
    UnitSimulator simulator;
    SimulatedUnit& unit = simulator.addUnit(unitAt(address, DeviceTypeOru24));
    simulator.start();

    LoopbackClient client;
    ASSERT_FALSE(client.connect(address, DiscoveryPort));
    client.write(makeIdentifyRequest(DeviceTypeOru24));
    // Had the identify been answered, those bytes would come before the record.
    EXPECT_EQ(requestRecord(client), unit.record());

    const auto identify = simulator.waitForEvent(
        [](const SimEvent& e) { return e.isMessage(SimEvent::Discovery, IdentifyRequest); }, EventWait);
    ASSERT_TRUE(identify);
    EXPECT_EQ(identify->deviceType, DeviceTypeOru24);
    EXPECT_EQ(identify->unit, unit.macText());
}

TEST(UnitSimulatorControl, AnswersHeartbeatsAndStatusRequestsAndAppliesStateCommands)
{
    struct Case
    {
        std::string address;
        int32_t deviceType;
        uint16_t port;
    };
    for (const Case& c : {Case{"127.0.121.1", DeviceTypeOru16, ControlPortOru16},
                          Case{"127.0.121.2", DeviceTypeOru24, ControlPortOru24}})
    {
        SCOPED_TRACE(c.address);
        UnitSimulator simulator;
        SimUnitConfig config = unitAt(c.address, c.deviceType);
        // Two entries far apart are set and mutes[1] stays clear, so a report with shifted
        // positions would be noticed.
        config.state.mutes[0] = 1;
        config.state.mutes[23] = 1;
        config.state.attenuation = 40;
        SimulatedUnit& unit = simulator.addUnit(config);
        simulator.start();

        LoopbackClient client;
        ASSERT_FALSE(client.connect(c.address, c.port));

        const auto heartbeat = makeHeartbeatRequest(c.deviceType, unit.mac());
        client.write(heartbeat);
        EXPECT_EQ(client.read(HeartbeatRequestSize),
                  std::vector<uint8_t>(heartbeat.begin(), heartbeat.end()));

        // The report of the initial state passes the panel's own acceptance test.
        client.write(controlPacket(c.deviceType, StatusRequest));
        RawRxPacket packet;
        const auto report = client.read(UnitStatePacketSize);
        ASSERT_EQ(report.size(), UnitStatePacketSize);
        // The report is put into the receive type with its length, because fromPacket judges a
        // packet in that form.
        std::copy(report.begin(), report.end(), packet.data.begin());
        packet.length = report.size();
        const auto initial = UnitStateReport::fromPacket(packet, c.deviceType);
        ASSERT_TRUE(initial);
        EXPECT_TRUE(initial->mutes[0] && initial->mutes[23] && !initial->mutes[1]);
        EXPECT_EQ(initial->attenuationCode, 40);

        // Three commands in one write, as the link batches them; the last one wins.
        std::array<uint8_t, UnitStateBodySize> body{};
        std::vector<uint8_t> batch;
        for (uint8_t step = 1; step <= 3; ++step)
        {
            // Clears the entry of the step before. After the loop body holds the third command,
            // with entry 3 set and attenuation 103, and is used below as the expected state.
            body.fill(0);
            body[step] = 1;
            body[UnitStateAttenuationOffset] = static_cast<uint8_t>(100 + step);
            batch = join(batch, controlPacket(c.deviceType, UnitStateMessage, body));
        }
        const std::size_t mark = simulator.eventCount();
        client.write(batch);
        client.write(controlPacket(c.deviceType, StatusRequest));
        const auto after = client.read(UnitStatePacketSize);
        // State commands bring no reply of their own. Had the first one been answered, a report
        // with attenuation 101 would be read here.
        EXPECT_EQ(after, controlPacket(c.deviceType, UnitStateMessage, body));
        EXPECT_EQ(unit.state().attenuation, 103);

        const auto read = simulator.waitForEvent(
            [](const SimEvent& e) { return e.is(SimEvent::Control, SimEvent::Read); }, EventWait, mark);
        ASSERT_TRUE(read);
        // The first read after the mark must take in the whole batch of three packets at once.
        EXPECT_EQ(read->byteCount, 3 * UnitStatePacketSize);
        const auto lastState = simulator.waitForEvent(
            [](const SimEvent& e)
            { return e.isMessage(SimEvent::Control, UnitStateMessage) && e.attenuation == 103; },
            EventWait, mark);
        ASSERT_TRUE(lastState);
        EXPECT_EQ(lastState->mutes->at(3), 1);
        // The first command had set entry 1. It is clear again because each command replaces the
        // whole state and is not merged into it.
        EXPECT_EQ(lastState->mutes->at(1), 0);

        // A report the unit sends by itself.
        unit.setState({}, 7);
        // The client has sent no request for this report, so the unit must be able to send on the
        // open connection unasked.
        ASSERT_TRUE(unit.sendStateReport());
        std::array<uint8_t, UnitStateBodySize> quiet{};
        quiet[UnitStateAttenuationOffset] = 7;
        EXPECT_EQ(client.read(UnitStatePacketSize), controlPacket(c.deviceType, UnitStateMessage, quiet));
    }
}

// All rows use one connection, so a rejected packet must neither end it nor make the unit lose its
// place in the stream.
TEST(UnitSimulatorControl, IgnoresPacketsThatBreakTheHeaderRules)
{
    const std::string address = "127.0.121.10";
    UnitSimulator simulator;
    SimulatedUnit& unit = simulator.addUnit(unitAt(address, DeviceTypeOru16));
    simulator.start();
    LoopbackClient client;
    ASSERT_FALSE(client.connect(address, ControlPortOru16));

    const std::vector<uint8_t> mac(unit.mac().begin(), unit.mac().end());
    // Each row breaks one rule and keeps the others. The announced length always matches the bytes
    // that follow, so the unit can find where the next packet begins.
    const struct
    {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"wrong magic", join(header(6, 0x0DEFACEE, HeartbeatMessage, DeviceTypeOru16), mac)},
        {"any device type", join(header(6, PacketMagic, HeartbeatMessage, AnyDeviceType), mac)},
        {"the other kind", controlPacket(DeviceTypeOru24, StatusRequest)},
        {"heartbeat of 5 bytes",
         join(header(5, PacketMagic, HeartbeatMessage, DeviceTypeOru16), {1, 2, 3, 4, 5})},
        {"status request with a body", join(header(1, PacketMagic, StatusRequest, DeviceTypeOru16), {0})},
        {"unknown message type", header(0, PacketMagic, 9, DeviceTypeOru16)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each row leaves a Rejected event behind, so the search must begin after those of the
        // earlier rows.
        const std::size_t mark = simulator.eventCount();
        client.write(c.bytes);
        client.write(controlPacket(DeviceTypeOru16, StatusRequest));
        // Nothing answers the bad packet: the next bytes are the status report.
        EXPECT_EQ(client.read(UnitStatePacketSize), controlPacket(DeviceTypeOru16, UnitStateMessage));
        const auto rejected = simulator.waitForEvent(
            [](const SimEvent& e) { return e.is(SimEvent::Control, SimEvent::Rejected); }, EventWait, mark);
        ASSERT_TRUE(rejected);
        // The event carries the bad packet whole, header and body, and nothing of the status
        // request behind it.
        EXPECT_EQ(rejected->bytes, c.bytes);
        EXPECT_FALSE(rejected->detail.empty());
    }
}

// The fault switches of a simulated unit, set at start and at run time.
#include "LoopbackClient.h"
#include "SimTestSupport.h"

#include "protocol/DiscoveryRequests.h"
#include "protocol/HeartbeatRequest.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <gtest/gtest.h>

using namespace simtest;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

namespace
{
// Runs a simulated unit inside the test process, switches its faults on and off, and checks over a
// loopback TCP connection what a client then sees. Faults are set either in the SimUnitConfig
// handed to addUnit before start, or later through updateFaults on the unit that addUnit returned.
// Table-driven tests build a new simulator for each row, so no fault carries over to the next one.
// Delays are shown by lower bounds on a steady clock that is read before the write or connect that
// sets the exchange going.
Ms since(Clock::time_point start)
{
    return std::chrono::duration_cast<Ms>(Clock::now() - start);
}

// Uses the unit's own device type and MAC, so the unit accepts the request. A healthy unit sends
// the same bytes back, so the result also serves as the expected reply.
std::vector<uint8_t> heartbeatFor(const SimulatedUnit& unit)
{
    const auto bytes = makeHeartbeatRequest(unit.deviceType(), unit.mac());
    return {bytes.begin(), bytes.end()};
}
} // namespace

// Each row switches on one fault after start and then sends a heartbeat. The last row delays a
// different reply and expects the heartbeat to be answered as usual.
TEST(SimFaults, HeartbeatFaultsChangeOnlyTheReply)
{
    const struct
    {
        const char* what;
        std::string address;
        std::function<void(SimFaults&)> set;
        bool replies;
        bool foreign;
        // A lower bound only: a row with zero here checks the content of the reply, not its speed.
        Ms atLeast;
    } cases[] = {
        {"no reply", "127.0.122.1", [](SimFaults& f) { f.noHeartbeatReply = true; }, false, false, Ms(0)},
        {"foreign MAC", "127.0.122.2", [](SimFaults& f) { f.foreignHeartbeatMac = true; }, true, true, Ms(0)},
        {"late reply", "127.0.122.3", [](SimFaults& f) { f.heartbeatReplyDelayMs = 400; }, true, false,
         Ms(400)},
        {"late status replies only", "127.0.122.4", [](SimFaults& f) { f.statusReplyDelayMs = 5000; }, true,
         false, Ms(0)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        UnitSimulator simulator;
        SimulatedUnit& unit = simulator.addUnit(unitAt(c.address, DeviceTypeOru24));
        simulator.start();
        // Done before the client connects, so the fault is in force for the whole life of the
        // connection.
        unit.updateFaults(c.set); // at run time
        LoopbackClient client;
        ASSERT_FALSE(client.connect(c.address, ControlPortOru24));

        const auto heartbeat = heartbeatFor(unit);
        // Read before the write. Read after it, the clock could miss part of the delay and measure
        // less than 400 ms for a correct reply.
        const auto start = Clock::now();
        client.write(heartbeat);
        if (c.replies)
        {
            // The normal reply repeats the request. A heartbeat ends with the MAC, and flipping
            // each bit of its last byte (0x01 becomes 0xFE) gives an address that cannot equal the
            // unit's own.
            auto expected = heartbeat;
            if (c.foreign)
                expected.back() ^= 0xFF;
            EXPECT_EQ(client.read(HeartbeatRequestSize), expected);
            EXPECT_GE(since(start), c.atLeast);
        }
        else
        {
            // The status request behind it is answered first and alone.
            client.write(controlPacket(DeviceTypeOru24, StatusRequest));
            // A heartbeat reply would stand in front of these bytes and break the comparison, so
            // silence is shown without waiting for a time-out.
            EXPECT_EQ(client.read(UnitStatePacketSize), controlPacket(DeviceTypeOru24, UnitStateMessage));
        }
    }
}

// The status request goes out first but must be answered second: its delay may hold back its own
// reply, not the requests queued behind it.
TEST(SimFaults, LateStatusRepliesComeAfterTheHeartbeatRepliesBehindThem)
{
    UnitSimulator simulator;
    SimUnitConfig config = unitAt("127.0.122.5", DeviceTypeOru24);
    config.faults.statusReplyDelayMs = 400;
    SimulatedUnit& unit = simulator.addUnit(config);
    simulator.start();
    LoopbackClient client;
    ASSERT_FALSE(client.connect("127.0.122.5", ControlPortOru24));

    const auto start = Clock::now();
    // One write fixes the order of the two requests in the stream.
    client.write(join(controlPacket(DeviceTypeOru24, StatusRequest), heartbeatFor(unit)));
    EXPECT_EQ(client.read(HeartbeatRequestSize), heartbeatFor(unit));
    // A unit that waited out the status delay before going on would answer the heartbeat after 400
    // ms at the earliest and fail here.
    EXPECT_LT(since(start), Ms(400));
    EXPECT_EQ(client.read(UnitStatePacketSize), controlPacket(DeviceTypeOru24, UnitStateMessage));
    EXPECT_GE(since(start), Ms(400));
}

// Each row goes from refused to served and back to refused on one running simulator. This covers a
// listener that was not there at start as well as one that has to go away again.
TEST(SimFaults, RefusedServicesAtStartAndAtRunTime)
{
    const struct
    {
        const char* what;
        std::string address;
        uint16_t port;
        // A pointer to member lets one table drive both services: f.*c.refusal is discoveryRefusal
        // in the first two rows and controlRefusal in the last two.
        SimRefusal SimFaults::*refusal;
        SimRefusal mode;
    } cases[] = {
        {"discovery not listening", "127.0.122.10", DiscoveryPort, &SimFaults::discoveryRefusal,
         SimRefusal::NotListening},
        {"discovery closes", "127.0.122.11", DiscoveryPort, &SimFaults::discoveryRefusal,
         SimRefusal::CloseAtOnce},
        {"control not listening", "127.0.122.12", ControlPortOru16, &SimFaults::controlRefusal,
         SimRefusal::NotListening},
        {"control closes", "127.0.122.13", ControlPortOru16, &SimFaults::controlRefusal,
         SimRefusal::CloseAtOnce},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        UnitSimulator simulator;
        SimUnitConfig config = unitAt(c.address, DeviceTypeOru16);
        config.faults.*c.refusal = c.mode;
        SimulatedUnit& unit = simulator.addUnit(config);
        simulator.start();

        // Opens a new client each time, since the refusal shows when a connection is made.
        // NotListening fails the connect itself, while CloseAtOnce lets it succeed and then ends
        // the stream.
        const auto expectRefused = [&]
        {
            LoopbackClient client;
            const auto error = client.connect(c.address, c.port);
            if (c.mode == SimRefusal::NotListening)
                EXPECT_EQ(error, boost::asio::error::connection_refused);
            else
            {
                // A failed ASSERT returns from this lambda only; the test body goes on with its
                // next step.
                ASSERT_FALSE(error);
                EXPECT_EQ(client.waitForEnd(), boost::asio::error::eof);
            }
        };
        // Makes a full exchange, because a successful connect proves little: it succeeds under
        // CloseAtOnce too.
        const auto expectServed = [&]
        {
            LoopbackClient client;
            ASSERT_FALSE(client.connect(c.address, c.port));
            if (c.port == DiscoveryPort)
            {
                client.write(makeDiscoverRequest());
                EXPECT_EQ(client.read(UnitRecordSize).size(), UnitRecordSize);
            }
            else
            {
                client.write(heartbeatFor(unit));
                EXPECT_EQ(client.read(HeartbeatRequestSize), heartbeatFor(unit));
            }
        };

        expectRefused();
        // A client connects right after this call, so the test counts on the new setting being in
        // force when updateFaults returns.
        unit.updateFaults([&](SimFaults& f) { f.*c.refusal = SimRefusal::None; });
        expectServed();
        unit.updateFaults([&](SimFaults& f) { f.*c.refusal = c.mode; });
        expectRefused();
    }
}

// Sends a rename instead of a plain discovery request, so that each row can also tell a damaged
// reply from a request that was not carried out.
TEST(SimFaults, ShortAndLateDiscoveryReplies)
{
    const struct
    {
        const char* what;
        std::string address;
        // How many bytes of the record are sent. Zero is a real value and sends nothing; -1 leaves
        // the reply whole.
        int shortBytes;
        // After a short reply the unit keeps the connection open, so the client runs into its
        // time-out (timed_out) instead of the end of the stream (eof).
        bool hang;
        int delayMs;
        std::size_t received;
        boost::system::error_code end;
    } cases[] = {
        {"short, then closed", "127.0.122.20", 50, false, 0, 50, boost::asio::error::eof},
        {"short, then held open", "127.0.122.21", 122, true, 0, 122, boost::asio::error::timed_out},
        {"nothing, then closed", "127.0.122.22", 0, false, 0, 0, boost::asio::error::eof},
        {"late but whole", "127.0.122.23", -1, false, 700, UnitRecordSize, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        UnitSimulator simulator;
        SimUnitConfig config = unitAt(c.address, DeviceTypeOru24);
        config.faults.discoveryReplyShortBytes = c.shortBytes;
        config.faults.discoveryShortReplyHangs = c.hang;
        config.faults.discoveryReplyDelayMs = c.delayMs;
        SimulatedUnit& unit = simulator.addUnit(config);
        simulator.start();

        LoopbackClient client;
        ASSERT_FALSE(client.connect(c.address, DiscoveryPort));
        const auto start = Clock::now();
        client.write(makeSetNameRequest("Renamed", DeviceTypeOru24));
        // Asks for the whole record, so a short reply can end only by a close or a time-out. The
        // held-open row is bound to use up its time and gets just 500 ms; 3000 ms leaves room for
        // the 700 ms delay.
        const auto reply = client.read(UnitRecordSize, Ms(c.hang ? 500 : 3000));
        EXPECT_EQ(client.lastError(), c.end);
        // Must stop the test on a mismatch, because the comparison below takes its length from the
        // reply.
        ASSERT_EQ(reply.size(), c.received);
        // Compares only the part received: the first 50 bytes in the first row, nothing in the
        // third. The record is fetched after the rename, so it already holds the new name.
        EXPECT_TRUE(std::equal(reply.begin(), reply.end(), unit.record().bytes.begin()));
        EXPECT_GE(since(start), Ms(c.delayMs));
        EXPECT_EQ(unit.name(), "Renamed"); // the rename itself is applied in every case
    }
}

// Each block has its own simulator and client, which are gone before the next block starts.
TEST(SimFaults, ControlConnectionFaults)
{
    {
        SCOPED_TRACE("closed after a set time, answering until then");
        UnitSimulator simulator;
        SimUnitConfig config = unitAt("127.0.123.1", DeviceTypeOru24);
        config.faults.closeControlAfterMs = 500;
        SimulatedUnit& unit = simulator.addUnit(config);
        simulator.start();
        LoopbackClient client;
        // Read before the connect, so the measured time includes the unit's whole 500 ms.
        const auto start = Clock::now();
        ASSERT_FALSE(client.connect(unit.address(), ControlPortOru24));
        client.write(heartbeatFor(unit));
        EXPECT_EQ(client.read(HeartbeatRequestSize), heartbeatFor(unit));
        EXPECT_EQ(client.waitForEnd(Ms(3000)), boost::asio::error::eof);
        EXPECT_GE(since(start), Ms(500));
    }
    {
        SCOPED_TRACE("oversized header on connect");
        UnitSimulator simulator;
        SimUnitConfig config = unitAt("127.0.123.2", DeviceTypeOru16);
        config.faults.oversizedHeaderOnConnect = true;
        simulator.addUnit(config);
        simulator.start();
        LoopbackClient client;
        ASSERT_FALSE(client.connect("127.0.123.2", ControlPortOru16));
        // The client has written nothing yet: the unit speaks first on this connection.
        EXPECT_EQ(client.read(HeaderSize), header(897, PacketMagic, UnitStateMessage, DeviceTypeOru16));
    }
    {
        SCOPED_TRACE("garbage on connect, serving on after it");
        UnitSimulator simulator;
        SimUnitConfig config = unitAt("127.0.123.3", DeviceTypeOru24);
        config.faults.garbageOnConnect = true;
        SimulatedUnit& unit = simulator.addUnit(config);
        simulator.start();
        LoopbackClient client;
        ASSERT_FALSE(client.connect("127.0.123.3", ControlPortOru24));
        const auto garbage = client.read(16);
        // decodeFrom gets a bare pointer and no length, so the size has to be settled before it is
        // called.
        ASSERT_EQ(garbage.size(), 16u);
        const PacketHeader decoded = PacketHeader::decodeFrom(garbage.data());
        EXPECT_NE(decoded.magic, PacketMagic);
        EXPECT_GT(decoded.bodyLength, MaxAnnouncedBodyLength);
        client.write(heartbeatFor(unit));
        // The reply lines up with the expected bytes only if exactly 16 bytes of garbage went
        // before it.
        EXPECT_EQ(client.read(HeartbeatRequestSize), heartbeatFor(unit));
    }
}

// The test scripts the unit's side by hand: raw bytes first, then an abrupt or an orderly end. The
// client must get all the bytes and then the matching error.
TEST(SimFaults, ScriptedBytesThenResetOrClose)
{
    const struct
    {
        const char* what;
        std::string address;
        bool reset;
        boost::system::error_code end;
    } cases[] = {
        {"reset", "127.0.123.10", true, boost::asio::error::connection_reset},
        {"close", "127.0.123.11", false, boost::asio::error::eof},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        UnitSimulator simulator;
        SimulatedUnit& unit = simulator.addUnit(unitAt(c.address, DeviceTypeOru24));
        simulator.start();
        EXPECT_FALSE(unit.sendRawOnControl({1, 2, 3})); // no connection yet
        EXPECT_FALSE(unit.controlConnected());

        LoopbackClient client;
        ASSERT_FALSE(client.connect(c.address, ControlPortOru24));
        // A client's connect can return before the unit has accepted the connection. Without this
        // wait, sendRawOnControl could still find no connection and return false.
        ASSERT_TRUE(
            simulator.waitForEvent(eventOf(unit.macText(), SimEvent::Control, SimEvent::Connect), EventWait));
        EXPECT_TRUE(unit.controlConnected());

        // A header announcing 25 body bytes and only 10 of them, then the end.
        const auto partial =
            join(header(25, PacketMagic, UnitStateMessage, DeviceTypeOru24), std::vector<uint8_t>(10, 0xAB));
        ASSERT_TRUE(unit.sendRawOnControl(partial));
        ASSERT_TRUE(c.reset ? unit.resetControl() : unit.closeControl());
        // Asks for exactly the bytes sent, so the read finishes by itself and the end is left for
        // waitForEnd to find.
        EXPECT_EQ(client.read(partial.size()), partial);
        EXPECT_EQ(client.waitForEnd(), c.end);
        // The client may see the end before the unit has recorded it, so controlConnected is
        // checked only after the event.
        ASSERT_TRUE(simulator.waitForEvent(eventOf(unit.macText(), SimEvent::Control, SimEvent::Disconnect),
                                           EventWait));
        EXPECT_FALSE(unit.controlConnected());
    }
}

TEST(SimFaults, StalledControlBacksUpTheClientUntilCleared)
{
    UnitSimulator simulator;
    SimUnitConfig config = unitAt("127.0.123.20", DeviceTypeOru24);
    config.faults.stallControl = true;
    // A small buffer on the unit's side fills early, so less data is needed to back up the client.
    config.faults.controlReceiveBufferBytes = 4096;
    SimulatedUnit& unit = simulator.addUnit(config);
    simulator.start();

    LoopbackClient client;
    ASSERT_FALSE(client.connect(unit.address(), ControlPortOru24));
    // With a blocking socket, the write that finds the buffers full would hang the test instead of
    // reporting would_block.
    client.socket().non_blocking(true);
    const auto status = controlPacket(DeviceTypeOru24, StatusRequest);
    std::vector<uint8_t> chunk;
    for (int i = 0; i < 1000; ++i)
        chunk = join(chunk, status);

    // Nobody reads, so the client's writes stop being taken well before 64 MB.
    std::size_t written = 0;
    boost::system::error_code error;
    // The limit, 64 << 20 or 67,108,864 bytes, ends the loop if the unit reads after all; error is
    // then empty and the check below fails. write_some may take part of a chunk and the next call
    // starts the chunk anew, so only the first request is relied on later.
    while (!error && written < (64u << 20))
        written += client.socket().write_some(boost::asio::buffer(chunk), error);
    EXPECT_EQ(error, boost::asio::error::would_block);
    // A zero wait only looks at what is already logged. No Read event means that the unit left the
    // bytes alone, not just that it sent no answer.
    EXPECT_FALSE(simulator.waitForEvent(eventOf(unit.macText(), SimEvent::Control, SimEvent::Read), Ms(0)));

    // Cleared: the unit reads again and answers the first request.
    client.socket().non_blocking(false);
    // The connection stays the same: the requests written during the stall wait in the socket
    // buffers and are read once the switch is off.
    unit.updateFaults([](SimFaults& f) { f.stallControl = false; });
    EXPECT_EQ(client.read(UnitStatePacketSize), controlPacket(DeviceTypeOru24, UnitStateMessage));
}

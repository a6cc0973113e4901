// What a connected link does with what a unit sends: deliver, drop and read on, or end the
// connection and reconnect.
#include "tests/link/LinkTestSupport.h"

#include "protocol/MessageCatalogue.h"
#include "protocol/PacketHeader.h"

#include <gtest/gtest.h>

using namespace linktest;

namespace
{
constexpr uint16_t Oru24 = DeviceTypeOru24;

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the unit does to the connection after sending its bytes. With Nothing it leaves the
// connection open, so the link has to end it by itself.
enum class Then
{
    Nothing,
    Close,
    Reset
};

// The reason must equal the first diagnostic the link reports, and it also selects the case whose
// duration is measured.
struct EndingCase
{
    const char* address;
    std::vector<uint8_t> bytes;
    Then then;
    const char* reason;
};
} // namespace

TEST(LinkReceivePath, BrokenFramingEndsTheConnectionAndTheLinkReconnects)
{
    // The header announces 25 body bytes but brings none. With the ten bytes below, the body stays
    // 15 short and its read cannot complete.
    const std::vector<uint8_t> unitStateHeader = rawPacket(25, PacketMagic, UnitStateMessage, Oru24, {});
    const std::vector<uint8_t> tenBodyBytes(10, 0x11);
    // A body length of 897 is one above the largest the link still reads, as the 896-byte packet
    // in the next test shows. The second case also has a wrong magic, yet the size error is
    // expected: the size has to be judged first, or the link would try to skip a 4 GB body.
    const EndingCase cases[] = {
        {"127.0.61.1", rawPacket(897, PacketMagic, UnitStateMessage, Oru24, {}), Then::Nothing,
         "Invalid body size in header read."},
        {"127.0.61.2", rawPacket(0xFFFFFFFF, 0, 0, 0, {}), Then::Nothing,
         "Invalid body size in header read."},
        // The unit stalls halfway through a body: the real 1.5 s body time-out ends it.
        {"127.0.61.3", concat(unitStateHeader, tenBodyBytes), Then::Nothing, "Error during body read."},
        {"127.0.61.4", concat(unitStateHeader, tenBodyBytes), Then::Close,
         "Connection closed or reset during body read."},
        {"127.0.61.5", concat(unitStateHeader, tenBodyBytes), Then::Reset,
         "Connection closed or reset during body read."},
        {"127.0.61.6", std::vector<uint8_t>(5, 0x22), Then::Close,
         "Connection closed or reset during header read."},
    };
    for (const EndingCase& c : cases)
    {
        SCOPED_TRACE(c.reason + std::string(" at ") + c.address);
        // Declared before the harness and so destroyed after it: the harness stops its links and
        // workers while the recorder and the unit they use still exist.
        LinkRecorder recorder;
        SimulatedUnitFixture sim(c.address);
        LinkHarness harness;
        LinkTimings timings = fastTimings();
        // The default replaces whatever fastTimings sets, because the stalled-body case checks how
        // long this time-out really takes.
        timings.bodyReadTimeout = LinkTimings().bodyReadTimeout;
        auto link = harness.startLink(c.address, DeviceTypeOru24, sim.unit->macText(), timings, recorder);
        ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 1; }));

        // Heartbeat replies would otherwise complete a body the unit left unfinished.
        sim.unit->updateFaults([](SimFaults& f) { f.noHeartbeatReply = true; });
        // Taken before the send, so the measured time includes the whole time-out and the lower
        // bound below cannot fail because of a slow send.
        const auto sentAt = Clock::now();
        ASSERT_TRUE(sim.unit->sendRawOnControl(c.bytes));
        if (c.then == Then::Close)
            sim.unit->closeControl();
        if (c.then == Then::Reset)
            sim.unit->resetControl();

        ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(false) == 1; }));
        const auto reports = recorder.snapshot();
        // The snapshot follows the disconnect report directly, so this relies on the link
        // reporting the diagnostic before the state change.
        ASSERT_FALSE(reports.diagnostics.empty());
        EXPECT_EQ(reports.diagnostics.front().text, c.reason);
        if (std::string(c.reason) == "Error during body read.")
        {
            // The last state is still the disconnect here, since the link cannot report itself
            // connected again while heartbeats go unanswered. The bound of 1.4 s leaves 0.1 s of
            // slack below the time-out.
            EXPECT_GE(secondsBetween(sentAt, reports.states.back().at), 1.4);
        }
        EXPECT_TRUE(reports.packets.empty());

        // Reconnected at once and connected again once heartbeats are answered.
        ASSERT_TRUE(sim.waitForNth(SimEvent::Connect, 2));
        sim.unit->updateFaults([](SimFaults& f) { f.noHeartbeatReply = false; });
        ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 2; }));
    }
}

// Every packet the rules drop is skipped without harm; only the accepted ones are delivered, in
// order, to the receive queue and the packet callback, on one unbroken connection.
TEST(LinkReceivePath, DroppedPacketsLeaveTheLinkReadingOn)
{
    struct Packet
    {
        const char* what;
        std::vector<uint8_t> bytes;
        bool delivered;
    };
    // The sizes probe two limits. A 12-byte header and an 884-byte body make 896 bytes, the
    // largest packet delivered; 885 makes 897 and is dropped. A body of 896 is still read to its
    // end, but the packet of 908 bytes is dropped as well.
    const std::vector<uint8_t> body25(25, 0x01);
    const std::vector<uint8_t> body896(896, 0x33);
    const std::vector<uint8_t> body885(885, 0x44);

    LinkRecorder recorder;
    SimulatedUnitFixture sim("127.0.62.1");
    LinkHarness harness;
    auto link =
        harness.startLink("127.0.62.1", DeviceTypeOru24, sim.unit->macText(), fastTimings(), recorder);
    ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 1; }));

    // Flipping one bit keeps the length at six bytes, so the reply can be told from the unit's own
    // only by comparing the address.
    std::vector<uint8_t> foreignMac(sim.unit->mac().begin(), sim.unit->mac().end());
    foreignMac[0] ^= 0x01;
    // The dropped packets come first and the accepted ones last. If the link skipped one byte too
    // many or too few of any dropped body, it would misread the headers after it, and the accepted
    // packets would not arrive intact.
    const Packet packets[] = {
        {"wrong magic, 20-byte body read and skipped",
         rawPacket(20, 0x0DEFACEE, UnitStateMessage, Oru24, std::vector<uint8_t>(20, 0xED)), false},
        {"any-kind device type", rawPacket(25, PacketMagic, UnitStateMessage, AnyDeviceType, body25), false},
        {"other unit kind", rawPacket(25, PacketMagic, UnitStateMessage, DeviceTypeOru16, body25), false},
        {"header-only type 0", rawPacket(0, PacketMagic, HeartbeatMessage, Oru24, {}), false},
        {"header-only wrong magic", rawPacket(0, 0, StatusRequest, Oru24, {}), false},
        {"896-byte body", rawPacket(896, PacketMagic, UnitStateMessage, Oru24, body896), false},
        {"885-byte body", rawPacket(885, PacketMagic, UnitStateMessage, Oru24, body885), false},
        {"type 0 with a 7-byte body",
         rawPacket(7, PacketMagic, HeartbeatMessage, Oru24, std::vector<uint8_t>(7)), false},
        {"heartbeat reply of another unit", rawPacket(6, PacketMagic, HeartbeatMessage, Oru24, foreignMac),
         false},
        {"header-only type 1", rawPacket(0, PacketMagic, StatusRequest, Oru24, {}), true},
        {"unit state", rawPacket(25, PacketMagic, UnitStateMessage, Oru24, body25), true},
        {"884-byte body of an unknown type",
         rawPacket(884, PacketMagic, 9, Oru24, std::vector<uint8_t>(884, 0x55)), true},
    };
    std::vector<std::vector<uint8_t>> expected;
    for (const Packet& p : packets)
    {
        ASSERT_TRUE(sim.unit->sendRawOnControl(p.bytes)) << p.what;
        if (p.delivered)
            expected.push_back(p.bytes);
    }
    // A last report from the unit's own code path marks the end of the script.
    sim.unit->setState({}, 42);
    ASSERT_TRUE(sim.unit->sendStateReport());
    // Three accepted packets and the final report make four. If a dropped packet got through, the
    // fourth would arrive before the final report, and the checks on the last packet or on the
    // whole list would fail.
    ASSERT_TRUE(recorder.waitFor([&](const auto& r) { return r.packets.size() == expected.size() + 1; }));
    const auto reports = recorder.snapshot();
    // The unit builds this packet itself, so only its size and attenuation are checked. It then
    // joins the expected list as received, to let the callback and queue comparisons cover the
    // complete sequence.
    const std::vector<uint8_t> finalReport = reports.packets.back();
    ASSERT_EQ(finalReport.size(), UnitStatePacketSize);
    EXPECT_EQ(finalReport[HeaderSize + UnitStateAttenuationOffset], 42);
    expected.push_back(finalReport);
    EXPECT_EQ(reports.packets, expected);

    for (const auto& bytes : expected)
    {
        CommunicationThread::RawRxPacket packet;
        ASSERT_TRUE(link->receiveQueue().pop(packet));
        ASSERT_EQ(packet.length, bytes.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), packet.data.begin()));
        // The packet buffer has a fixed size, and the bytes beyond the packet's length must be
        // zero, with no remains of a longer packet read earlier.
        EXPECT_TRUE(std::all_of(packet.data.begin() + static_cast<std::ptrdiff_t>(packet.length),
                                packet.data.end(), [](uint8_t b) { return b == 0; }));
    }
    // The queue is empty after the expected packets, so the dropped ones did not enter it either.
    CommunicationThread::RawRxPacket none;
    EXPECT_FALSE(link->receiveQueue().pop(none));

    EXPECT_EQ(reports.count(false), 0u);
    EXPECT_EQ(sim.count(SimEvent::Connect), 1u);
    EXPECT_TRUE(link->isConnected());
}

// Nobody pops the receive queue: it stops at 512 packets, the callback still sees every packet and
// the link stays up.
TEST(LinkReceivePath, FullReceiveQueueKeepsTheOldestAndTheLinkUp)
{
    LinkRecorder recorder;
    SimulatedUnitFixture sim("127.0.62.10");
    LinkHarness harness;
    auto link =
        harness.startLink("127.0.62.10", DeviceTypeOru24, sim.unit->macText(), fastTimings(), recorder);
    ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 1; }));

    // Eight more than the queue holds.
    constexpr std::size_t sent = 520;
    std::vector<uint8_t> burst;
    for (std::size_t i = 0; i < sent; ++i)
    {
        std::vector<uint8_t> body(25);
        // The index is stored low byte first, because 520 values do not fit in one byte: packet
        // 519 carries 7 and 2, as 2 * 256 + 7 = 519.
        body[0] = static_cast<uint8_t>(i);
        body[1] = static_cast<uint8_t>(i >> 8);
        burst = concat(burst, rawPacket(25, PacketMagic, UnitStateMessage, Oru24, body));
    }
    // A single send of 520 * 37 = 19240 bytes, so the link must find the packet boundaries in a
    // continuous stream.
    ASSERT_TRUE(sim.unit->sendRawOnControl(burst));
    ASSERT_TRUE(recorder.waitFor([&](const auto& r) { return r.packets.size() == sent; }));

    EXPECT_EQ(link->receiveQueue().size(), 512u);
    CommunicationThread::RawRxPacket packet;
    ASSERT_TRUE(link->receiveQueue().pop(packet));
    // Reassembles the index of the first packet in the queue. It is 0 when the newest packets are
    // turned away; had the oldest eight been pushed out instead, it would be 8.
    EXPECT_EQ(packet.data[HeaderSize] | packet.data[HeaderSize + 1] << 8, 0);
    EXPECT_TRUE(link->isConnected());
    EXPECT_EQ(recorder.snapshot().count(false), 0u);
}

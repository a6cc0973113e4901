/*
 * Checks which received packets count as a state report and how their body is read. Packets come
 * from the real PacketBuilder, since a state has the same layout in both directions, and are then
 * spoiled one property at a time. The accepting check and the parser are tested side by side
 * because they have to agree on every packet.
 */
#include "protocol/UnitStateReport.h"
#include "protocol/PacketBuilder.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
RawRxPacket unitStateFrom(int32_t deviceType, const std::array<uint8_t, 25>& body)
{
    OruPacketTxItem item;
    item.messageType = UnitStateMessage;
    item.body = body;
    std::array<uint8_t, MaxPacketSize> out{};
    std::size_t length = 0;
    const PacketBuilder build(deviceType);
    build(item, out, length);
    RawRxPacket packet;
    packet.data = out;
    packet.length = length;
    return packet;
}

TEST(UnitStateReport, AcceptsOnlyAStatusReplyOfTheSelectedUnit)
{
    struct Case
    {
        const char* name;
        std::function<void(RawRxPacket&)> change;
        bool accepted;
    };
    // The untouched packet is 37 bytes long: 12 of header and 25 of body. Each other row breaks
    // one condition. Setting byte 9 turns type 2 into 0x0102, which fails only if the type is
    // compared as sixteen bits. FF FF, the device type of a discovery request, does not match a
    // selected unit.
    const Case cases[] = {
        {"untouched", [](RawRxPacket&) {}, true},
        {"length 36", [](RawRxPacket& p) { p.length = 36; }, false},
        {"length 38", [](RawRxPacket& p) { p.length = 38; }, false},
        {"wrong magic", [](RawRxPacket& p) { p.data[7] = 0x0E; }, false},
        {"body length 24", [](RawRxPacket& p) { p.data[0] = 24; }, false},
        {"status request type", [](RawRxPacket& p) { p.data[8] = 1; }, false},
        {"type in high byte", [](RawRxPacket& p) { p.data[9] = 1; }, false},
        {"16-channel unit", [](RawRxPacket& p) { p.data[10] = 2; }, false},
        {"any device type", [](RawRxPacket& p) { p.data[10] = p.data[11] = 0xFF; }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that one change cannot carry over into the next.
        RawRxPacket packet = unitStateFrom(DeviceTypeOru24, {});
        c.change(packet);
        EXPECT_EQ(UnitStateReport::accepts(packet, DeviceTypeOru24), c.accepted);
        EXPECT_EQ(UnitStateReport::fromPacket(packet, DeviceTypeOru24).has_value(), c.accepted);
    }
}

TEST(UnitStateReport, AnyNonZeroByteIsMutedAndCodeGivesHalfDecibels)
{
    std::array<uint8_t, 25> body{};
    body[0] = 1;
    body[15] = 0x80;
    body[23] = 0xFF;
    body[24] = 255;
    const auto report = UnitStateReport::fromPacket(unitStateFrom(DeviceTypeOru16, body), DeviceTypeOru16);
    ASSERT_TRUE(report);
    // Index 23 must read as muted although the packet is from a 16-channel unit: the parser reads
    // the mute bytes without regard to the model.
    for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
        EXPECT_EQ(report->mutes[channel], channel == 0 || channel == 15 || channel == 23) << channel;
    EXPECT_EQ(report->attenuationCode, 255);
    // Each step of the code is half a decibel downwards: 255 × -0.5 = -127.5.
    EXPECT_DOUBLE_EQ(report->attenuationDb(), -127.5);

    body[24] = 0;
    EXPECT_DOUBLE_EQ(
        UnitStateReport::fromPacket(unitStateFrom(DeviceTypeOru16, body), DeviceTypeOru16)->attenuationDb(),
        0.0);
}
} // namespace

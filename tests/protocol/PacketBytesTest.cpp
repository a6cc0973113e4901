/*
 * Pins the wire format of outgoing packets by comparing what the encoders produce with hex written
 * by hand. Most tests build a packet, cut its fixed-size buffer to the used length with toVector
 * and compare it with hexBytes, so a change to an offset, byte order or constant shows up as a
 * byte difference. The PacketBuilder tests also hand in dirty output buffers and stale lengths,
 * because the builder must overwrite both whether it accepts or refuses an item.
 */
#include "protocol/DiscoveryRequests.h"
#include "protocol/HeartbeatRequest.h"
#include "protocol/PacketBuilder.h"
#include "protocol/PacketHeader.h"
#include "tests/protocol/WireBytes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
// The header is twelve bytes: body length at 0, four fixed bytes ED AC EF 0D that the caller does
// not set, message type at 8 and device type at 10. The lowest byte goes first, so 0x01020304
// becomes 04 03 02 01.
TEST(PacketHeader, EncodesLittleEndianAndDecodesBack)
{
    PacketHeader header;
    header.bodyLength = 0x01020304;
    header.messageType = 0x0A0B;
    header.deviceType = 0xFFFE;
    std::array<uint8_t, HeaderSize> bytes{};
    header.encodeTo(bytes.data());

    EXPECT_EQ(toVector(bytes, HeaderSize), hexBytes("04 03 02 01 ED AC EF 0D 0B 0A FE FF"));
    EXPECT_EQ(PacketHeader::decodeFrom(bytes.data()), header);
}

TEST(DiscoveryRequests, DiscoverAndIdentifyAreHeaderOnly)
{
    // Discovery carries FF FF as its device type, while an identify request names one model. Both
    // have body length zero, so nothing follows the header.
    EXPECT_EQ(toVector(makeDiscoverRequest(), DiscoverRequestSize),
              hexBytes("00 00 00 00 ED AC EF 0D 00 00 FF FF"));
    EXPECT_EQ(toVector(makeIdentifyRequest(DeviceTypeOru16), IdentifyRequestSize),
              hexBytes("00 00 00 00 ED AC EF 0D 02 00 02 00"));
    EXPECT_EQ(toVector(makeIdentifyRequest(DeviceTypeOru24), IdentifyRequestSize),
              hexBytes("00 00 00 00 ED AC EF 0D 02 00 04 00"));
}

TEST(DiscoveryRequests, SetNameSendsAtMostThirtyBytesAndAlwaysAZero)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij";
    struct Case
    {
        std::size_t nameLength;
        std::size_t bytesSent;
    };
    // The lengths sit on both sides of the limit: 35 and 31 are cut to 30, and 30 just fits. The
    // body length stays 0x1F, which is 31, so even the longest name is followed by a zero.
    for (const Case& c : {Case{35, 30}, Case{31, 30}, Case{30, 30}, Case{5, 5}, Case{0, 0}})
    {
        SCOPED_TRACE("name of " + std::to_string(c.nameLength) + " characters");
        const std::string name = alphabet.substr(0, c.nameLength);
        const auto packet = makeSetNameRequest(name, DeviceTypeOru24);

        std::vector<uint8_t> expected = hexBytes("1F 00 00 00 ED AC EF 0D 01 00 04 00");
        expected.insert(expected.end(), name.begin(),
                        name.begin() + static_cast<std::ptrdiff_t>(c.bytesSent));
        // Pads with zeros after the name. For five characters the vector holds 12 + 5 = 17 bytes
        // before this, and the rest of the packet must be zero.
        expected.resize(SetNameRequestSize, 0);
        EXPECT_EQ(toVector(packet, SetNameRequestSize), expected);
        EXPECT_EQ(nameFromSetNameBody(packet.data() + HeaderSize), name.substr(0, c.bytesSent));
    }
}

TEST(DiscoveryRequests, SetNameCarriesEightBitBytesUnchanged)
{
    // Bytes above 0x7F must pass through as they are, even when they are not valid UTF-8, as the
    // final 0xFF is not.
    const std::string name = "Stage\xC3\xA9 \xFF";
    const auto packet = makeSetNameRequest(name, DeviceTypeOru16);
    EXPECT_EQ(std::string(packet.begin() + HeaderSize, packet.begin() + HeaderSize + name.size()), name);
    EXPECT_EQ(packet[10], 2);
}

TEST(HeartbeatRequest, CarriesDeviceTypeAndMacBytes)
{
    // The MAC bytes follow the header in the order given, unlike the numbers in the header, which
    // are sent lowest byte first.
    const auto packet = makeHeartbeatRequest(DeviceTypeOru24, {0x00, 0x1B, 0x2C, 0x0A, 0xFF, 0x03});
    EXPECT_EQ(toVector(packet, HeartbeatRequestSize),
              hexBytes("06 00 00 00 ED AC EF 0D 00 00 04 00 00 1B 2C 0A FF 03"));
}

TEST(PacketBuilder, BuildsStatusRequestForTheLinkDeviceType)
{
    struct Case
    {
        int32_t deviceType;
        const char* wire;
    };
    for (const Case& c : {Case{DeviceTypeOru16, "00 00 00 00 ED AC EF 0D 01 00 02 00"},
                          Case{DeviceTypeOru24, "00 00 00 00 ED AC EF 0D 01 00 04 00"}})
    {
        OruPacketTxItem item;
        item.messageType = StatusRequest;
        item.body.fill(0x55); // not part of a status request
        std::array<uint8_t, MaxPacketSize> out;
        // The 0xEE filling and the wrong starting length prove that the builder clears the buffer
        // and sets the length itself. With zeros here, a builder that left the tail alone would
        // pass too.
        out.fill(0xEE);
        std::size_t length = 99;

        ASSERT_TRUE(PacketBuilder(c.deviceType)(item, out, length));
        // Has to hold before toVector uses the length, which would otherwise read the wrong range.
        ASSERT_EQ(length, HeaderSize);
        EXPECT_EQ(toVector(out, length), hexBytes(c.wire));
        EXPECT_TRUE(std::all_of(out.begin() + HeaderSize, out.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST(PacketBuilder, BuildsUnitStateWithBodyUnchanged)
{
    OruPacketTxItem item;
    item.messageType = UnitStateMessage;
    // Alternating zeros and ones make a shifted or reordered body visible. The last byte, the
    // attenuation, is then set to 255 to show that the full byte range survives.
    for (std::size_t i = 0; i < item.body.size(); ++i)
        item.body[i] = static_cast<uint8_t>(i % 2);
    item.body[UnitStateAttenuationOffset] = 255;
    std::array<uint8_t, MaxPacketSize> out;
    out.fill(0xEE);
    std::size_t length = 0;

    ASSERT_TRUE(PacketBuilder(DeviceTypeOru16)(item, out, length));
    ASSERT_EQ(length, UnitStatePacketSize);
    std::vector<uint8_t> expected = hexBytes("19 00 00 00 ED AC EF 0D 02 00 02 00");
    expected.insert(expected.end(), item.body.begin(), item.body.end());
    EXPECT_EQ(toVector(out, length), expected);
    EXPECT_TRUE(std::all_of(out.begin() + UnitStatePacketSize, out.end(), [](uint8_t b) { return b == 0; }));
}

TEST(PacketBuilder, RefusesOtherMessageTypesAndLeavesOutputClear)
{
    // 0x10001 has 1, the status request type, in its low sixteen bits. It must be refused on its
    // full value; narrowing to the 16-bit wire field before the check would let it through.
    for (int32_t messageType : {0, 3, -1, 0x10001})
    {
        SCOPED_TRACE(messageType);
        OruPacketTxItem item;
        item.messageType = messageType;
        item.body.fill(1);
        std::array<uint8_t, MaxPacketSize> out;
        out.fill(0xEE);
        std::size_t length = 42;

        EXPECT_FALSE(PacketBuilder(DeviceTypeOru24)(item, out, length));
        EXPECT_EQ(length, 0u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
    }
}
} // namespace

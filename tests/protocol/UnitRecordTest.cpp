/*
 * Checks that a unit's record is read and written at fixed byte offsets. One record is laid out by
 * hand without the setters and serves two purposes: the getters must read the right values from
 * it, and the output of UnitRecord::make must equal it once the bytes that legitimately differ are
 * adjusted. The same offsets, 12, 17, 48, 54 and 58, are therefore repeated here as plain numbers,
 * and a layout change has to be made in both places.
 */
#include "protocol/UnitRecord.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
// A record laid out by hand at the documented offsets, independent of the setters.
UnitRecord handMadeRecord()
{
    UnitRecord record;
    std::fill(record.bytes.begin(), record.bytes.end(), 0xA5); // bytes nobody interprets
    const uint8_t deviceType[] = {0x04, 0x00, 0x00, 0x00};
    // Four bytes at 12 to 15, lowest first, so 04 00 00 00 is device type 4.
    std::copy(std::begin(deviceType), std::end(deviceType), record.bytes.begin() + 12);
    const std::string name = "Front of house";
    // The name field covers bytes 17 to 47. It is zeroed first because the 14 characters copied
    // next would otherwise run on into the 0xA5 filling.
    std::fill_n(record.bytes.begin() + 17, 31, 0);
    std::copy(name.begin(), name.end(), record.bytes.begin() + 17);
    const uint8_t mac[] = {0x00, 0x1B, 0x2C, 0x0A, 0xFF, 0x03};
    // The MAC starts at 48, which is 17 + 31, with no gap after the name. The address follows at
    // 54 and the update flag at 58.
    std::copy(std::begin(mac), std::end(mac), record.bytes.begin() + 48);
    const uint8_t ip[] = {192, 168, 1, 20};
    std::copy(std::begin(ip), std::end(ip), record.bytes.begin() + 54);
    // Not 1 on purpose: any non-zero value here has to read as true.
    record.bytes[58] = 0x80;
    return record;
}

TEST(UnitRecord, ReadsFieldsAtTheirOffsets)
{
    const UnitRecord record = handMadeRecord();
    EXPECT_EQ(record.deviceType(), DeviceTypeOru24);
    EXPECT_EQ(record.unitName(), "Front of house");
    EXPECT_EQ(record.macAddress(), (MacBytes{0x00, 0x1B, 0x2C, 0x0A, 0xFF, 0x03}));
    EXPECT_EQ(record.macText(), "00:1b:2c:0a:ff:03");
    EXPECT_EQ(record.ipText(), "192.168.1.20");
    // The first octet is the highest byte: 192, 168, 1 and 20 are C0, A8, 01 and 14 in hex.
    EXPECT_EQ(record.ipAddress(), 0xC0A80114u);
    EXPECT_TRUE(record.updateRequired());
}

TEST(UnitRecord, NameStopsAtFirstNulOrEndOfField)
{
    UnitRecord record = handMadeRecord();
    const std::string full(31, 'N'); // no terminator; the MAC follows directly
    std::copy(full.begin(), full.end(), record.bytes.begin() + 17);
    EXPECT_EQ(record.unitName(), full);

    // A zero at index 3 ends the name there, although more N bytes follow it in the field.
    record.bytes[17 + 3] = 0;
    EXPECT_EQ(record.unitName(), "NNN");

    record.bytes[17] = 0;
    EXPECT_EQ(record.unitName(), "");
}

TEST(UnitRecord, DeviceTypeIsSignedThirtyTwoBit)
{
    UnitRecord record = handMadeRecord();
    std::fill_n(record.bytes.begin() + 12, 4, 0xFF);
    EXPECT_EQ(record.deviceType(), -1);
    record.bytes[12] = 0x02;
    record.bytes[13] = 0x00;
    record.bytes[14] = 0x01;
    record.bytes[15] = 0x00;
    // The bytes 02 00 01 00 give 0x00010002. A reader that took only sixteen bits, as the packet
    // header does, would return 2.
    EXPECT_EQ(record.deviceType(), 0x00010002);
}

TEST(UnitRecord, TextFormsAndSortKey)
{
    struct Case
    {
        MacBytes mac;
        std::array<uint8_t, 4> ip;
        const char* macText;
        const char* ipText;
        uint32_t sortKey;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, "00:00:00:00:00:00", "0.0.0.0", 0},
        {{0x01, 0x02, 0x0A, 0xB0, 0xC3, 0x0F}, {10, 0, 0, 1}, "01:02:0a:b0:c3:0f", "10.0.0.1", 0x0A000001},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {255, 255, 255, 255},
         "ff:ff:ff:ff:ff:ff",
         "255.255.255.255",
         0xFFFFFFFF},
        {{0x00, 0x1B, 0x2C, 0x0A, 0xFF, 0x03},
         {172, 16, 9, 200},
         "00:1b:2c:0a:ff:03",
         "172.16.9.200",
         0xAC1009C8},
    };
    for (const Case& c : cases)
    {
        const UnitRecord record = UnitRecord::make(DeviceTypeOru16, "x", c.mac, c.ip, false);
        EXPECT_EQ(record.macText(), c.macText);
        EXPECT_EQ(record.ipText(), c.ipText);
        EXPECT_EQ(record.ipAddress(), c.sortKey);
    }
    // The key orders by the first octet first, as a big-endian number does.
    EXPECT_LT(UnitRecord::make(2, "", {}, {10, 255, 255, 255}, false).ipAddress(),
              UnitRecord::make(2, "", {}, {192, 0, 0, 1}, false).ipAddress());
}

TEST(UnitRecord, MakeWritesWhatAUnitSends)
{
    const UnitRecord made = UnitRecord::make(DeviceTypeOru24, "Front of house",
                                             {0x00, 0x1B, 0x2C, 0x0A, 0xFF, 0x03}, {192, 168, 1, 20}, true);
    // Starts from the hand-made layout, so the name, MAC, address and device type written by
    // make() are checked against bytes it had no part in.
    UnitRecord expected = handMadeRecord();
    // make() leaves the uninterpreted bytes zero and puts a header in front.
    std::fill_n(expected.bytes.begin(), 12, 0);
    // Byte 16 lies between the device type and the name and belongs to neither.
    expected.bytes[16] = 0;
    std::fill(expected.bytes.begin() + 59, expected.bytes.end(), 0);
    // make() writes the flag as exactly 1, whereas the hand-made record has 0x80. Both read as
    // true, but this comparison is by byte.
    expected.bytes[58] = 1;
    const uint8_t header[] = {0x6F, 0x00, 0x00, 0x00, 0xED, 0xAC, 0xEF, 0x0D, 0x00, 0x00, 0x04, 0x00};
    std::copy(std::begin(header), std::end(header), expected.bytes.begin());
    EXPECT_EQ(made, expected);

    UnitRecord renamed = made;
    // A record holds 31 name characters with no terminator, one more than a set name request
    // sends. Forty are cut to fill the field exactly.
    renamed.setUnitName(std::string(40, 'L'));
    EXPECT_EQ(renamed.unitName(), std::string(31, 'L'));
    EXPECT_EQ(renamed.macText(), made.macText()); // the cut name does not spill into the MAC
    // Writing a short name over a full one must not leave the old L bytes readable behind it.
    renamed.setUnitName("B");
    EXPECT_EQ(renamed.unitName(), "B");
}
} // namespace

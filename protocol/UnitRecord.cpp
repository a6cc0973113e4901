/*
 * Reads and writes the fields of a unit's discovery record directly in its 123 raw bytes, so bytes
 * that have no accessor survive unchanged. fromBytes takes over a received record and make
 * composes one through the setters. Getters and setters share the same offsets, and a field is
 * decoded anew at each call.
 */
#include "protocol/UnitRecord.h"

#include "protocol/LittleEndian.h"
#include "protocol/PacketHeader.h"

#include <algorithm>

// The caller must supply 123 readable bytes; neither header nor fields are checked.
UnitRecord UnitRecord::fromBytes(const uint8_t* in123)
{
    UnitRecord record;
    std::copy_n(in123, UnitRecordSize, record.bytes.begin());
    return record;
}

UnitRecord UnitRecord::make(int32_t deviceType, const std::string& name, const MacBytes& mac,
                            const std::array<uint8_t, 4>& ipv4, bool updateRequired)
{
    UnitRecord record;
    PacketHeader header;
    header.bodyLength = static_cast<uint32_t>(UnitRecordSize - HeaderSize);
    header.messageType = DiscoverRequest;
    header.deviceType = headerDeviceType(deviceType);
    header.encodeTo(record.bytes.data());
    // The type is stored twice: its low 16 bits in the header above and all 32 bits at offset 12
    // here. setDeviceType alone leaves the header as it was.
    record.setDeviceType(deviceType);
    record.setUnitName(name);
    record.setMacAddress(mac);
    record.setIpAddress(ipv4);
    record.setUpdateRequired(updateRequired);
    return record;
}

int32_t UnitRecord::deviceType() const
{
    return static_cast<int32_t>(readU32Le(bytes.data() + DeviceTypeOffset));
}

std::string UnitRecord::unitName() const
{
    const auto first = bytes.begin() + UnitNameOffset;
    const auto last = first + UnitNameSize;
    // A name that fills all 31 bytes has no NUL, so the search must stop at the field's end.
    return std::string(first, std::find(first, last, 0));
}

MacBytes UnitRecord::macAddress() const
{
    MacBytes mac{};
    std::copy_n(bytes.begin() + MacAddressOffset, mac.size(), mac.begin());
    return mac;
}

std::string UnitRecord::macText() const
{
    return macToText(bytes.data() + MacAddressOffset);
}

uint32_t UnitRecord::ipAddress() const
{
    const uint8_t* ip = bytes.data() + IpAddressOffset;
    return (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | uint32_t{ip[3]};
}

std::string UnitRecord::ipText() const
{
    const uint8_t* ip = bytes.data() + IpAddressOffset;
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

bool UnitRecord::updateRequired() const
{
    return bytes[UpdateRequiredOffset] != 0;
}

void UnitRecord::setDeviceType(int32_t deviceType)
{
    writeU32Le(bytes.data() + DeviceTypeOffset, static_cast<uint32_t>(deviceType));
}

void UnitRecord::setUnitName(const std::string& name)
{
    const auto field = bytes.begin() + UnitNameOffset;
    // Clearing first removes the old name's tail: "Bay 2" written over "Studio A" would otherwise
    // read "Bay 2o A".
    std::fill_n(field, UnitNameSize, 0);
    std::copy_n(name.begin(), std::min(name.size(), UnitNameSize), field);
}

void UnitRecord::setMacAddress(const MacBytes& mac)
{
    std::copy(mac.begin(), mac.end(), bytes.begin() + MacAddressOffset);
}

void UnitRecord::setIpAddress(const std::array<uint8_t, 4>& ipv4)
{
    std::copy(ipv4.begin(), ipv4.end(), bytes.begin() + IpAddressOffset);
}

void UnitRecord::setUpdateRequired(bool required)
{
    bytes[UpdateRequiredOffset] = required ? 1 : 0;
}

#pragma once

#include "protocol/MacAddress.h"
#include "protocol/MessageCatalogue.h"

#include <array>
#include <cstdint>
#include <string>

// The 123-byte self-description a unit returns on its discovery service, kept byte for byte.
struct UnitRecord
{
    static constexpr std::size_t DeviceTypeOffset = 12;
    static constexpr std::size_t UnitNameOffset = 17;
    static constexpr std::size_t UnitNameSize = 31;
    static constexpr std::size_t MacAddressOffset = 48;
    static constexpr std::size_t IpAddressOffset = 54;
    static constexpr std::size_t UpdateRequiredOffset = 58;

    std::array<uint8_t, UnitRecordSize> bytes{};

    static UnitRecord fromBytes(const uint8_t* in123);

    // A record as a unit would send it: a header (body 111, type 0, the device type) and the
    // fields; everything not interpreted stays zero. Names longer than 31 bytes are cut.
    static UnitRecord make(int32_t deviceType, const std::string& name, const MacBytes& mac,
                           const std::array<uint8_t, 4>& ipv4, bool updateRequired);

    int32_t deviceType() const;
    std::string unitName() const; // up to the first NUL or the end of the 31-byte field
    MacBytes macAddress() const;
    std::string macText() const;
    uint32_t ipAddress() const; // read big-endian, first octet highest: the sort key
    std::string ipText() const;
    bool updateRequired() const;

    void setDeviceType(int32_t deviceType);
    void setUnitName(const std::string& name); // first 31 bytes, NUL-padded
    void setMacAddress(const MacBytes& mac);
    void setIpAddress(const std::array<uint8_t, 4>& ipv4);
    void setUpdateRequired(bool required);

    bool operator==(const UnitRecord& other) const { return bytes == other.bytes; }
    bool operator!=(const UnitRecord& other) const { return bytes != other.bytes; }
};

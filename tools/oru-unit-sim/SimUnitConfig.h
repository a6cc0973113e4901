#pragma once

#include "protocol/MacAddress.h"
#include "protocol/MessageCatalogue.h"
#include "tools/oru-unit-sim/SimFaults.h"

#include <array>
#include <cstdint>
#include <string>

// Channel mutes and attenuation code, as a UnitState body carries them.
struct SimUnitState
{
    std::array<uint8_t, UnitChannelCount> mutes{}; // kept as received; non-zero means muted
    uint8_t attenuation = 0;                       // -0.5 dB per step

    bool operator==(const SimUnitState& other) const
    {
        return mutes == other.mutes && attenuation == other.attenuation;
    }
    bool operator!=(const SimUnitState& other) const { return !(*this == other); }
};

// Everything that describes one simulated unit when it is added.
struct SimUnitConfig
{
    std::string address = "127.0.0.1";    // IPv4 address both services bind to
    int32_t deviceType = DeviceTypeOru24; // 2 or 4 have a control service; other kinds only discovery
    std::string name = "Oru Sim";         // up to 31 bytes reach the record
    MacBytes mac{};                       // all zero: 02:00 followed by the four address octets
    bool updateRequired = false;
    SimUnitState state;
    SimFaults faults;
};

#pragma once

#include "protocol/FoundUnit.h"
#include "protocol/UnitStateReport.h"
#include "protocol/VornDeviceTypes.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

// Names one unit in the live model: its kind and its MAC ("02:4b:49:00:00:09"). The same MAC under
// two device types names two units.
struct UnitKey
{
    VornDeviceTypes deviceType = DeviceTypeOru16;
    std::string mac;

    bool operator==(const UnitKey& other) const { return deviceType == other.deviceType && mac == other.mac; }
    bool operator!=(const UnitKey& other) const { return !(*this == other); }
    bool operator<(const UnitKey& other) const
    {
        return std::tie(deviceType, mac) < std::tie(other.deviceType, other.mac);
    }
    static UnitKey of(const FoundUnit& unit);
};

enum class LinkState
{
    Connecting, // never connected since it was found (or since it moved)
    Up,         // its heartbeat is answered
    Down        // was up, or a connect failed
};

// What the model knows of one unit at one moment: a copy, safe to keep and read on any thread.
struct UnitView
{
    UnitKey key;
    FoundUnit found;  // the record, and the address that answered the probe ("found at")
    int channels = 0; // 16 or 24
    LinkState link = LinkState::Connecting;
    bool missing = false;                    // not seen by the last complete scan; its link keeps trying
    std::optional<UnitStateReport> reported; // the unit's last report on the current connection

    bool connected() const { return link == LinkState::Up; }
    std::string name() const { return found.record.unitName(); }
    // How the model's messages name the unit: "Stage Left (127.31.0.9)", with the address it answered at.
    std::string label() const;
};

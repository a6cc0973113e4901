#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A show: the units of one installation, named groups of their channels and snapshots (presets) of
// their settings, as one show file holds them (the layout is described in show/ShowFormat.h).
// Every level keeps the keys it does not know in `extra`, so a file written by a newer version of
// the same format loses nothing when this one saves it. A null `extra` counts as none (brace
// initialisation such as `SnapshotUnit{{1, 3}, 25, {}}` makes it null).

struct ShowUnit // keyed by MAC ("02:4b:49:00:00:09", lower case) in Show::units
{
    std::string label;      // the unit's name when it was added
    int32_t deviceType = 0; // 2 (16 channels) or 4 (24 channels)
    int channels = 0;       // 16 or 24, must agree with deviceType
    std::string address;    // the IPv4 address it last answered from ("" when unknown)
    std::string note;       // optional
    nlohmann::ordered_json extra = nlohmann::ordered_json::object(); // unknown keys, kept
};

struct GroupMember
{
    std::string mac;           // a unit of the show
    std::vector<int> channels; // sorted, each once, 1..24; empty means the whole unit ("all")
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

struct ShowGroup
{
    std::vector<GroupMember> members; // in the order given
    std::string note;
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

struct SnapshotUnit
{
    std::vector<int> muted;      // muted channels from 1, sorted
    uint8_t attenuationCode = 0; // -0.5 dB per step
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

struct Snapshot
{
    std::string taken; // "2026-12-16T03:10:00.123Z"
    std::string note;
    std::map<std::string, SnapshotUnit> units; // by MAC
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

struct Show
{
    static constexpr int currentFormat = 1;
    int format = currentFormat;
    std::map<std::string, ShowUnit> units;     // by MAC, so files list units in a stable order
    std::map<std::string, ShowGroup> groups;   // by name
    std::map<std::string, Snapshot> snapshots; // by name
    std::string active;                        // the snapshot recalled last ("" none)
    nlohmann::ordered_json extra = nlohmann::ordered_json::object(); // unknown top-level keys
};

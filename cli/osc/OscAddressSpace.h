#pragma once

#include <lo/lo_osc_types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The bridge's OSC address space and how one decoded message maps onto it. Pure: no sockets, no
// units' links; the bridge applies what comes out.
//
//   /oru/<unit>/mute/<channel>  1|0      /oru/<unit>/mute/all  1|0
//   /oru/<unit>/attenuation     dB       /oru/<unit>/identify  /oru/<unit>/refresh
//   /oru/scan                            /oru/units
//   /oru/snapshot/recall  s NAME         /oru/group/<name>/mute 1|0   /oru/group/<name>/attenuation dB
//
// Every segment of an incoming address may be an OSC pattern (*, ?, [..], {a,b}); a message goes
// to every method whose address the pattern matches, as OSC dispatch does.

// What one unit answers to in the <unit> segment, and how many channels it has.
struct OscUnitView
{
    std::vector<std::string> tokens;
    int channelCount = 0;
};

// One thing a message asks the bridge to do.
struct OscAction
{
    enum class Kind
    {
        Mute,        // set the channels in channelMask of `unit` to `muted`
        Attenuation, // set the attenuation of `unit` to attenuationCode
        Identify,
        Refresh,
        Scan,
        ListUnits,
        SnapshotRecall,  // recall the show's snapshot `name`
        GroupMute,       // mute or unmute every channel of the show's group `name`
        GroupAttenuation // set every unit of the show's group `name` to attenuationCode
    };

    Kind kind = Kind::Scan;
    std::size_t unit = 0;     // index into the unit list (unit actions only)
    uint32_t channelMask = 0; // bit c-1 for channel c
    bool muted = false;
    uint8_t attenuationCode = 0; // -0.5 dB per step
    std::string name;            // snapshot or group
};

struct OscDispatch
{
    std::vector<OscAction> actions;
    // Why (parts of) the message were dropped; empty when everything matched was valid.
    std::vector<std::string> refusals;
};

namespace OscAddressSpace
{
constexpr const char* Root = "oru";
constexpr double LowestAttenuationDb = -127.5;

// A unit name as it can stand in an OSC address: characters that addresses cannot carry (space,
// # * , / ? [ ] { }, control and non-ASCII bytes) become "_".
std::string safeName(const std::string& unitName);

// The MAC address without separators, lower-case, as it stands in addresses ("001b2c0aff03").
std::string macToken(const std::string& macText);

// Maps one decoded message (liblo's types string and arguments) onto the address space. With a
// show, its groups answer to /oru/group/<name>/mute and /oru/group/<name>/attenuation (the name may
// be a pattern) and /oru/snapshot/recall takes a snapshot's name.
OscDispatch dispatch(const std::vector<OscUnitView>& units, const char* path, const char* types,
                     lo_arg** argv, int argc, const std::vector<std::string>* groups = nullptr);

// Attenuation in dB to its code: nearer 0.5 dB step; false when not finite or outside 0..-127.5.
bool attenuationCodeFor(double decibels, uint8_t& code);
} // namespace OscAddressSpace

/*
 * Maps one decoded OSC message onto actions and reasons for refusal, without touching sockets or
 * links. dispatch checks the message's shape, splits the path and picks a branch by the number of
 * segments: two are bridge-wide methods, longer paths go first to the show's methods, if there is
 * a show, and then to the units' methods. One pattern can fit several methods and units, so a
 * message can yield several actions, and refusals beside them. Nothing is kept between calls.
 */
#include "cli/osc/OscAddressSpace.h"

#include "protocol/Attenuation.h"

#include <lo/lo.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>

namespace
{
constexpr int MaxChannels = 32; // channelMask width; units have 16 or 24

// Splits at each "/" after the first and keeps empty segments, so "/oru/a//b" gives "oru", "a",
// "", "b" and cannot pass for a shorter address. A null path or one without the leading "/" gives
// no segments, which dispatch refuses as an unknown address.
std::vector<std::string> splitSegments(const char* path)
{
    std::vector<std::string> segments;
    if (path == nullptr || path[0] != '/')
        return segments;
    std::string current;
    for (const char* c = path + 1; *c != '\0'; ++c)
    {
        if (*c == '/')
        {
            segments.push_back(current);
            current.clear();
        }
        else
        {
            current.push_back(*c);
        }
    }
    segments.push_back(current);
    return segments;
}

bool matches(const std::string& concrete, const std::string& pattern)
{
    return lo_pattern_match(concrete.c_str(), pattern.c_str()) != 0;
}

std::string describe(const char* path, const char* types)
{
    return std::string(path != nullptr ? path : "(no address)") + " ," + (types != nullptr ? types : "");
}

// liblo's arguments sit on the 4-byte boundaries of the packet, not on those of lo_arg (8 bytes):
// read them as bytes, never through the union.
template <typename T> T argumentValue(const lo_arg* arg)
{
    T value;
    std::memcpy(&value, arg, sizeof value);
    return value;
}

std::optional<double> numberValue(char type, const lo_arg* arg)
{
    switch (type)
    {
    case LO_FLOAT:
        return static_cast<double>(argumentValue<float>(arg));
    case LO_DOUBLE:
        return argumentValue<double>(arg);
    case LO_INT32:
        return static_cast<double>(argumentValue<int32_t>(arg));
    case LO_INT64:
        return static_cast<double>(argumentValue<int64_t>(arg));
    default:
        return std::nullopt;
    }
}

// 1 or 0 as int, float or OSC true/false; nothing else.
std::optional<bool> truthValue(char type, const lo_arg* arg)
{
    // True and false carry their value in the type tag and have no argument bytes, so arg is not
    // read for them.
    if (type == LO_TRUE || type == LO_FALSE)
        return type == LO_TRUE;
    const auto number = numberValue(type, arg);
    // The comparison is exact: 1.0 is on, while 0.5, 2 or NaN is refused instead of being rounded.
    if (!number || (*number != 0.0 && *number != 1.0))
        return std::nullopt;
    return *number == 1.0;
}

// Methods without a value (identify, refresh, scan, units) also take one truth value, as buttons
// send it: 1 acts, 0 (the release) does nothing.
enum class Trigger
{
    Act,
    Ignore,
    Invalid
};

Trigger triggerFrom(const char* types, lo_arg** argv, int argc)
{
    if (argc == 0)
        return Trigger::Act;
    if (argc != 1)
        return Trigger::Invalid;
    const auto value = truthValue(types[0], argv[0]);
    if (!value)
        return Trigger::Invalid;
    return *value ? Trigger::Act : Trigger::Ignore;
}

// Sets bits 0 to channelCount - 1: 16 channels give 0xFFFF. Shifting a 32-bit value by 32 is
// undefined in C++, so the full mask is a case of its own. The count must not be negative.
uint32_t allChannels(int channelCount)
{
    return channelCount >= MaxChannels ? 0xFFFFFFFFu : ((1u << channelCount) - 1u);
}

// Channels of a unit whose address segment the pattern matches: "all" or 1..channelCount.
uint32_t channelsMatching(const std::string& pattern, int channelCount)
{
    // The clamp keeps the shifts below within 32 bits and turns a negative count into no channels.
    // For 16 channels the pattern "1?" matches 10 to 16, which sets bits 9 to 15: 0xFE00.
    const int count = std::min(std::max(channelCount, 0), MaxChannels);
    if (matches("all", pattern))
        return allChannels(count);
    uint32_t mask = 0;
    for (int channel = 1; channel <= count; ++channel)
        if (matches(std::to_string(channel), pattern))
            mask |= 1u << (channel - 1);
    return mask;
}

// Tells an address that does not exist from a channel that a unit lacks: "20" passes here and is
// refused later for a 16-channel unit as no such channel, while "40" makes the whole address
// unknown.
bool mayNameAChannel(const std::string& pattern)
{
    if (matches("all", pattern))
        return true;
    for (int channel = 1; channel <= MaxChannels; ++channel)
        if (matches(std::to_string(channel), pattern))
            return true;
    return false;
}

// Stops at the first match, so a pattern that fits both the name and the MAC address selects the
// unit once. An empty token is skipped, so a unit without a name answers only to its other tokens.
bool unitMatches(const OscUnitView& unit, const std::string& pattern)
{
    for (const auto& token : unit.tokens)
        if (!token.empty() && matches(token, pattern))
            return true;
    return false;
}

// Finds which methods the pattern fits, selects the units, then checks the value and adds one
// action per selected unit. The caller must pass at least three segments. The method is settled
// first, so a wrong one is reported as an unknown address even when no unit matches.
void dispatchUnitMethods(const std::vector<OscUnitView>& units, const std::vector<std::string>& segments,
                         const char* path, const char* types, lo_arg** argv, int argc, OscDispatch& out)
{
    const std::string& unitPattern = segments[1];
    const std::vector<std::string> method(segments.begin() + 2, segments.end());

    const bool isMute = method.size() == 2 && matches("mute", method[0]) && mayNameAChannel(method[1]);
    bool isAttenuation = false, isIdentify = false, isRefresh = false;
    if (method.size() == 1)
    {
        isAttenuation = matches("attenuation", method[0]);
        isIdentify = matches("identify", method[0]);
        isRefresh = matches("refresh", method[0]);
    }
    if (!isMute && !isAttenuation && !isIdentify && !isRefresh)
    {
        out.refusals.push_back("unknown address " + describe(path, types));
        return;
    }

    std::vector<std::size_t> selected;
    for (std::size_t i = 0; i < units.size(); ++i)
        if (unitMatches(units[i], unitPattern))
            selected.push_back(i);
    if (selected.empty())
    {
        out.refusals.push_back("no unit matches " + describe(path, types));
        return;
    }

    if (isMute)
    {
        const auto muted = argc == 1 ? truthValue(types[0], argv[0]) : std::nullopt;
        if (!muted)
        {
            out.refusals.push_back("mute takes one value 1 or 0: " + describe(path, types));
        }
        else
        {
            bool anyChannel = false;
            for (std::size_t unit : selected)
            {
                const uint32_t mask = channelsMatching(method[1], units[unit].channelCount);
                // A unit lacking the channel is passed over without a refusal as long as another
                // one has it: "mute/20" acts on the 24-channel units among the selected ones.
                if (mask == 0)
                    continue;
                anyChannel = true;
                OscAction action;
                action.kind = OscAction::Kind::Mute;
                action.unit = unit;
                action.channelMask = mask;
                action.muted = *muted;
                out.actions.push_back(action);
            }
            if (!anyChannel)
                out.refusals.push_back("no such channel on the matching units: " + describe(path, types));
        }
    }
    if (isAttenuation)
    {
        const auto decibels = argc == 1 ? numberValue(types[0], argv[0]) : std::nullopt;
        uint8_t code = 0;
        if (!decibels)
            out.refusals.push_back("attenuation takes one number in dB: " + describe(path, types));
        else if (!OscAddressSpace::attenuationCodeFor(*decibels, code))
            out.refusals.push_back("attenuation out of range (0 to -127.5 dB): " + describe(path, types));
        else
            for (std::size_t unit : selected)
            {
                OscAction action;
                action.kind = OscAction::Kind::Attenuation;
                action.unit = unit;
                action.attenuationCode = code;
                out.actions.push_back(action);
            }
    }
    for (const auto& [wanted, kind] : {std::make_pair(isIdentify, OscAction::Kind::Identify),
                                       std::make_pair(isRefresh, OscAction::Kind::Refresh)})
    {
        if (!wanted)
            continue;
        const Trigger trigger = triggerFrom(types, argv, argc);
        if (trigger == Trigger::Invalid)
        {
            out.refusals.push_back("takes no value or one 1: " + describe(path, types));
            continue;
        }
        if (trigger == Trigger::Ignore)
            continue;
        for (std::size_t unit : selected)
        {
            OscAction action;
            action.kind = kind;
            action.unit = unit;
            out.actions.push_back(action);
        }
    }
}
// The show's addresses: /oru/snapshot/recall s NAME, /oru/group/<name>/mute, /oru/group/<name>/attenuation.
// True when the address is one of them (handled, or refused with a reason).
bool dispatchShowMethods(const std::vector<std::string>& groups, const std::vector<std::string>& segments,
                         const char* path, const char* types, lo_arg** argv, int argc, OscDispatch& out)
{
    if (segments.size() == 3 && segments[1] == "snapshot" && segments[2] == "recall")
    {
        if (argc != 1 || (types[0] != LO_STRING && types[0] != LO_SYMBOL))
        {
            out.refusals.push_back("recall takes the snapshot's name as one string: " +
                                   describe(path, types));
            return true;
        }
        OscAction action;
        action.kind = OscAction::Kind::SnapshotRecall;
        // An OSC string lies in the packet as text ending in a null byte, so the argument's
        // address is that of its first character. The assignment copies the text, which lets the
        // action outlive the packet.
        action.name = reinterpret_cast<const char*>(argv[0]);
        out.actions.push_back(action);
        return true;
    }
    if (segments.size() != 4 || segments[1] != "group")
        return false;
    const bool isMute = segments[3] == "mute";
    const bool isAttenuation = segments[3] == "attenuation";
    if (!isMute && !isAttenuation)
    {
        out.refusals.push_back("unknown address " + describe(path, types));
        return true;
    }
    std::vector<std::string> selected;
    for (const auto& group : groups)
        if (matches(group, segments[2]))
            selected.push_back(group);
    if (selected.empty())
    {
        out.refusals.push_back("no group matches " + describe(path, types));
        return true;
    }
    // One action is filled in and checked once, then copied for each selected group with only the
    // name changed; a bad value returns before any group has an action.
    OscAction action;
    if (isMute)
    {
        const auto muted = argc == 1 ? truthValue(types[0], argv[0]) : std::nullopt;
        if (!muted)
        {
            out.refusals.push_back("mute takes one value 1 or 0: " + describe(path, types));
            return true;
        }
        action.kind = OscAction::Kind::GroupMute;
        action.muted = *muted;
    }
    else
    {
        const auto decibels = argc == 1 ? numberValue(types[0], argv[0]) : std::nullopt;
        uint8_t code = 0;
        if (!decibels || !OscAddressSpace::attenuationCodeFor(*decibels, code))
        {
            out.refusals.push_back("attenuation takes one number, 0 to -127.5 dB: " + describe(path, types));
            return true;
        }
        action.kind = OscAction::Kind::GroupAttenuation;
        action.attenuationCode = code;
    }
    for (const auto& group : selected)
    {
        action.name = group;
        out.actions.push_back(action);
    }
    return true;
}
} // namespace

namespace OscAddressSpace
{
// Replaces byte by byte, so the length stays the same and each byte of a non-ASCII character
// becomes its own "_": "FOH #1" gives "FOH__1". Different names can end up equal, which the caller
// has to tell apart.
std::string safeName(const std::string& unitName)
{
    std::string safe = unitName;
    for (char& c : safe)
    {
        const auto byte = static_cast<unsigned char>(c);
        // The range test comes first and catches a zero byte, which strchr would otherwise find as
        // the end of its own list.
        if (byte <= 0x20 || byte >= 0x7F || std::strchr("#*,/?[]{}", c) != nullptr)
            c = '_';
    }
    return safe;
}

std::string macToken(const std::string& macText)
{
    std::string token;
    for (char c : macText)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            token.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return token;
}

// Leaves code untouched when it returns false. With 0.5 dB per step, -12.5 dB gives code 25 and
// -127.5 dB gives 255.
bool attenuationCodeFor(double decibels, uint8_t& code)
{
    const auto nearest = Attenuation::nearestCode(decibels);
    if (nearest)
        code = *nearest;
    return nearest.has_value();
}

OscDispatch dispatch(const std::vector<OscUnitView>& units, const char* path, const char* types,
                     lo_arg** argv, int argc, const std::vector<std::string>* groups)
{
    OscDispatch out;
    // Everything after this relies on one type character and one argument pointer per value. A
    // null argv is accepted only with no arguments, and types is tested for null before strlen
    // reads it.
    if (types == nullptr || argc < 0 || static_cast<std::size_t>(argc) != std::strlen(types) ||
        (argc > 0 && argv == nullptr))
    {
        out.refusals.push_back("malformed message " + describe(path, types));
        return out;
    }
    const auto segments = splitSegments(path);
    if (segments.size() < 2 || !matches(Root, segments[0]))
    {
        out.refusals.push_back("unknown address " + describe(path, types));
        return out;
    }
    if (segments.size() == 2)
    {
        bool known = false;
        // Both names are tried, since a pattern such as "*" fits scan and units alike. known
        // separates an unmatched address from a button release, which gives neither action nor
        // refusal.
        for (const auto& [name, kind] : {std::make_pair("scan", OscAction::Kind::Scan),
                                         std::make_pair("units", OscAction::Kind::ListUnits)})
        {
            if (!matches(name, segments[1]))
                continue;
            known = true;
            const Trigger trigger = triggerFrom(types, argv, argc);
            if (trigger == Trigger::Invalid)
                out.refusals.push_back("takes no value or one 1: " + describe(path, types));
            else if (trigger == Trigger::Act)
            {
                OscAction action;
                action.kind = kind;
                out.actions.push_back(action);
            }
        }
        if (!known)
            out.refusals.push_back("unknown address " + describe(path, types));
        return out;
    }
    // The show comes first because its addresses have as many segments as unit addresses and would
    // otherwise be read as a unit called "snapshot" or "group".
    if (groups != nullptr && dispatchShowMethods(*groups, segments, path, types, argv, argc, out))
        return out;
    dispatchUnitMethods(units, segments, path, types, argv, argc, out);
    return out;
}
} // namespace OscAddressSpace

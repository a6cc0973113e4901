/*
 * Turns show file text into a Show and back, and refuses text that breaks the format with a
 * message naming the place. parse() works in three stages: StrictDocumentBuilder makes a JSON
 * document, the read functions turn that into a Show while checking types, and checkShow tests the
 * rules that need the whole show. The later two stages report by throwing RuleBreak, which parse()
 * and validate() catch. serialize() goes the other way through documentOf and writeBlock and
 * checks no rule, so a show to be saved needs validate() first.
 */
#include "show/ShowFormat.h"

#include "protocol/ChannelSet.h"
#include "protocol/DeviceModel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>

namespace
{
using Json = nlohmann::ordered_json;
using Path = std::vector<std::string>;

// A rule broken at a place in the document. Thrown and caught inside this file only.
struct RuleBreak
{
    // Keys and array indexes from the top of the document down; empty stands for the document
    // itself.
    Path path;
    std::string why;
};

// Because it never returns, code after a failed test needs no other way out: unitOfShow can use
// its iterator right after the check.
[[noreturn]] void refuse(const Path& path, std::string why)
{
    throw RuleBreak{path, std::move(why)};
}

// The path is taken by value, so the caller's own stays as it is and can serve as the start of
// several others, as in path / "members" / i / "unit".
Path operator/(Path path, const std::string& token)
{
    path.push_back(token);
    return path;
}

Path operator/(Path path, std::size_t index)
{
    path.push_back(std::to_string(index));
    return path;
}

// Reading, checking and writing all go by these lists. A new field needs its key here, a branch in
// its reader and a line in documentOf. Without the key its value lands in extra; with the key but
// no branch the value is dropped or, in readGroup, taken for the members.
const std::vector<std::string> topKeys = {"format", "units", "groups", "snapshots", "active"};
const std::vector<std::string> unitKeys = {"label", "deviceType", "channels", "address", "note"};
const std::vector<std::string> groupKeys = {"members", "note"};
const std::vector<std::string> memberKeys = {"unit", "channels"};
const std::vector<std::string> snapshotKeys = {"taken", "note", "units"};
const std::vector<std::string> snapshotUnitKeys = {"muted", "attenuationCode"};

bool isKnown(const std::vector<std::string>& known, const std::string& key)
{
    return std::find(known.begin(), known.end(), key) != known.end();
}

// ---------------------------------------------------------------------------------------------------
// Reading JSON text. nlohmann keeps one of two equal keys without a word, so the document is built
// through its SAX interface, which sees every key and refuses the second of a pair.

class StrictDocumentBuilder : public nlohmann::json_sax<Json>
{
public:
    // Values are written straight into the caller's document, which has to outlive the builder.
    // After a refusal it holds only the part read so far.
    explicit StrictDocumentBuilder(Json& document) : root(document) {}

    // Far deeper than any show; copying, comparing and writing JSON values recurse, so a file of
    // a million nested brackets is refused here rather than overflowing the stack later.
    static constexpr std::size_t deepestNesting = 64;

    std::string syntaxError;            // nlohmann's message, with line and column
    std::optional<RuleBreak> structure; // a key that appears twice, or nesting too deep

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t&) override { return add(value); }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t&) override { return false; } // only binary formats carry these, never JSON text

    bool start_object(std::size_t) override { return enter(Json::object()); }
    // The set belongs to the innermost open object, so "note" may appear in many objects but once
    // in each. nlohmann passes the key with its escapes resolved, so an escaped spelling matches
    // the plain one.
    bool key(string_t& key) override
    {
        Frame& object = open.back();
        if (!object.keys.insert(key).second)
        {
            structure = RuleBreak{pathOfOpen(), "the key \"" + key + "\" appears twice"};
            return false;
        }
        object.key = key;
        return true;
    }
    bool end_object() override
    {
        // The parent becomes the innermost container again and takes the next value.
        open.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return enter(Json::array()); }
    bool end_array() override
    {
        open.pop_back();
        return true;
    }
    // Returning false ends the parse. structure stays empty, which is how parse() tells a syntax
    // error from a document the builder refused.
    bool parse_error(std::size_t, const std::string&, const Json::exception& error) override
    {
        syntaxError = error.what();
        return false;
    }

private:
    // One open object or array. container points into the tree under root, and the two key fields
    // matter for objects only.
    struct Frame
    {
        Json* container;
        std::unordered_set<std::string> keys;
        std::string key; // the key of the value being read, in an object
    };

    bool add(Json value)
    {
        place(std::move(value));
        return true;
    }

    bool enter(Json container)
    {
        // Tested before the new container is placed: 64 open levels pass and the 65th is refused.
        // The path in the message is that of the container around it.
        if (open.size() >= deepestNesting)
        {
            structure = RuleBreak{pathOfOpen(), "values are nested more than " +
                                                    std::to_string(deepestNesting) + " levels deep"};
            return false;
        }
        // The container is moved into the tree first, and the frame points to where it ended up; a
        // pointer to the parameter would be left dangling.
        open.push_back({place(std::move(container)), {}, {}});
        return true;
    }

    // Stores the value where the document stands and returns where it went. A parent never grows
    // while a child is open, so the pointers in `open` stay valid.
    Json* place(Json value)
    {
        if (open.empty())
        {
            // Nothing is open, so this is the document's top value. It may be a plain number or
            // text here; readShow refuses anything but an object.
            root = std::move(value);
            return &root;
        }
        Json& container = *open.back().container;
        if (container.is_array())
        {
            container.push_back(std::move(value));
            return &container.back();
        }
        // key() has just stored this name, and refuses one that the object already has, so this
        // adds an entry and does not overwrite one.
        Json& slot = container[open.back().key];
        slot = std::move(value);
        return &slot;
    }

    // The path of the innermost open container.
    Path pathOfOpen() const
    {
        Path path;
        // The innermost container adds no step, since each outer one supplies the step to the
        // next. Inside the first member of a group Drums the steps are groups, Drums, members and
        // 0.
        for (std::size_t i = 0; i + 1 < open.size(); ++i)
        {
            const Json& container = *open[i].container;
            // The open child is already in the array, so its index is the size minus one.
            path.push_back(container.is_array() ? std::to_string(container.size() - 1) : open[i].key);
        }
        return path;
    }

    Json& root;
    std::vector<Frame> open;
};

// The message quotes the bytes it stopped at, which may be anything (a byte that is not UTF-8, a
// control character): those are written as \xNN so the message is safe to print and to put in JSON.
std::string printable(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char byte : text)
    {
        // Where char is signed, a byte such as 0xe9 is negative and the shift below would give a
        // negative index into digits. As unsigned it picks digits[14] and digits[9], which gives
        // \xe9.
        const auto c = static_cast<unsigned char>(byte);
        if (c >= 0x20 && c < 0x7f)
            out += byte;
        else
            out += std::string("\\x") + digits[c >> 4] + digits[c & 15];
    }
    return out;
}

// "[json.exception.parse_error.101] parse error at line 3, column 5: syntax error ..." becomes
// "FILE:3:5: syntax error ...", the form editors and terminals link to the place.
std::string syntaxMessage(const std::string& fileName, const std::string& what)
{
    // Each search starts where the one before matched, so a ": " earlier in the message is not
    // taken for the one that follows the column number.
    const auto at = what.find(" at line ");
    const auto column = what.find(", column ", at == std::string::npos ? 0 : at);
    const auto colon = what.find(": ", column == std::string::npos ? 0 : column);
    if (at == std::string::npos || column == std::string::npos || colon == std::string::npos)
        return fileName + ": " + what;
    const std::string line = what.substr(at + 9, column - at - 9);
    const std::string columnNumber = what.substr(column + 9, colon - column - 9);
    return fileName + ":" + line + ":" + columnNumber + ": " + printable(what.substr(colon + 2));
}

// ---------------------------------------------------------------------------------------------------
// From the document to a Show: types and the values that must fit their fields.

std::string kindOf(const Json& value)
{
    switch (value.type())
    {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "true/false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "a whole number";
    case Json::value_t::number_float:
        return "a number with a fraction";
    case Json::value_t::string:
        return "text";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::object:
        return "an object";
    default:
        return "binary data";
    }
}

void requireObject(const Json& value, const Path& path)
{
    if (!value.is_object())
        refuse(path, "expected an object {...}, found " + kindOf(value));
}

std::string readText(const Json& value, const Path& path)
{
    if (!value.is_string())
        refuse(path, "expected text in quotes, found " + kindOf(value));
    return value.get<std::string>();
}

int64_t readInteger(const Json& value, const Path& path)
{
    // A number written as 2.0 is a floating-point value to nlohmann and is refused, though its
    // value is whole.
    if (!value.is_number_integer())
        refuse(path, "expected a whole number, found " + kindOf(value));
    // nlohmann keeps a number without a minus sign as unsigned, so one above the signed range has
    // to be stopped here, before the conversion below would change its value. The kind is tested
    // first because -1 read as uint64_t would look enormous.
    if (value.is_number_unsigned() &&
        value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        refuse(path, value.dump() + " is out of range");
    return value.get<int64_t>();
}

// Keys this version knows go to `known`, the others to `extra` in their order.
template <typename Handle>
void readObject(const Json& object, const Path& path, const std::vector<std::string>& known, Json& extra,
                Handle&& handle)
{
    requireObject(object, path);
    // Keys arrive in the order of the document, so a handler cannot count on another key having
    // been read before it.
    for (const auto& [key, value] : object.items())
    {
        if (isKnown(known, key))
            handle(key, value);
        else
            extra[key] = value;
    }
}

int readChannelNumber(const Json& value, const Path& path)
{
    const int64_t channel = readInteger(value, path);
    // Compared as int64_t, before the cast to int. The limit is that of the largest unit;
    // checkChannels applies the unit's own later, since the units may come after the snapshots in
    // the file.
    if (channel < 1 || channel > DeviceModel::maxChannels)
        refuse(path, "channel " + std::to_string(channel) +
                         " does not exist; units have channels 1 to 16 or 1 to 24");
    return static_cast<int>(channel);
}

ShowUnit readUnit(const Json& object, const Path& path)
{
    ShowUnit unit;
    // Held back until the whole object is read, because either key alone is enough and the other
    // is then worked out from it.
    std::optional<int64_t> deviceType;
    std::optional<int64_t> channels;
    readObject(object, path, unitKeys, unit.extra,
               [&](const std::string& key, const Json& value)
               {
                   if (key == "label")
                       unit.label = readText(value, path / key);
                   else if (key == "deviceType")
                       deviceType = readInteger(value, path / key);
                   else if (key == "channels")
                       channels = readInteger(value, path / key);
                   else if (key == "address")
                       unit.address = readText(value, path / key);
                   else if (key == "note")
                       unit.note = readText(value, path / key);
               });
    if (!deviceType && !channels)
        refuse(path, "a unit needs \"deviceType\": 2 (16 channels) or 4 (24 channels)");
    if (deviceType && !DeviceModel::isOru(static_cast<int32_t>(*deviceType)))
        refuse(path / "deviceType", "device type " + std::to_string(*deviceType) +
                                        " is not an Oru unit (2: 16 channels, 4: 24 channels)");
    if (channels && *channels != 16 && *channels != 24)
        refuse(path / "channels", "a unit has 16 or 24 channels, not " + std::to_string(*channels));
    // With only "channels": 24 the type becomes 4, and with only a device type the count comes
    // from DeviceModel. When both are given they are not compared here; checkShow refuses a pair
    // that disagrees.
    unit.deviceType = deviceType ? static_cast<int32_t>(*deviceType) : (*channels == 16 ? 2 : 4);
    unit.channels = channels ? static_cast<int>(*channels) : DeviceModel::channelCount(unit.deviceType);
    return unit;
}

// A member without "channels" keeps the empty list and so stands for the whole unit. Whether the
// MAC belongs to the show is left to checkShow, because the groups may come before the units in
// the file.
GroupMember readMember(const Json& object, const Path& path)
{
    GroupMember member;
    bool named = false;
    readObject(object, path, memberKeys, member.extra,
               [&](const std::string& key, const Json& value)
               {
                   if (key == "unit")
                   {
                       member.mac = readText(value, path / key);
                       named = true;
                   }
                   else if (key == "channels")
                   {
                       if (!value.is_string())
                           refuse(path / key, "expected text such as \"3\", \"1,2,5-8\" or \"all\", found " +
                                                  kindOf(value));
                       // ChannelSet supplies the reason for a refusal; only the place is added
                       // here.
                       const auto set = ChannelSet::parse(value.get<std::string>());
                       if (!set)
                           refuse(path / key, set.error());
                       member.channels = set.value().channels();
                   }
               });
    if (!named)
        refuse(path, "a member needs \"unit\": the MAC of a unit of the show");
    return member;
}

ShowGroup readGroup(const Json& object, const Path& path)
{
    ShowGroup group;
    readObject(object, path, groupKeys, group.extra,
               [&](const std::string& key, const Json& value)
               {
                   if (key == "note")
                   {
                       group.note = readText(value, path / key);
                       return;
                   }
                   // The one other key in groupKeys is "members", so it is not tested for by name.
                   // A third key would have to be told apart before this line.
                   if (!value.is_array())
                       refuse(path / key, "expected an array of members [...], found " + kindOf(value));
                   for (std::size_t i = 0; i < value.size(); ++i)
                       group.members.push_back(readMember(value[i], path / key / i));
               });
    return group;
}

SnapshotUnit readSnapshotUnit(const Json& object, const Path& path)
{
    SnapshotUnit unit;
    bool hasMuted = false;
    bool hasAttenuation = false;
    readObject(object, path, snapshotUnitKeys, unit.extra,
               [&](const std::string& key, const Json& value)
               {
                   if (key == "muted")
                   {
                       if (!value.is_array())
                           refuse(path / key,
                                  "expected an array of channel numbers [1, 3], found " + kindOf(value));
                       for (std::size_t i = 0; i < value.size(); ++i)
                           unit.muted.push_back(readChannelNumber(value[i], path / key / i));
                       // A file may list the channels in any order. Sorting also brings repeats
                       // together for checkChannels: [3, 1, 3] becomes 1, 3, 3 and is refused as
                       // listing channel 3 twice.
                       std::sort(unit.muted.begin(), unit.muted.end());
                       hasMuted = true;
                   }
                   else if (key == "attenuationCode")
                   {
                       // Tested as int64_t before the cast, because 256 would otherwise wrap to 0,
                       // which means 0 dB.
                       const int64_t code = readInteger(value, path / key);
                       if (code < 0 || code > 255)
                           refuse(path / key, "attenuation code " + std::to_string(code) +
                                                  " is out of range: 0 (0 dB) to 255 (-127.5 dB)");
                       unit.attenuationCode = static_cast<uint8_t>(code);
                       hasAttenuation = true;
                   }
               });
    // Both are required: a recall sets what the snapshot holds and never guesses a level.
    if (!hasMuted)
        refuse(path, "a snapshot's unit needs \"muted\": the muted channels, [] for none");
    if (!hasAttenuation)
        refuse(path, "a snapshot's unit needs \"attenuationCode\": 0 (0 dB) to 255 (-127.5 dB)");
    return unit;
}

// The MACs are taken as they stand; checkShow tests afterwards that each one is a unit of the
// show.
Snapshot readSnapshot(const Json& object, const Path& path)
{
    Snapshot snapshot;
    readObject(object, path, snapshotKeys, snapshot.extra,
               [&](const std::string& key, const Json& value)
               {
                   if (key == "taken")
                       snapshot.taken = readText(value, path / key);
                   else if (key == "note")
                       snapshot.note = readText(value, path / key);
                   else if (key == "units")
                   {
                       requireObject(value, path / key);
                       for (const auto& [mac, unit] : value.items())
                           snapshot.units[mac] = readSnapshotUnit(unit, path / key / mac);
                   }
               });
    return snapshot;
}

// Takes int64_t so that the number is tested before it is narrowed: 4294967297 is refused as newer
// instead of being cut down to 1.
void checkFormat(int64_t format, const Path& path)
{
    if (format > Show::currentFormat)
        refuse(path, "format " + std::to_string(format) + " is newer than this version understands (" +
                         std::to_string(Show::currentFormat) + ")");
    if (format < 1)
        refuse(path, "format " + std::to_string(format) + " is not a show file format (the first is 1)");
}

Show readShow(const Json& document)
{
    if (!document.is_object())
        refuse({}, "a show file holds one JSON object {...}, found " + kindOf(document));
    Show show;
    // The format first: a newer file may break any other rule, and it is that format that explains why.
    if (const auto format = document.find("format"); format != document.end())
    {
        // A file that names no format skips this and keeps the value a new Show starts with.
        const int64_t number = readInteger(*format, {"format"});
        checkFormat(number, {"format"});
        show.format = static_cast<int>(number);
    }
    // "format" is in topKeys, so it comes to the handler as well, matches no branch there and
    // stays out of extra.
    readObject(document, {}, topKeys, show.extra,
               [&](const std::string& key, const Json& value)
               {
                   const Path path{key};
                   if (key == "units")
                   {
                       requireObject(value, path);
                       for (const auto& [mac, unit] : value.items())
                           show.units[mac] = readUnit(unit, path / mac);
                   }
                   else if (key == "groups")
                   {
                       requireObject(value, path);
                       for (const auto& [name, group] : value.items())
                           show.groups[name] = readGroup(group, path / name);
                   }
                   else if (key == "snapshots")
                   {
                       requireObject(value, path);
                       for (const auto& [name, snapshot] : value.items())
                           show.snapshots[name] = readSnapshot(snapshot, path / name);
                   }
                   else if (key == "active")
                       show.active = readText(value, path);
               });
    return show;
}

// ---------------------------------------------------------------------------------------------------
// The rules on a Show in memory, for files read and for shows about to be saved.

// Null stands for no unknown keys: `ShowUnit{..., {}}` makes the extra null, not an empty object.
void checkExtra(const Json& extra, const std::vector<std::string>& known, const Path& path)
{
    if (extra.is_null())
        return;
    if (!extra.is_object())
        refuse(path, "unknown keys must be kept in an object, found " + kindOf(extra));
    // appendExtra passes over known keys, so a value kept under one would be lost on saving; it is
    // refused here instead.
    for (const auto& item : extra.items())
        if (isKnown(known, item.key()))
            refuse(path, "the unknown keys kept include \"" + item.key() + "\", a known key");
}

std::string unitName(const std::string& mac, const ShowUnit& unit)
{
    return unit.label.empty() ? mac : unit.label + " (" + mac + ")";
}

// The reference points into show.units, so it holds only while that entry stays in the show.
const ShowUnit& unitOfShow(const Show& show, const std::string& mac, const Path& path)
{
    const auto unit = show.units.find(mac);
    if (unit == show.units.end())
        refuse(path, mac + " is not a unit of this show");
    return unit->second;
}

// Channels ascending, each once, and on the unit.
void checkChannels(const std::vector<int>& channels, const std::string& mac, const ShowUnit& unit,
                   const Path& path)
{
    // An empty list passes. For a group member it means the whole unit, for a snapshot that no
    // channel is muted.
    for (std::size_t i = 0; i < channels.size(); ++i)
    {
        // Comparing neighbours is enough: once each channel is larger than the one before, no
        // repeat can be left further on. Equality is tested before order so that a repeat gets its
        // own message.
        if (i > 0 && channels[i] == channels[i - 1])
            refuse(path, "channel " + std::to_string(channels[i]) + " is listed twice");
        if (i > 0 && channels[i] < channels[i - 1])
            refuse(path, "channels must be listed in ascending order");
        if (channels[i] < 1 || channels[i] > unit.channels)
            refuse(path, "channel " + std::to_string(channels[i]) + " does not exist: " +
                             unitName(mac, unit) + " has channels 1 to " + std::to_string(unit.channels));
    }
}

void checkShow(const Show& show)
{
    checkFormat(show.format, {"format"});
    checkExtra(show.extra, topKeys, {});
    // Units go first, because the groups and snapshots below look them up and checkChannels takes
    // unit.channels as its upper bound. This loop makes sure that the bound agrees with the device
    // type.
    for (const auto& [mac, unit] : show.units)
    {
        const Path path{"units", mac};
        if (!ShowFormat::isUnitKey(mac))
            refuse(path, "\"" + mac + "\" is not a MAC address in lower case, such as 02:4b:49:00:00:09");
        if (!DeviceModel::isOru(unit.deviceType))
            refuse(path / "deviceType", "device type " + std::to_string(unit.deviceType) +
                                            " is not an Oru unit (2: 16 channels, 4: 24 channels)");
        if (unit.channels != DeviceModel::channelCount(unit.deviceType))
            refuse(path / "channels", std::to_string(unit.channels) + " channels do not match device type " +
                                          std::to_string(unit.deviceType) + " (" +
                                          std::to_string(DeviceModel::channelCount(unit.deviceType)) +
                                          " channels)");
        // inet_pton needs a place to write to, but only its return value matters: 1 means a valid
        // dotted address. An empty address stands for an unknown one and is allowed.
        in_addr address{};
        if (!unit.address.empty() && inet_pton(AF_INET, unit.address.c_str(), &address) != 1)
            refuse(path / "address", "\"" + unit.address + "\" is not an IPv4 address such as 192.168.1.20");
        checkExtra(unit.extra, unitKeys, path);
    }
    for (const auto& [name, group] : show.groups)
    {
        const Path path{"groups", name};
        if (name.empty())
            refuse(path, "a group needs a name");
        // A group may have no members at all, and several members may name the same unit with
        // different channels.
        for (std::size_t i = 0; i < group.members.size(); ++i)
        {
            const GroupMember& member = group.members[i];
            const ShowUnit& unit = unitOfShow(show, member.mac, path / "members" / i / "unit");
            checkChannels(member.channels, member.mac, unit, path / "members" / i / "channels");
            checkExtra(member.extra, memberKeys, path / "members" / i);
        }
        checkExtra(group.extra, groupKeys, path);
    }
    for (const auto& [name, snapshot] : show.snapshots)
    {
        const Path path{"snapshots", name};
        if (name.empty())
            refuse(path, "a snapshot needs a name");
        for (const auto& [mac, state] : snapshot.units)
        {
            const ShowUnit& unit = unitOfShow(show, mac, path / "units" / mac);
            checkChannels(state.muted, mac, unit, path / "units" / mac / "muted");
            checkExtra(state.extra, snapshotUnitKeys, path / "units" / mac);
        }
        checkExtra(snapshot.extra, snapshotKeys, path);
    }
    // Code that removes or renames the active snapshot has to change active as well, or the show
    // is refused here.
    if (!show.active.empty() && show.snapshots.count(show.active) == 0)
        refuse({"active"}, "no snapshot is named \"" + show.active + "\"");
}

std::string ruleMessage(const RuleBreak& rule)
{
    // A break at the top of the document has no path, so the reason stands alone. Otherwise the
    // place comes first, as in "/groups/Drums/members/0/unit: " and then the reason.
    return rule.path.empty() ? rule.why : ShowFormat::pointer(rule.path) + ": " + rule.why;
}

// ---------------------------------------------------------------------------------------------------
// Writing: the document in its fixed key order, then laid out for people and diffs.

void appendExtra(Json& object, const Json& extra, const std::vector<std::string>& known)
{
    // A null extra adds nothing. Keys already in the object win, so a field's present value is not
    // replaced by one kept from a file.
    if (!extra.is_object())
        return;
    for (const auto& item : extra.items())
        if (!isKnown(known, item.key()) && !object.contains(item.key()))
            object[item.key()] = item.value();
}

// ordered_json keeps keys in the order they are added, so the order of the assignments below is
// the order in the file, with unknown keys after the known ones. The maps supply units, groups and
// snapshots sorted by key. Known keys are written even when their text is empty, so the same show
// gives the same text each time.
Json documentOf(const Show& show)
{
    Json units = Json::object();
    for (const auto& [mac, unit] : show.units)
    {
        // ordered_json holds its entries in a vector, so adding the next key to units may move
        // this one. The reference is used within this pass only.
        Json& entry = units[mac] = Json::object();
        entry["label"] = unit.label;
        entry["deviceType"] = unit.deviceType;
        entry["channels"] = unit.channels;
        entry["address"] = unit.address;
        entry["note"] = unit.note;
        appendExtra(entry, unit.extra, unitKeys);
    }
    Json groups = Json::object();
    for (const auto& [name, group] : show.groups)
    {
        Json members = Json::array();
        for (const auto& member : group.members)
        {
            Json entry = Json::object();
            entry["unit"] = member.mac;
            entry["channels"] = ShowFormat::channelsText(member.channels);
            appendExtra(entry, member.extra, memberKeys);
            members.push_back(std::move(entry));
        }
        Json& entry = groups[name] = Json::object();
        entry["members"] = std::move(members);
        entry["note"] = group.note;
        appendExtra(entry, group.extra, groupKeys);
    }
    Json snapshots = Json::object();
    for (const auto& [name, snapshot] : show.snapshots)
    {
        Json snapshotUnits = Json::object();
        for (const auto& [mac, state] : snapshot.units)
        {
            Json& entry = snapshotUnits[mac] = Json::object();
            // An empty list is written as [] and not left out, since readSnapshotUnit requires the
            // key.
            entry["muted"] = state.muted;
            entry["attenuationCode"] = state.attenuationCode;
            appendExtra(entry, state.extra, snapshotUnitKeys);
        }
        Json& entry = snapshots[name] = Json::object();
        entry["taken"] = snapshot.taken;
        entry["note"] = snapshot.note;
        entry["units"] = std::move(snapshotUnits);
        appendExtra(entry, snapshot.extra, snapshotKeys);
    }
    Json document = Json::object();
    // The layout built here is that of the current format, so its number is written whatever
    // show.format holds.
    document["format"] = Show::currentFormat;
    document["units"] = std::move(units);
    document["groups"] = std::move(groups);
    document["snapshots"] = std::move(snapshots);
    document["active"] = show.active;
    appendExtra(document, show.extra, topKeys);
    return document;
}

// The -1 asks for text without line breaks, and false leaves letters beyond ASCII readable instead
// of turning them into escapes.
std::string scalarText(const Json& value)
{
    // Bytes that are not UTF-8 (a unit's name may hold some) are replaced rather than refused.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Calls itself for nested values, so an unknown key that holds an object stays on the same line
// too. Empty containers come out as {} or [].
void writeInline(std::string& out, const Json& value)
{
    if (!value.is_structured())
    {
        out += scalarText(value);
        return;
    }
    const bool object = value.is_object();
    out += object ? '{' : '[';
    bool first = true;
    for (auto item = value.begin(); item != value.end(); ++item)
    {
        if (!first)
            out += ", ";
        first = false;
        // key() throws on an array's iterator, so it is called for objects only. Passing the key
        // through scalarText quotes and escapes it like any other text.
        if (object)
            out += scalarText(Json(item.key())) + ": ";
        writeInline(out, item.value());
    }
    out += object ? '}' : ']';
}

// A group's members and a snapshot's units are one line each: a change to one shows as one line.
bool writtenOnOneLine(const Path& path)
{
    // Four steps lead exactly to such an entry: groups, Drums, members, 0, or snapshots, Intro,
    // units and a MAC. What lies inside the entry is not tested, as writeInline does not come back
    // to writeValue.
    return path.size() == 4 &&
           ((path[0] == "groups" && path[2] == "members") || (path[0] == "snapshots" && path[2] == "units"));
}

bool holdsOnlyScalars(const Json& value)
{
    // Keeps a list of plain values, such as one preserved in extra, on one line; a single nested
    // object or array makes the list a block.
    return std::none_of(value.begin(), value.end(), [](const Json& item) { return item.is_structured(); });
}

// Declared ahead because writeBlock and writeValue call each other.
void writeValue(std::string& out, const Json& value, int indent, Path& path);

// Starts on the current line, right after a key or the indentation. indent is that of the closing
// bracket, and the entries get two spaces more. No line break follows the bracket, so the caller
// can still add a comma.
void writeBlock(std::string& out, const Json& value, int indent, Path& path)
{
    const bool object = value.is_object();
    out += object ? "{\n" : "[\n";
    std::size_t index = 0;
    for (auto item = value.begin(); item != value.end(); ++item, ++index)
    {
        out.append(static_cast<std::size_t>(indent) + 2, ' ');
        if (object)
            out += scalarText(Json(item.key())) + ": ";
        // path names the value about to be written, for writtenOnOneLine. The pop has to match
        // this push, or the entries that follow would be judged by the wrong path.
        path.push_back(object ? item.key() : std::to_string(index));
        writeValue(out, item.value(), indent + 2, path);
        path.pop_back();
        out += index + 1 < value.size() ? ",\n" : "\n";
    }
    out.append(static_cast<std::size_t>(indent), ' ');
    out += object ? '}' : ']';
}

void writeValue(std::string& out, const Json& value, int indent, Path& path)
{
    // Empty containers go inline because a block would put a line break between their brackets.
    if (!value.is_structured() || value.empty() || writtenOnOneLine(path) ||
        (value.is_array() && holdsOnlyScalars(value)))
        writeInline(out, value);
    else
        writeBlock(out, value, indent, path);
}
} // namespace

namespace ShowFormat
{
ValueResult<Show> parse(const std::string& text, const std::string& fileName)
{
    Json document;
    StrictDocumentBuilder builder(document);
    // The true makes any text after the document an error, and the false makes comments a syntax
    // error.
    const bool parsed = Json::sax_parse(text, &builder, Json::input_format_t::json, true, false);
    // Looked at first: when the builder refuses, sax_parse returns false as well, but syntaxError
    // is empty.
    if (builder.structure)
        return ValueResult<Show>::refused(fileName + ": " + ruleMessage(*builder.structure));
    if (!parsed)
        return ValueResult<Show>::refused(syntaxMessage(fileName, builder.syntaxError));
    try
    {
        // The whole document is read before checkShow runs, so a wrong type anywhere is reported
        // ahead of a broken rule. The first break found ends the work, and the message names that
        // one only.
        Show show = readShow(document);
        checkShow(show);
        return ValueResult<Show>::accepted(std::move(show));
    }
    catch (const RuleBreak& rule)
    {
        return ValueResult<Show>::refused(fileName + ": " + ruleMessage(rule));
    }
}

std::string serialize(const Show& show)
{
    std::string out;
    Path path;
    // The empty path stands for the document itself. writeBlock ends without a line break, so the
    // file's last one is added after it.
    writeBlock(out, documentOf(show), 0, path);
    out += '\n';
    return out;
}

// Applies the same checkShow that parse() ends with, but the message carries no file name. No
// value means that the show keeps the rules.
std::optional<std::string> validate(const Show& show)
{
    try
    {
        checkShow(show);
        return std::nullopt;
    }
    catch (const RuleBreak& rule)
    {
        return ruleMessage(rule);
    }
}

std::string channelsText(const std::vector<int>& channels)
{
    // Empty means the whole unit, as in GroupMember. A list of muted channels must not be written
    // this way, since an empty one there means none: {1, 2, 3} gives a range text, {} gives "all".
    return channels.empty() ? "all" : ChannelSet::rangesText(channels);
}

bool isUnitKey(const std::string& mac)
{
    // Six pairs of digits and five colons make 17 characters, and i % 3 == 2 picks the colons at
    // 2, 5, 8, 11 and 14. Capitals are refused because MACs are map keys compared as text, so 4B
    // and 4b would make two units out of one.
    if (mac.size() != 17)
        return false;
    for (std::size_t i = 0; i < mac.size(); ++i)
    {
        const char c = mac[i];
        const bool ok = i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!ok)
            return false;
    }
    return true;
}

// Joins the tokens into a JSON Pointer; no tokens give an empty text. Each character is escaped
// once in a single pass, so the "~" of an inserted "~1" is not escaped again: a group named a/b~c
// becomes a~1b~0c.
std::string pointer(const std::vector<std::string>& tokens)
{
    std::string text;
    for (const auto& token : tokens)
    {
        text += '/';
        for (const char c : token)
        {
            if (c == '~')
                text += "~0";
            else if (c == '/')
                text += "~1";
            else
                text += c;
        }
    }
    return text;
}
} // namespace ShowFormat

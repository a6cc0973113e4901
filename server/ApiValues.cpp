/*
 * Takes request text and JSON bodies apart and gives back either a checked value or a refusal with
 * a message for the client. Paths, queries and form bodies are split at their separators first and
 * percent-decoded after, so an escaped separator stays data; cookie values are passed on
 * undecoded. For a change to a unit, objectBody yields a JSON object of bounded depth without
 * repeated keys, and unitChange turns such an object into masks and an attenuation code. No state
 * is kept between calls.
 */
#include "server/ApiValues.h"

#include "protocol/Attenuation.h"
#include "protocol/ChannelSet.h"

#include <algorithm>

namespace ApiValues
{
namespace
{
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A value from a client, shown in a message: short, and never by walking a structure of any depth
// (a body of nested lists would exhaust the stack).
std::string shownValue(const nlohmann::json& value)
{
    if (value.is_structured())
        return std::string("a JSON ") + value.type_name();
    // The replace handler puts a substitute character in place of invalid UTF-8; the default
    // handler would throw while the refusal is being built.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return text.size() <= 40 ? text : text.substr(0, 37) + "...";
}

// A key from a client, shown in a message.
std::string shownKey(const std::string& key)
{
    return key.size() <= 40 ? key : key.substr(0, 37) + "...";
}

// A channel list from JSON: "all" or an array of channel numbers.
ValueResult<ChannelSet> channelList(const nlohmann::json& value, const std::string& key)
{
    if (value.is_string())
    {
        if (value.get<std::string>() == "all")
            return ValueResult<ChannelSet>::accepted(ChannelSet::every());
        return ValueResult<ChannelSet>::refused("'" + key + "' takes a list of channel numbers or \"all\"");
    }
    if (!value.is_array() || value.empty())
        return ValueResult<ChannelSet>::refused("'" + key + "' takes a list of channel numbers or \"all\"");
    std::vector<int> channels;
    for (const auto& item : value)
    {
        // A number written as 3.0 is parsed as floating point and refused here too, as is an
        // integer too large for 64 bits.
        if (!item.is_number_integer())
            return ValueResult<ChannelSet>::refused("'" + key + "' holds " + shownValue(item) +
                                                    ", which is not a channel number");
        const auto channel = item.get<long long>();
        // Unsigned values beyond long long wrap to negatives in the conversion, so
        // 18446744073709551615 becomes -1 and fails the lower bound. The bound of 24 holds for
        // every list; unitChange asks separately whether the list fits the unit.
        if (channel < 1 || channel > 24)
            return ValueResult<ChannelSet>::refused("channel " + std::to_string(channel) +
                                                    " is out of range: channels are 1 to 24");
        channels.push_back(static_cast<int>(channel));
    }
    return ValueResult<ChannelSet>::accepted(ChannelSet::of(channels));
}
} // namespace

// Decodes in one pass, so the output of an escape is not looked at again: "%2541" gives "%41".
ValueResult<std::string> percentDecode(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '%')
        {
            // Both digits must lie inside the text: in "ab%4" the '%' is at 2, 2 + 2 is not below
            // the size of 4, and the escape is refused without reading past the end.
            const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0)
                return ValueResult<std::string>::refused("a broken %-escape in the request");
            const char decoded = static_cast<char>(high * 16 + low);
            // std::string can hold a NUL, but code that takes the value as a C string would see it
            // end there.
            if (decoded == '\0')
                return ValueResult<std::string>::refused("a NUL byte in the request");
            out.push_back(decoded);
            i += 2;
        }
        else if (c == '+' && plusIsSpace)
            out.push_back(' ');
        else
            out.push_back(c);
    }
    return ValueResult<std::string>::accepted(out);
}

// Splitting comes before decoding, so "/a%2Fb/c" has the two segments "a/b" and "c", and a caller
// must expect a '/' inside a segment. One broken escape, in the path or the query, refuses the
// whole target.
ValueResult<Target> parseTarget(std::string_view target)
{
    if (target.empty() || target.front() != '/')
        return ValueResult<Target>::refused("the request target must be a path");
    Target parsed;
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    parsed.path = std::string(path);
    std::size_t start = 1;
    while (start <= path.size())
    {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        const auto segment = percentDecode(path.substr(start, end - start), false);
        if (!segment)
            return ValueResult<Target>::refused(segment.error());
        // An empty segment between two slashes is kept, so "/a//b" gives "a", "", "b" and does not
        // pass for "/a/b"; an empty one at the end is dropped, here or by the loop below.
        if (!segment.value().empty() || slash != std::string_view::npos)
            parsed.segments.push_back(segment.value());
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    // "/api/units/" names the same as "/api/units".
    while (!parsed.segments.empty() && parsed.segments.back().empty())
        parsed.segments.pop_back();
    if (question != std::string_view::npos)
    {
        std::string_view query = target.substr(question + 1);
        while (!query.empty())
        {
            const auto amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            const auto equals = pair.find('=');
            const auto key = percentDecode(pair.substr(0, equals), true);
            const auto value = percentDecode(
                equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
            if (!key || !value)
                return ValueResult<Target>::refused(!key ? key.error() : value.error());
            // A key given twice keeps its last value, and pairs with an empty key, as between the
            // two '&' of "a=1&&b=2", are dropped.
            if (!key.value().empty())
                parsed.query[key.value()] = value.value();
            if (amp == std::string_view::npos)
                break;
            query.remove_prefix(amp + 1);
        }
    }
    return ValueResult<Target>::accepted(parsed);
}

std::optional<std::string> normalMac(std::string_view text)
{
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (hexValue(c) >= 0)
            digits.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
        else if ((c == ':' || c == '-') && digits.size() % 2 == 0 && !digits.empty() && i + 1 < text.size())
            continue;
        else
            return std::nullopt;
    }
    if (digits.size() != 12)
        return std::nullopt;
    // Separators, when used, must sit between every pair.
    if (text.size() != 12 && text.size() != 17)
        return std::nullopt;
    std::string mac;
    for (std::size_t i = 0; i < 12; i += 2)
        mac += (i == 0 ? "" : ":") + digits.substr(i, 2);
    return mac;
}

ValueResult<UnitChange> unitChange(const nlohmann::json& body, int channels, const std::string& unitName)
{
    using Result = ValueResult<UnitChange>;
    // This has to come before the key check: items() on an array yields its indexes as keys, so a
    // list would be refused for an unknown key '0'.
    if (!body.is_object())
        return Result::refused("the body must be a JSON object");
    if (const auto unknown = unknownKey(body, {"mute", "unmute", "attenuationDb"}))
        return Result::refused(*unknown);
    UnitChange change;
    uint32_t muted = 0;
    uint32_t unmuted = 0;
    for (const char* key : {"mute", "unmute"})
    {
        if (!body.contains(key))
            continue;
        const auto list = channelList(body.at(key), key);
        if (!list)
            return Result::refused(list.error());
        const auto forUnit = list.value().forUnit(channels, unitName);
        if (!forUnit)
            return Result::refused(forUnit.error());
        (std::string(key) == "mute" ? muted : unmuted) = list.value().maskForUnit(channels);
    }
    // With "mute": [1, 2] and "unmute": [2] both masks hold channel 2, and nothing in the body
    // says which should win.
    if ((muted & unmuted) != 0)
        return Result::refused("a channel cannot be both muted and unmuted in one change");
    // muteMask marks the channels this change touches and mutedBits the state they get, so a
    // channel in muteMask but not in mutedBits is to be unmuted.
    change.muteMask = muted | unmuted;
    change.mutedBits = muted;
    if (body.contains("attenuationDb"))
    {
        const auto& value = body.at("attenuationDb");
        if (!value.is_number())
            return Result::refused("'attenuationDb' takes a number of dB, 0 to -127.5 in 0.5 dB steps");
        const auto code = Attenuation::exactCode(value.get<double>());
        if (!code)
            return Result::refused(code.error());
        change.attenuationCode = code.value();
    }
    if (change.empty())
        return Result::refused("nothing to change: give \"mute\", \"unmute\" or \"attenuationDb\"");
    return Result::accepted(change);
}

ValueResult<nlohmann::json> objectBody(std::string_view body)
{
    using Result = ValueResult<nlohmann::json>;
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return Result::accepted(nlohmann::json::object());
    // No request needs more than a few levels; a deeper body is refused while it is read, so nothing
    // later walks a structure deep enough to exhaust the stack. A key given twice in one object is
    // refused: which of the two a reader takes is a guess, and a change must never be one.
    struct Refusal
    {
        std::string why;
    };
    // There is one list per open object, so a name may recur in different objects: in {"a": {"x":
    // 1}, "b": {"x": 2}} the list holding the first x is gone before the second is read. Arrays
    // add no list of their own.
    std::vector<std::vector<std::string>> keys; // of each object being read, innermost last
    const auto check = [&keys](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed)
    {
        using Event = nlohmann::json::parse_event_t;
        // Throwing leaves the parser at once; returning false would merely drop the value and read
        // on.
        if (depth > maxBodyDepth)
            throw Refusal{"the body nests deeper than " + std::to_string(maxBodyDepth) + " levels"};
        if (event == Event::object_start)
            keys.emplace_back();
        else if (event == Event::object_end && !keys.empty())
            keys.pop_back();
        else if (event == Event::key && !keys.empty())
        {
            auto& seen = keys.back();
            const std::string& key = parsed.get_ref<const std::string&>();
            if (std::find(seen.begin(), seen.end(), key) != seen.end())
                throw Refusal{"the key '" + shownKey(key) + "' is given twice"};
            seen.push_back(key);
        }
        return true;
    };
    try
    {
        auto json = nlohmann::json::parse(body, check);
        if (!json.is_object())
            return Result::refused("the body must be a JSON object");
        return Result::accepted(std::move(json));
    }
    catch (const Refusal& refusal)
    {
        return Result::refused(refusal.why);
    }
    catch (const nlohmann::json::exception& error)
    {
        // Every error of the parser: bad syntax, a number out of range, invalid UTF-8.
        return Result::refused("the body is not JSON that this server can take: " +
                               std::string(error.what()));
    }
}

// An absent key and an empty string give the same result. A null is present and not a string, so
// it is refused.
ValueResult<std::string> optionalString(const nlohmann::json& body, const std::string& key)
{
    if (!body.contains(key))
        return ValueResult<std::string>::accepted("");
    if (!body.at(key).is_string())
        return ValueResult<std::string>::refused("'" + key + "' takes a string");
    return ValueResult<std::string>::accepted(body.at(key).get<std::string>());
}

ValueResult<bool> optionalBool(const nlohmann::json& body, const std::string& key)
{
    if (!body.contains(key))
        return ValueResult<bool>::accepted(false);
    if (!body.at(key).is_boolean())
        return ValueResult<bool>::refused("'" + key + "' takes true or false");
    return ValueResult<bool>::accepted(body.at(key).get<bool>());
}

// Returns the message for the refusal, or nullopt when every key is known. nlohmann::json keeps
// object keys sorted, so of several unknown keys the one named is the first in that order, not the
// first sent.
std::optional<std::string> unknownKey(const nlohmann::json& body, const std::vector<std::string>& known)
{
    for (const auto& item : body.items())
        if (std::find(known.begin(), known.end(), item.key()) == known.end())
            return "unknown key '" + item.key() + "'";
    return std::nullopt;
}

// Takes the first field of that name, where the query in parseTarget keeps the last. An absent
// field, an empty one and one whose value has a broken escape all give an empty string.
std::string formField(std::string_view body, const std::string& name)
{
    while (!body.empty())
    {
        const auto amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        const auto equals = pair.find('=');
        const auto key = percentDecode(pair.substr(0, equals), true);
        // A key with a broken escape cannot match and is passed over, so damage in other fields
        // does not hide the wanted one.
        if (key && key.value() == name && equals != std::string_view::npos)
        {
            const auto value = percentDecode(pair.substr(equals + 1), true);
            return value ? value.value() : std::string();
        }
        if (amp == std::string_view::npos)
            break;
        body.remove_prefix(amp + 1);
    }
    return {};
}

// Returns the first match with its bytes as sent, without percent-decoding or removing quotes. The
// name must match in case as well.
std::string cookieValue(std::string_view header, const std::string& name)
{
    while (!header.empty())
    {
        const auto semicolon = header.find(';');
        std::string_view pair = header.substr(0, semicolon);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        const auto equals = pair.find('=');
        // The cut is at the first '=', so padding in a value survives: "t=ab==" gives "ab==".
        if (equals != std::string_view::npos && pair.substr(0, equals) == name)
            return std::string(pair.substr(equals + 1));
        if (semicolon == std::string_view::npos)
            break;
        header.remove_prefix(semicolon + 1);
    }
    return {};
}
} // namespace ApiValues

#pragma once

#include "protocol/ValueResult.h"
#include "unit/UnitChange.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The web API's requests taken apart and checked, as pure functions: the path and query of a
// request, and the JSON bodies of changes. A refusal carries the message a user sees (the same
// words the command line uses for the same value).
namespace ApiValues
{
// The path (percent-decoded segment by segment) and the query of a request target.
struct Target
{
    std::vector<std::string> segments; // "/api/units/02:4b/rename" -> {"api", "units", "02:4b", "rename"}
    std::map<std::string, std::string> query;
    std::string path; // as sent, without the query
};
ValueResult<Target> parseTarget(std::string_view target);

// "%41b+c" -> "Ab c" in a query value; a path segment keeps '+'. Refused when an escape is broken
// or decodes to a NUL.
ValueResult<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// "02:4B:49:00:00:09", "024b49000009" or "02-4b-49-00-00-09" -> "02:4b:49:00:00:09".
std::optional<std::string> normalMac(std::string_view text);

// The body of POST /api/units/{mac}: any of "mute" and "unmute" (a list of channel numbers, or
// "all") and "attenuationDb" (0 to -127.5 in 0.5 dB steps), for a unit with this many channels.
ValueResult<UnitChange> unitChange(const nlohmann::json& body, int channels, const std::string& unitName);

// A JSON object body; an empty body is the empty object. Refused with the parser's position, or
// when it nests deeper than maxBodyDepth.
constexpr int maxBodyDepth = 16;
ValueResult<nlohmann::json> objectBody(std::string_view body);

// The value of `key` in an object as a type, or its default when absent; refused when of another type.
ValueResult<std::string> optionalString(const nlohmann::json& body, const std::string& key);
ValueResult<bool> optionalBool(const nlohmann::json& body, const std::string& key);
// Refused naming the first key of the object that is not among `known`.
std::optional<std::string> unknownKey(const nlohmann::json& body, const std::vector<std::string>& known);

// The value of a form field in an application/x-www-form-urlencoded body ("" when absent).
std::string formField(std::string_view body, const std::string& name);
// The value of a cookie in a Cookie header ("" when absent).
std::string cookieValue(std::string_view header, const std::string& name);
} // namespace ApiValues

/*
 * Checks a proposed unit name and words the refusal, testing for an empty name first, then
 * forbidden characters, then length.
 */
#include "protocol/UnitNameRules.h"

#include <cstring>

namespace UnitNameRules
{
std::optional<std::string> whyNotAllowed(const std::string& name)
{
    const std::string allowedText = "letters, digits, underscore, hyphen, period and space";
    if (name.empty())
        return "a unit name needs at least one character (" + allowedText + ")";
    std::string offending;
    for (const char c : name)
    {
        // strchr also finds the closing NUL of the allowed list, so without the first test a NUL
        // byte in the name would pass as allowed.
        if (c != '\0' && std::strchr(allowedNameCharacters, c) != nullptr)
            continue;
        const auto byte = static_cast<unsigned char>(c);
        // Bytes outside printable ASCII are shown in hex, so a UTF-8 é (c3 a9) appears as \xc3
        // \xa9.
        const std::string shown =
            byte < 0x20 || byte >= 0x7f
                ? std::string("\\x") + "0123456789abcdef"[byte >> 4] + "0123456789abcdef"[byte & 0xf]
                : std::string(1, c);
        if (offending.find(shown) == std::string::npos)
            offending += (offending.empty() ? "" : " ") + shown;
    }
    if (!offending.empty())
        return "the name '" + name + "' holds characters a unit name may not have: " + offending +
               " (allowed: " + allowedText + ")";
    // Only one-byte characters get this far, so the byte count is the character count; 29 pass, 30
    // do not.
    if (static_cast<int>(name.size()) > maxNameLength)
        return "the name '" + name + "' has " + std::to_string(name.size()) +
               " characters; a unit name has at most " + std::to_string(maxNameLength);
    return std::nullopt;
}
} // namespace UnitNameRules

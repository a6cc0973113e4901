/*
 * Validates a MAC text in full before converting any of it. The copy is upper-cased first, so the
 * reserved texts and hexValue need only one case. The result is filled only after every character
 * has passed, so each refusal returns zeros.
 */
#include "link/MacTextParser.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace
{
constexpr std::size_t MacTextLength = 17;

// Texts that look like a MAC but name no unit.
constexpr std::array<const char*, 4> reservedMacTexts{"00:00:00:00:00:00", "FF:FF:FF:FF:FF:FF",
                                                      "00-00-00-00-00-00", "FF-FF-FF-FF-FF-FF"};

// Expects a checked, upper-case hex digit: 'B' gives 'B' - 'A' + 10 = 11.
int hexValue(char upperDigit)
{
    return upperDigit <= '9' ? upperDigit - '0' : upperDigit - 'A' + 10;
}
} // namespace

MacBytes parseMacText(const std::string& macText)
{
    MacBytes bytes{};
    if (macText.size() != MacTextLength)
        return bytes;

    std::string upper = macText;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });

    // Safe to index after the length check; it also fixes the separator for the later groups.
    const char separator = upper[2];
    if (separator != ':' && separator != '-')
        return bytes;
    if (std::find(reservedMacTexts.begin(), reservedMacTexts.end(), upper) != reservedMacTexts.end())
        return bytes;

    for (std::size_t i = 0; i < MacTextLength; ++i)
    {
        const bool separatorPosition = i % 3 == 2;
        const char c = upper[i];
        const bool ok =
            separatorPosition ? c == separator : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok)
            return bytes;
    }

    // Group g starts at g * 3; "1B" becomes 1 * 16 + 11 = 27.
    for (std::size_t group = 0; group < bytes.size(); ++group)
        bytes[group] = static_cast<uint8_t>(hexValue(upper[group * 3]) * 16 + hexValue(upper[group * 3 + 1]));
    return bytes;
}

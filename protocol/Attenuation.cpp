/*
 * Converts between decibels and the one-byte code, which is the attenuation times two without its
 * sign. parseExact and exactCode refuse whatever is not on a half-dB step, with the same message,
 * while nearestCode rounds. All three check the range before narrowing to a byte, since a larger
 * number would not fit.
 */
#include "protocol/Attenuation.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace Attenuation
{
namespace
{
std::string notAllowed(const std::string& text)
{
    return "attenuation '" + text +
           "' is not allowed: give 0 to -127.5 dB in steps of 0.5 dB (for example -12.5)";
}
} // namespace

ValueResult<uint8_t> parseExact(const std::string& text)
{
    // Digits with at most one point, after an optional minus sign; nothing is rounded.
    const std::size_t signLength = !text.empty() && text[0] == '-' ? 1 : 0;
    const std::string number = text.substr(signLength);
    const auto point = number.find('.');
    const std::string whole = number.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
    auto digitsOnly = [](const std::string& s)
    { return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; }); };
    // The limit of three whole digits keeps std::stoi below from overflowing. A second point ends
    // up in the fraction and fails the digit test.
    if (whole.empty() || whole.size() > 3 || !digitsOnly(whole) || !digitsOnly(fraction) ||
        (point != std::string::npos && fraction.empty()))
        return ValueResult<uint8_t>::refused(notAllowed(text));
    // Half steps only: the first fraction digit 0 or 5, every later digit 0.
    const bool halfStep = fraction.empty() || ((fraction[0] == '0' || fraction[0] == '5') &&
                                               fraction.find_first_not_of('0', 1) == std::string::npos);
    // '-12.5' gives 12 * 2 + 1 = 25 and '-127.5' gives 255, the last code; '-128' gives 256 and is
    // refused below. '-0' passes as 0, but '12.5' does not, as it lacks the minus sign.
    const int halfSteps = std::stoi(whole) * 2 + (!fraction.empty() && fraction[0] == '5' ? 1 : 0);
    const bool negativeOrZero = signLength == 1 || halfSteps == 0;
    if (!halfStep || !negativeOrZero || halfSteps > 255)
        return ValueResult<uint8_t>::refused(notAllowed(text));
    return ValueResult<uint8_t>::accepted(static_cast<uint8_t>(halfSteps));
}

ValueResult<uint8_t> exactCode(double decibels)
{
    // Doubling is exact in binary floating point, so the whole-number test needs no tolerance:
    // -12.5 gives 25, while -12.3 gives about 24.6 and is refused.
    const double steps = -2.0 * decibels;
    if (!std::isfinite(decibels) || decibels > 0.0 || decibels < lowestDb || steps != std::floor(steps))
    {
        char shown[32];
        std::snprintf(shown, sizeof shown, "%g", decibels);
        return ValueResult<uint8_t>::refused(notAllowed(shown));
    }
    return ValueResult<uint8_t>::accepted(static_cast<uint8_t>(steps));
}

std::optional<uint8_t> nearestCode(double decibels)
{
    if (!std::isfinite(decibels) || decibels > 0.0 || decibels < lowestDb)
        return std::nullopt;
    // std::lround takes halves away from zero, so -0.25 dB becomes code 1; -12.3 dB becomes 25.
    return static_cast<uint8_t>(std::lround(-2.0 * decibels));
}

double toDb(uint8_t code)
{
    return code == 0 ? 0.0 : -0.5 * code;
}
} // namespace Attenuation

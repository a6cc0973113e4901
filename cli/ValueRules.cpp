#include "cli/ValueRules.h"

#include "cli/CliError.h"
#include "protocol/UnitNameRules.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <set>

namespace ValueRules
{
namespace
{
[[noreturn]] void badChannels(const std::string& text, const std::string& why)
{
    throw CliError(ExitUsage, "channels '" + text + "': " + why +
                                  " (use a channel such as 3, a list such as 1,2,5-8, or all)");
}

int channelNumber(const std::string& whole, const std::string& part)
{
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        badChannels(whole, "'" + part + "' is not a channel number");
    const int channel = std::stoi(part);
    if (channel < 1 || channel > maxChannel)
        badChannels(whole, "channel " + part + " does not exist; units have channels 1 to 16 or 1 to 24");
    return channel;
}
} // namespace

ChannelSelection parseChannels(const std::string& text)
{
    ChannelSelection selection;
    if (text == "all")
    {
        selection.allChannels = true;
        return selection;
    }
    if (text.empty())
        badChannels(text, "no channel given");
    std::set<int> channels;
    std::size_t start = 0;
    while (start <= text.size())
    {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        if (const auto dash = item.find('-'); dash != std::string::npos)
        {
            const int first = channelNumber(text, item.substr(0, dash));
            const int last = channelNumber(text, item.substr(dash + 1));
            if (last < first)
                badChannels(text, "range '" + item + "' runs backwards");
            for (int channel = first; channel <= last; ++channel)
                channels.insert(channel);
        }
        else
        {
            channels.insert(channelNumber(text, item));
        }
        start = comma + 1;
    }
    selection.channels.assign(channels.begin(), channels.end());
    return selection;
}

std::vector<int> ChannelSelection::forUnit(int unitChannels, const std::string& unitName) const
{
    if (allChannels)
    {
        std::vector<int> every(static_cast<std::size_t>(unitChannels));
        for (int channel = 1; channel <= unitChannels; ++channel)
            every[static_cast<std::size_t>(channel - 1)] = channel;
        return every;
    }
    for (int channel : channels)
        if (channel > unitChannels)
            throw CliError(ExitUsage, "channel " + std::to_string(channel) + " does not exist: " + unitName +
                                          " has channels 1 to " + std::to_string(unitChannels));
    return channels;
}

uint8_t parseAttenuation(const std::string& text)
{
    const std::string allowed =
        "attenuation '" + text +
        "' is not allowed: give 0 to -127.5 dB in steps of 0.5 dB (for example -12.5)";
    // Digits with at most one point, after an optional minus sign; nothing is rounded.
    std::size_t at = text.size() > 0 && text[0] == '-' ? 1 : 0;
    const std::string number = text.substr(at);
    const auto point = number.find('.');
    const std::string whole = number.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
    auto digitsOnly = [](const std::string& s)
    { return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; }); };
    if (whole.empty() || whole.size() > 3 || !digitsOnly(whole) || !digitsOnly(fraction) ||
        (point != std::string::npos && fraction.empty()))
        throw CliError(ExitUsage, allowed);
    // Half steps only: the first fraction digit 0 or 5, every later digit 0.
    const bool halfStep = fraction.empty() || ((fraction[0] == '0' || fraction[0] == '5') &&
                                               fraction.find_first_not_of('0', 1) == std::string::npos);
    const int halfSteps = std::stoi(whole) * 2 + (!fraction.empty() && fraction[0] == '5' ? 1 : 0);
    const bool negativeOrZero = at == 1 || halfSteps == 0;
    if (!halfStep || !negativeOrZero || halfSteps > 255)
        throw CliError(ExitUsage, allowed);
    return static_cast<uint8_t>(halfSteps);
}

void checkUnitName(const std::string& name)
{
    const std::string allowedText = "letters, digits, underscore, hyphen, period and space";
    if (name.empty())
        throw CliError(ExitUsage, "a unit name needs at least one character (" + allowedText + ")");
    std::string offending;
    for (const char c : name)
    {
        if (std::strchr(UnitNameRules::allowedNameCharacters, c) == nullptr || c == '\0')
        {
            const std::string shown =
                static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f
                    ? "\\x" + std::string(1, "0123456789abcdef"[(c >> 4) & 0xf]) +
                          std::string(1, "0123456789abcdef"[c & 0xf])
                    : std::string(1, c);
            if (offending.find(shown) == std::string::npos)
                offending += (offending.empty() ? "" : " ") + shown;
        }
    }
    if (!offending.empty())
        throw CliError(ExitUsage, "the name '" + name + "' holds characters a unit name may not have: " +
                                      offending + " (allowed: " + allowedText + ")");
    if (static_cast<int>(name.size()) > UnitNameRules::maxNameLength)
        throw CliError(ExitUsage, "the name '" + name + "' has " + std::to_string(name.size()) +
                                      " characters; a unit name has at most " +
                                      std::to_string(UnitNameRules::maxNameLength));
}
} // namespace ValueRules

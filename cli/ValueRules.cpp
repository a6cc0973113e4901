/*
 * Turns values typed for unit commands into checked ones: each function hands the text to a
 * protocol rule and throws a usage CliError with that rule's message when it refuses.
 */
#include "cli/ValueRules.h"

#include "cli/CliError.h"
#include "protocol/Attenuation.h"
#include "protocol/UnitNameRules.h"

namespace ValueRules
{
namespace
{
template <typename T> T acceptedOrUsage(const ValueResult<T>& result)
{
    // The error is tested first, because value() is meant for a result that succeeded.
    if (!result)
        throw CliError(ExitUsage, result.error());
    return result.value();
}
} // namespace

ChannelSet parseChannels(const std::string& text)
{
    return acceptedOrUsage(ChannelSet::parse(text));
}

std::vector<int> channelsForUnit(const ChannelSet& channels, int unitChannels, const std::string& unitName)
{
    return acceptedOrUsage(channels.forUnit(unitChannels, unitName));
}

uint8_t parseAttenuation(const std::string& text)
{
    return acceptedOrUsage(Attenuation::parseExact(text));
}

void checkUnitName(const std::string& name)
{
    if (const auto why = UnitNameRules::whyNotAllowed(name))
        throw CliError(ExitUsage, *why);
}
} // namespace ValueRules

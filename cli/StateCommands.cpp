// oru mute / unmute UNIT CHANNELS, oru attenuate UNIT DB: read the unit's state, change only what the
// command names, send one UnitState, then read the state again and confirm the change from it.
#include "cli/CliError.h"
#include "cli/CommandOptions.h"
#include "cli/Commands.h"
#include "cli/UnitFormat.h"
#include "cli/UnitLinks.h"
#include "cli/UnitReports.h"
#include "cli/ValueRules.h"

#include <functional>
#include <memory>

namespace
{
struct StateOptions
{
    std::string unit;
    std::string value; // CHANNELS or DB
    UnitCommandOptions common;
};

// The change a command makes to a unit's reported state.
using StateChange = std::function<UnitStateReport(const UnitStateReport& current, const FoundUnit& unit)>;

bool sameWithinUnit(const UnitStateReport& a, const UnitStateReport& b, int channels)
{
    for (int channel = 0; channel < channels; ++channel)
        if (a.mutes[static_cast<std::size_t>(channel)] != b.mutes[static_cast<std::size_t>(channel)])
            return false;
    return a.attenuationCode == b.attenuationCode;
}

void readModifyWrite(const StateOptions& options, const StateChange& change, const CliContext& context)
{
    const auto found = resolveUnits({options.unit}, options.common.resolve(), context).front();
    UnitLinks links;
    const std::size_t unit = links.add(found);
    if (!links.waitConnected(unit, options.common.deadlineFromNow()))
        throw CliError(ExitNotFound, unitDidNotConnect(found, options.common.timeoutMs));
    const auto before = links.queryStatus(unit, options.common.deadlineFromNow());
    if (!before)
        throw CliError(ExitNotFound, unitDidNotReport(found, options.common.timeoutMs));

    const UnitStateReport wanted = change(*before, found);
    links.sendState(unit, wanted); // the unit applies it without answering

    // The request follows the state on the same connection, so the unit answers it with the
    // applied state; a report that still differs is the unit's answer, not a race.
    const auto after = links.queryStatus(unit, options.common.deadlineFromNow());
    if (!after)
        throw CliError(ExitNotFound, unitDidNotReport(found, options.common.timeoutMs));
    printUnitState(found, links.isConnected(unit), &*after, options.common.json, context);
    if (!sameWithinUnit(*after, wanted, UnitFormat::channelCount(found.record.deviceType())))
        throw CliError(ExitNotConfirmed, found.record.unitName() + " (" + found.address +
                                             ") reports a state without the requested change");
}

StateChange muteChange(const ValueRules::ChannelSelection& selection, bool mute)
{
    return [selection, mute](const UnitStateReport& current, const FoundUnit& unit)
    {
        UnitStateReport next = current;
        for (int channel :
             selection.forUnit(UnitFormat::channelCount(unit.record.deviceType()), unit.record.unitName()))
            next.mutes[static_cast<std::size_t>(channel - 1)] = mute;
        return next;
    };
}

void addMuteCommand(CLI::App& app, CliContext& context, const char* name, bool mute)
{
    auto options = std::make_shared<StateOptions>();
    auto* command = app.add_subcommand(name, mute ? "mute channels of a unit" : "unmute channels of a unit");
    command->footer(
        "CHANNELS: a channel such as 3, a list such as 1,2,5-8, or all. A channel beyond the unit's\n"
        "16 or 24 is refused. The unit's state is read first, only the named channels change, one\n"
        "UnitState is sent, and the state is read again to confirm it; the result is printed.\n"
        "Exit code 3 when the unit's report does not show the change.");
    addUnitArgument(command, options->unit);
    command->add_option("CHANNELS", options->value, "channels to change")->required();
    addUnitCommandOptions(command, options->common);
    command->callback(
        [options, &context, mute]
        {
            // Checked before anything goes out; a channel beyond the unit is caught once it is known.
            const auto selection = ValueRules::parseChannels(options->value);
            readModifyWrite(*options, muteChange(selection, mute), context);
        });
}

void addAttenuateCommand(CLI::App& app, CliContext& context)
{
    auto options = std::make_shared<StateOptions>();
    auto* command = app.add_subcommand("attenuate", "set the attenuation of a unit");
    command->footer(
        "DB: 0 to -127.5 in steps of 0.5 (for example -12.5); any other value is refused, never\n"
        "rounded. Write a negative value after -- or as DB directly (oru attenuate Stage -12.5).\n"
        "The mutes stay as the unit reports them; the result is read back and printed.");
    addUnitArgument(command, options->unit);
    command->add_option("DB", options->value, "attenuation in dB, 0 to -127.5")->required();
    addUnitCommandOptions(command, options->common);
    command->callback(
        [options, &context]
        {
            const uint8_t code = ValueRules::parseAttenuation(options->value);
            readModifyWrite(
                *options,
                [code](const UnitStateReport& current, const FoundUnit&)
                {
                    UnitStateReport next = current;
                    next.attenuationCode = code;
                    return next;
                },
                context);
        });
}
} // namespace

void addStateCommands(CLI::App& app, CliContext& context)
{
    addMuteCommand(app, context, "mute", true);
    addMuteCommand(app, context, "unmute", false);
    addAttenuateCommand(app, context);
}

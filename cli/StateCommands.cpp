// oru mute / unmute UNIT CHANNELS, oru attenuate UNIT DB: change only what the command names, on top
// of the unit's reported state, and confirm the change from the unit's next report.
#include "cli/CliError.h"
#include "cli/CommandOptions.h"
#include "cli/Commands.h"
#include "cli/LinkedUnits.h"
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

// The change a command makes, once the unit (and so its channel count) is known.
using ChangeFor = std::function<UnitChange(const UnitView& unit)>;

void changeUnit(const StateOptions& options, const ChangeFor& changeFor, const CliContext& context)
{
    const auto found = resolveUnits({options.unit}, options.common.resolve(), context).front();
    CommandRuntime runtime(false, options.common.hubSettings());
    LinkedUnits linked(runtime, {found}, std::chrono::milliseconds(options.common.timeoutMs));
    linked.waitForReports();
    const UnitView& unit = linked.view(0);
    if (!unit.connected())
        throw CliError(ExitNotFound, unitDidNotConnect(found, options.common.timeoutMs));
    if (!linked.hasReport(0))
        throw CliError(ExitNotFound, unitDidNotReport(found, options.common.timeoutMs));

    const UnitChange change = changeFor(unit); // a channel beyond the unit is refused here
    runtime.hub().change(unit.key, change, "cli", runtime.executor(), runtime.inbox().resultHandler(),
                         std::chrono::milliseconds(options.common.timeoutMs));
    // The model answers within its own time-out; the margin only covers a stalled io thread.
    const auto result =
        runtime.inbox().nextResult(options.common.deadlineFromNow() + std::chrono::seconds(5));
    if (!result)
        throw CliError(ExitNotFound, unitDidNotReport(found, options.common.timeoutMs));
    const UnitView& after = result->unit;
    switch (result->outcome)
    {
    case ChangeOutcome::Applied:
    case ChangeOutcome::Superseded:
    case ChangeOutcome::Unchanged:
        printUnitState(after.found, after.connected(), after.reported ? &*after.reported : nullptr,
                       options.common.json, context);
        return;
    case ChangeOutcome::NotShown:
        printUnitState(after.found, after.connected(), after.reported ? &*after.reported : nullptr,
                       options.common.json, context);
        throw CliError(ExitNotConfirmed, found.record.unitName() + " (" + found.address +
                                             ") reports a state without the requested change");
    case ChangeOutcome::NoReport:
        throw CliError(ExitNotFound, unitDidNotReport(found, options.common.timeoutMs));
    case ChangeOutcome::LinkLost:
    case ChangeOutcome::NotSent:
        break;
    }
    throw CliError(ExitNotFound, result->message);
}

ChangeFor muteChange(const ChannelSet& selection, bool mute)
{
    return [selection, mute](const UnitView& unit)
    {
        // Refused before anything is sent when a channel lies beyond the unit's count.
        ValueRules::channelsForUnit(selection, unit.channels, unit.name());
        return UnitChange::mute(selection.maskForUnit(unit.channels), mute);
    };
}

void addMuteCommand(CLI::App& app, CliContext& context, const char* name, bool mute)
{
    auto options = std::make_shared<StateOptions>();
    auto* command = app.add_subcommand(name, mute ? "mute channels of a unit" : "unmute channels of a unit");
    command->footer(
        "CHANNELS: a channel such as 3, a list such as 1,2,5-8, or all. A channel beyond the unit's\n"
        "16 or 24 is refused. Only the named channels change, on top of the unit's reported state;\n"
        "one UnitState is sent and the unit's next report confirms it; the result is printed.\n"
        "Exit code 3 when the unit's reports do not show the change.");
    addUnitArgument(command, options->unit);
    command->add_option("CHANNELS", options->value, "channels to change")->required();
    addUnitCommandOptions(command, options->common);
    command->callback(
        [options, &context, mute]
        {
            // Checked before anything goes out; a channel beyond the unit is caught once it is known.
            const auto selection = ValueRules::parseChannels(options->value);
            changeUnit(*options, muteChange(selection, mute), context);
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
            changeUnit(
                *options, [code](const UnitView&) { return UnitChange::attenuation(code); }, context);
        });
}
} // namespace

void addStateCommands(CLI::App& app, CliContext& context)
{
    addMuteCommand(app, context, "mute", true);
    addMuteCommand(app, context, "unmute", false);
    addAttenuateCommand(app, context);
}

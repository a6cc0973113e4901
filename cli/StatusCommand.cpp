// oru status UNIT...: opens each unit's control link as the app does and prints its reported state.
#include "cli/CliError.h"
#include "cli/CommandOptions.h"
#include "cli/Commands.h"
#include "cli/LinkedUnits.h"
#include "cli/UnitFormat.h"
#include "cli/UnitReports.h"

#include <memory>

namespace
{
// CLI11 fills these fields while it parses the command line, so they hold the user's choices only
// once the callback runs.
struct StatusOptions
{
    std::vector<std::string> units;
    UnitCommandOptions common;
};

// Units are resolved before the links are opened, so a unit that cannot be found ends the command
// with an exception before anything is printed.
void runStatus(const StatusOptions& options, const CliContext& context)
{
    const auto units = resolveUnits(options.units, options.common.resolve(), context);
    CommandRuntime runtime(false, options.common.hubSettings());
    // The links come up side by side; the model asks each unit for its state as its link comes up.
    LinkedUnits linked(runtime, units, std::chrono::milliseconds(options.common.timeoutMs));
    linked.waitForReports();

    std::vector<std::string> silent;
    for (std::size_t index = 0; index < linked.size(); ++index)
    {
        // A report and a connection are judged separately: a unit that reported and then lost its
        // link still has its state printed, but counts as not connected below.
        const UnitView& view = linked.view(index);
        const bool reported = linked.hasReport(index);
        // A null state tells the printer that there is no report; otherwise the pointer leads into
        // linked's own view, which has to outlive the call.
        printUnitState(view.found, view.connected(), reported ? &*view.reported : nullptr,
                       options.common.json, context);
        if (!view.connected())
            silent.push_back(unitDidNotConnect(view.found, options.common.timeoutMs));
        else if (!reported)
            silent.push_back(unitDidNotReport(view.found, options.common.timeoutMs));
    }
    // Failures are thrown only after the loop, so one silent unit does not keep the states of the
    // others from being printed.
    if (!silent.empty())
    {
        std::string message;
        for (const auto& line : silent)
            message += (message.empty() ? "" : "; ") + line;
        throw CliError(ExitNotFound, message);
    }
}
} // namespace

void addStatusCommand(CLI::App& app, CliContext& context)
{
    // Parsing happens after this function has returned, so the options live on the heap and the
    // callback's copy of the pointer keeps them alive. The context is captured by reference and
    // must outlive the parse.
    auto options = std::make_shared<StatusOptions>();
    auto* command = app.add_subcommand("status", "print the connection, mutes and attenuation of units");
    command->footer(
        "Opens the unit's control link as the app does (heartbeat first), asks for its status and\n"
        "prints it. Exit code 1 when a unit is not found or does not answer in time.");
    command->add_option("UNIT", options->units, "IPv4 address, MAC address or name of a unit")
        ->required()
        ->type_name("UNIT");
    addUnitCommandOptions(command, options->common);
    command->callback([options, &context] { runStatus(*options, context); });
}

// oru scan [TARGET...]: lists the units that answer, each as soon as its record arrives.
#include "cli/CliError.h"
#include "cli/CommandOptions.h"
#include "cli/Commands.h"
#include "cli/ScanRunner.h"
#include "cli/Targets.h"
#include "cli/UnitFormat.h"
#include "cli/UnitResolver.h"

#include <cstdio>
#include <memory>

namespace
{
struct ScanOptions
{
    std::vector<std::string> targets;
    int timeoutMs = 1000;
    int passes = 1;
    bool json = false;
};

// Prints each unit from within the scan's callback and the totals afterwards. The callback returns
// true in every case, so it never ends the scan early. When the system refused probes and
// addresses were left out, runScan throws, and the rows already printed then stand without a
// summary.
void runScanCommand(const ScanOptions& options, const CliContext& context)
{
    ScanRequest request;
    request.addresses = options.targets.empty() ? Targets::defaults(context.interfaces)
                                                : Targets::expand(options.targets, context.interfaces);
    request.timeout = std::chrono::milliseconds(options.timeoutMs);
    // The option's range of 1 to 10 keeps a negative number out of this cast.
    request.passes = static_cast<std::size_t>(options.passes);
    // Checked before the scan, since a scan of no addresses would end as "no unit found" and hide
    // the real reason.
    if (request.addresses.empty())
        throw CliError(ExitNotFound,
                       "this machine has no IPv4 address outside loopback to scan; give a TARGET");

    std::size_t units = 0;
    std::size_t otherDevices = 0;
    const auto summary = runScan(
        request,
        [&](const FoundUnit& unit)
        {
            // Other devices are counted for the summary but not as units, so a scan that meets
            // nothing else still ends with "no unit found".
            if (!UnitFormat::isOruUnit(unit.record.deviceType()))
            {
                ++otherDevices;
                return true;
            }
            warnIfAddressDiffers(unit, context);
            if (options.json)
                context.out << UnitFormat::dumpLine(UnitFormat::unitJson(unit)) << "\n";
            else
            {
                // The header waits for the first unit, so a scan without a result leaves standard
                // output empty; JSON lines have no header.
                if (units == 0)
                    context.out << UnitFormat::tableHeader() << "\n";
                context.out << UnitFormat::tableRow(unit) << "\n";
            }
            context.out.flush(); // a script reading the pipe sees each unit at once
            ++units;
            return true;
        },
        context);

    char line[200];
    // Reads, for example, "1 unit found, 254 addresses probed in 2 passes, 3.41 s".
    std::snprintf(line, sizeof line, "%zu unit%s found, %zu address%s probed in %zu pass%s, %.2f s", units,
                  units == 1 ? "" : "s", summary.candidates, summary.candidates == 1 ? "" : "es",
                  static_cast<std::size_t>(options.passes), options.passes == 1 ? "" : "es",
                  std::chrono::duration<double>(summary.elapsed).count());
    std::string text = line;
    if (otherDevices > 0)
        text += " (" + std::to_string(otherDevices) + " other device" + (otherDevices == 1 ? "" : "s") +
                " ignored)";
    // Written before the check below, so the summary also appears when no unit was found.
    context.note(text);
    if (units == 0)
        throw CliError(ExitNotFound, "no unit found");
}
} // namespace

void addScanCommand(CLI::App& app, CliContext& context)
{
    // The callback runs during app.parse(), after this function has returned. Its copy of the
    // shared_ptr keeps alive the fields that CLI11 fills, while the context is held by reference
    // and has to outlive the parsing.
    auto options = std::make_shared<ScanOptions>();
    auto* command = app.add_subcommand("scan", "find the units on the network and list them as they answer");
    command->footer(
        "TARGET is an IPv4 address, a CIDR block (/16 to /32) or an interface name (its /24 blocks).\n"
        "Without TARGET: the /24 block of every own non-loopback IPv4 address, as the app scans.\n"
        "Each unit is printed as soon as it answers; a summary goes to standard error.\n"
        "Exit code 0 when at least one unit answered, 1 when none did.");
    command->add_option("TARGET", options->targets, "addresses to probe")->type_name("TARGET");
    command->add_option("--timeout", options->timeoutMs, "time-out of each probe (connection and reply)")
        ->type_name("MS")
        ->check(CLI::Range(1, 600000))
        ->capture_default_str();
    command
        ->add_option("--passes", options->passes,
                     "probe the addresses that did not answer again, after a 1 s pause (2: as the app)")
        ->type_name("N")
        ->check(CLI::Range(1, 10))
        ->capture_default_str();
    addJsonFlag(command, options->json);
    command->callback([options, &context] { runScanCommand(*options, context); });
}

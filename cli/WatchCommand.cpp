// oru watch [UNIT...]: keeps links to units as the app does and prints what happens, timestamped.
#include "cli/CliError.h"
#include "cli/CommandOptions.h"
#include "cli/CommandRuntime.h"
#include "cli/Commands.h"
#include "cli/ScanRunner.h"
#include "cli/Targets.h"
#include "cli/UnitFormat.h"

#include <map>
#include <memory>

namespace
{
// Filled by CLI11 through references while the command line is parsed, then read by runWatch.
// Times are in milliseconds, and 0 turns the poll or the time limit off.
struct WatchOptions
{
    std::vector<std::string> units;
    UnitCommandOptions common;
    int intervalMs = 5000;
    int durationMs = 0;
};

// Every unit the targets hold, for a watch without UNIT.
std::vector<FoundUnit> allUnits(const WatchOptions& options, const CliContext& context,
                                CommandRuntime& runtime)
{
    ScanRequest request;
    request.timeout = std::chrono::milliseconds(options.common.scanTimeoutMs);
    request.addresses = options.common.targets.empty()
                            ? Targets::defaults(context.interfaces)
                            : Targets::expand(options.common.targets, context.interfaces);
    if (request.addresses.empty())
        throw CliError(ExitNotFound,
                       "this machine has no IPv4 address outside loopback to scan; give --target");
    auto units = scanOruUnits(request, context, nullptr, &runtime);
    if (units.empty() && !runtime.interrupted())
        throw CliError(ExitNotFound, "no unit found");
    return units;
}

class WatchPrinter
{
public:
    WatchPrinter(bool printJson, const CliContext& cliContext) : json(printJson), context(cliContext) {}

    void connection(const FoundUnit& unit, bool connected)
    {
        const auto now = UnitFormat::timestampUtc(std::chrono::system_clock::now());
        if (json)
            line(UnitFormat::Json{{"time", now},
                                  {"event", "connection"},
                                  {"connected", connected},
                                  {"unit", UnitFormat::unitJson(unit)}});
        else
            text(now + "  " + label(unit) + "  " + (connected ? "connected" : "disconnected"));
    }

    // For JSON the time and event fields are joined with those of stateJson at the same level, not
    // nested, so a reader finds the state's fields directly in the line.
    void state(const FoundUnit& unit, const UnitStateReport& report)
    {
        const auto now = UnitFormat::timestampUtc(std::chrono::system_clock::now());
        if (json)
        {
            UnitFormat::Json event{{"time", now}, {"event", "state"}};
            const auto state = UnitFormat::stateJson(unit, true, &report);
            for (const auto& [key, value] : state.items())
                event[key] = value;
            line(event);
        }
        else
        {
            const int channels = UnitFormat::channelCount(unit.record.deviceType());
            text(now + "  " + label(unit) + "  attenuation " +
                 UnitFormat::decibelText(report.attenuationDb()) + ", muted " +
                 UnitFormat::channelRanges(UnitFormat::mutedChannels(report, channels)));
        }
    }

private:
    static std::string label(const FoundUnit& unit)
    {
        return unit.record.unitName() + " (" + unit.address + ")";
    }
    void line(const UnitFormat::Json& event) { text(UnitFormat::dumpLine(event)); }
    // Flushed line by line, so a program reading through a pipe gets each event when it happens.
    void text(const std::string& line) { context.out << line << "\n" << std::flush; }

    const bool json;
    const CliContext& context;
};

// Finds the units, hands them to the hub and then turns events from the inbox into lines until the
// time is up or an interruption comes. One loop does both the waiting and the polling: each wait
// ends at the next poll or at the end, whichever is earlier.
void runWatch(const WatchOptions& options, const CliContext& context)
{
    // First: from here on Ctrl-C and SIGTERM end the command cleanly, the first scan included.
    CommandRuntime runtime(true, options.common.hubSettings());
    std::vector<FoundUnit> units;
    try
    {
        units = options.units.empty()
                    ? allUnits(options, context, runtime)
                    : resolveUnits(options.units, options.common.resolve(), context, &runtime);
    }
    catch (const CliError&)
    {
        // An interruption can make the search fail, for instance with units not found yet; such an
        // error is dropped and the command ends normally. Without an interruption the error goes
        // on to the caller.
        if (!runtime.interrupted())
            throw;
    }
    if (runtime.interrupted())
        return;

    runtime.hub().applyScan(units, false);
    context.note("watching " + std::to_string(units.size()) + " unit" + (units.size() == 1 ? "" : "s") +
                 "; Ctrl-C ends");

    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(options.intervalMs);
    // time_point::max() stands for never, so the loop needs no special case for a missing limit or
    // poll. With the defaults of 5000 and 0 the first poll comes after 5 seconds and the end is
    // never reached.
    const auto end = options.durationMs > 0 ? Clock::now() + std::chrono::milliseconds(options.durationMs)
                                            : Clock::time_point::max();
    auto nextPoll = options.intervalMs > 0 ? Clock::now() + interval : Clock::time_point::max();
    std::map<UnitKey, UnitStateReport> shown; // the first report of every connection is shown
    WatchPrinter printer(options.common.json, context);

    while (!runtime.interrupted() && Clock::now() < end)
    {
        if (const auto event = runtime.inbox().next(std::min(end, nextPoll)))
        {
            const auto& unit = event->unit;
            if (event->kind == UnitEvent::Kind::Overflow)
            {
                // Output nobody read held events back and they were dropped: every unit as it is now.
                context.note("fell behind (" + event->message + "); every unit as it is now follows");
                // Reports among the dropped events are lost, so the map is built again from the
                // list of units that came with this event.
                shown.clear();
                for (const auto& view : event->units)
                {
                    printer.connection(view.found, view.connected());
                    if (view.connected() && view.reported)
                    {
                        printer.state(view.found, *view.reported);
                        shown[view.key] = *view.reported;
                    }
                }
            }
            else if (event->kind == UnitEvent::Kind::LinkUp || event->kind == UnitEvent::Kind::LinkDown)
            {
                printer.connection(unit.found, unit.connected()); // the model asks for a report on connect
                // Forgets the last report, so the first one after a reconnect is printed even when
                // nothing has changed.
                shown.erase(unit.key);
            }
            else if (event->kind == UnitEvent::Kind::StateReported && unit.reported)
            {
                // Polling can bring the same report again and again; only one that differs from
                // the last is printed. A unit missing from the map has had none printed since its
                // link changed.
                const auto previous = shown.find(unit.key);
                if (previous == shown.end() || previous->second != *unit.reported)
                    printer.state(unit.found, *unit.reported);
                shown[unit.key] = *unit.reported;
            }
        }
        // Checked after events too, so a steady stream of them cannot hold the poll off. The next
        // time counts from now and not from the missed one, so a delay does not lead to a burst of
        // polls.
        if (Clock::now() >= nextPoll)
        {
            runtime.hub().requestStatusAll();
            nextPoll = Clock::now() + interval;
        }
    }
}
} // namespace

void addWatchCommand(CLI::App& app, CliContext& context)
{
    // Shared, because the options must live on after this function returns: CLI11 writes into them
    // while parsing, and the callback, which holds a copy of the pointer, reads them afterwards.
    // context is held by reference and must last as long.
    auto options = std::make_shared<WatchOptions>();
    auto* command =
        app.add_subcommand("watch", "follow units: connection changes and state reports, timestamped");
    command->footer(
        "Keeps a control link to each unit as the app does (heartbeat, reconnect by itself) and\n"
        "prints every connection change and every state report that differs from the last one\n"
        "shown (times in UTC). Without UNIT: every unit the targets hold. Ctrl-C ends it (exit 0).");
    command->add_option("UNIT", options->units, "IPv4 address, MAC address or name of a unit")
        ->type_name("UNIT");
    addUnitCommandOptions(command, options->common);
    command
        ->add_option("--interval", options->intervalMs,
                     "ask every connected unit for its state this often (0: "
                     "only when its link comes up)")
        ->type_name("MS")
        ->check(CLI::Range(0, 86400000))
        ->capture_default_str();
    command->add_option("--duration", options->durationMs, "end after this long (0: run until Ctrl-C)")
        ->type_name("MS")
        ->check(CLI::Range(0, 2147483647))
        ->capture_default_str();
    command->callback([options, &context] { runWatch(*options, context); });
}

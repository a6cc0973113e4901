// oru watch [UNIT...]: keeps links to units as the app does and prints what happens, timestamped.
#include "cli/CliError.h"
#include "cli/CommandOptions.h"
#include "cli/Commands.h"
#include "cli/ScanRunner.h"
#include "cli/SignalWatcher.h"
#include "cli/Targets.h"
#include "cli/UnitFormat.h"
#include "cli/UnitLinks.h"

#include <memory>

namespace
{
struct WatchOptions
{
    std::vector<std::string> units;
    UnitCommandOptions common;
    int intervalMs = 5000;
    int durationMs = 0;
};

// Every unit the targets hold, for a watch without UNIT.
std::vector<FoundUnit> allUnits(const WatchOptions& options, const CliContext& context)
{
    ScanRequest request;
    request.timeout = std::chrono::milliseconds(options.common.scanTimeoutMs);
    request.addresses = options.common.targets.empty()
                            ? Targets::defaults(context.interfaces)
                            : Targets::expand(options.common.targets, context.interfaces);
    if (request.addresses.empty())
        throw CliError(ExitNotFound,
                       "this machine has no IPv4 address outside loopback to scan; give --target");
    const auto units = scanOruUnits(request, context);
    if (units.empty())
        throw CliError(ExitNotFound, "no unit found");
    return units;
}

class WatchPrinter
{
public:
    WatchPrinter(bool json, const CliContext& context) : json(json), context(context) {}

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
    void text(const std::string& line) { context.out << line << "\n" << std::flush; }

    const bool json;
    const CliContext& context;
};

void runWatch(const WatchOptions& options, const CliContext& context)
{
    SignalWatcher signals; // first: every thread started from here on leaves the signals to it
    const auto units = options.units.empty() ? allUnits(options, context)
                                             : resolveUnits(options.units, options.common.resolve(), context);
    if (signals.signalled())
        return;

    UnitLinks links;
    signals.onSignal(links.interrupter());
    for (const auto& unit : units)
        links.add(unit);
    context.note("watching " + std::to_string(units.size()) + " unit" + (units.size() == 1 ? "" : "s") +
                 "; Ctrl-C ends");

    using Clock = UnitLinks::Clock;
    const auto interval = std::chrono::milliseconds(options.intervalMs);
    const auto end = options.durationMs > 0 ? Clock::now() + std::chrono::milliseconds(options.durationMs)
                                            : Clock::time_point::max();
    auto nextPoll = options.intervalMs > 0 ? Clock::now() + interval : Clock::time_point::max();
    std::vector<std::optional<UnitStateReport>> shown(units.size());
    WatchPrinter printer(options.common.json, context);

    while (!links.interrupted() && Clock::now() < end)
    {
        for (const auto& event : links.waitForEvents(std::min(end, nextPoll)))
        {
            const auto& unit = links.unit(event.unit);
            if (event.kind == UnitLinks::Event::Kind::Connection)
            {
                printer.connection(unit, event.connected);
                shown[event.unit].reset(); // the first report of every connection is shown
                if (event.connected)
                    links.requestStatus(event.unit);
                continue;
            }
            const auto& previous = shown[event.unit];
            const bool changed = !previous || previous->mutes != event.state.mutes ||
                                 previous->attenuationCode != event.state.attenuationCode;
            if (changed)
                printer.state(unit, event.state);
            shown[event.unit] = event.state;
        }
        if (Clock::now() >= nextPoll)
        {
            for (std::size_t index = 0; index < links.size(); ++index)
                if (links.isConnected(index))
                    links.requestStatus(index);
            nextPoll = Clock::now() + interval;
        }
    }
}
} // namespace

void addWatchCommand(CLI::App& app, CliContext& context)
{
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

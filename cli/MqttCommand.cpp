// oru mqtt [TARGET...]: the units' state and control through an MQTT broker, for building systems,
// home automation and dashboards, with Home Assistant discovery.
#include "cli/CliError.h"
#include "cli/Commands.h"
#include "cli/MqttSetup.h"
#include "cli/ScanRunner.h"
#include "cli/osc/OscSetup.h"
#include "log/NonBlockingLineSink.h"
#include "show/ShowStore.h"

#include <boost/asio/signal_set.hpp>

#include <memory>

#include <unistd.h>

namespace
{
struct MqttOptions
{
    MqttSetup::Options mqtt;
    std::string show;
    // 0 means a single scan at start; a positive value is the pause between the end of one scan
    // and the start of the next.
    int rescanSeconds = 0;
    int scanTimeoutMs = 1000;
    std::vector<std::string> targets;
};

const char* const topicsHelp =
    "Topics, all under oru/SITE/ (SITE: --site, default the host name):\n"
    "  status                      online | offline, retained; the broker's last will says offline\n"
    "  units/MAC/state             retained: the unit as GET /api/units/{mac} gives it, on every change\n"
    "  units/MAC/availability      retained: online when the unit is linked and has reported\n"
    "  events                      the event stream of the web API's live feed, not retained\n"
    "  snapshots/active            retained: {\"active\", \"modified\"}\n"
    "Commands take the body of the web API's POST for the same thing:\n"
    "  units/MAC/set               {\"mute\": [1, 2] | \"all\", \"unmute\": [...], \"attenuationDb\": "
    "-12.5}\n"
    "  units/MAC/identify          {}\n"
    "  snapshots/NAME/recall       {} or {\"dryRun\": true}\n"
    "  snapshots/recall            {\"snapshot\": \"NAME\"}\n"
    "  groups/NAME/set             {\"mute\": true} or {\"attenuationDb\": -20}\n"
    "Each result, {\"status\": 200, \"body\": {...}}, goes to the MQTT 5 response topic (with the\n"
    "correlation data) when the command names one, else to the command's topic + /result.\n"
    "A command published with the retain flag, larger than 8 KiB or older than 5 s is dropped with an\n"
    "error result; so are commands beyond 100 a second. Nothing that waited at the broker while oru was\n"
    "away is applied. Home Assistant discovery (--discovery-prefix) makes each unit a device.\n"
    "Runs until Ctrl-C or SIGTERM (exit 0).";

// Runs everything on the calling thread and stays in io.run() until a signal has taken it down.
// The broker's URL, the other options, the show file and the targets are dealt with before the
// io_context is made, so a usage error ends the command before any connection is tried.
void runMqtt(const MqttOptions& options, const CliContext& context)
{
    MqttBridgeSettings settings = MqttSetup::bridgeSettings(options.mqtt, "--broker", "--");
    const std::string showFile = options.show.empty() ? ShowStore::defaultPath().string() : options.show;
    // Loaded only to find out now whether the file can be used; the API and the bridge are given
    // the path, not this result.
    if (const auto loaded = ShowStore(showFile).load(); !loaded)
        throw CliError(ExitUsage, loaded.error());
    settings.showFile = showFile;

    RemoteApiSettings apiSettings;
    apiSettings.showFile = showFile;
    apiSettings.scanAddresses = OscSetup::scanAddresses(options.targets, showFile, context);
    apiSettings.scanOptions.timeout = std::chrono::milliseconds(options.scanTimeoutMs);
    apiSettings.scanOptions.maxInFlight = probeConcurrency();

    // Log lines go out through a writer of their own, so a stalled terminal never holds up the io thread.
    auto sink =
        std::make_shared<NonBlockingLineSink>(STDERR_FILENO, NonBlockingLineSink::defaultCapacity, nullptr);
    auto log = [sink](const std::string& line) { sink->push("oru: " + line); };

    // The hub, the feed, the API and the bridge share this io_context, which one thread runs, so a
    // handler that blocks holds up the others.
    boost::asio::io_context io;
    auto hub = UnitHub::create(io);
    auto feed = LiveFeed::create(io, hub, 1024);
    feed->start();
    auto api = std::make_shared<RemoteApi>(io, hub, feed, apiSettings);
    api->restoreActiveSnapshot();
    auto bridge = std::make_shared<MqttBridge>(io, hub, feed, api, settings, log);
    bridge->start();

    // Stops in order on the io_context it ends: the bridge leaves the broker, then the model stops.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    boost::asio::steady_timer rescanTimer(io);
    // The handlers capture locals of runMqtt by reference; this works because they run inside
    // io.run(), while those locals exist. The pending wait also counts as work, so io.run() does
    // not return before a signal has come.
    signals.async_wait(
        [&](const boost::system::error_code& error, int)
        {
            if (error)
                return;
            rescanTimer.cancel();
            hub->stopScan();
            // Each stop takes the next step as its completion callback. io.stop() has to be
            // innermost: called earlier, it would end run() with the other stops unfinished.
            bridge->stop([&] { feed->stop([&] { hub->stop([&] { io.stop(); }); }); });
        });

    const std::string where = settings.client.broker.text() + ", site '" + settings.site + "'";
    bool announced = false;
    // A named std::function, so that the timer's handler can start the scan again; it is captured
    // by reference and has to outlive io.run().
    std::function<void()> scan;
    scan = [&]
    {
        hub->scan(apiSettings.scanAddresses, apiSettings.scanOptions, io.get_executor(),
                  [&](const ScanSummary& summary)
                  {
                      if (summary.probes == 0)
                          return; // stopped before it began
                      // Said once, after the first scan, so that the line can give the number of
                      // units: "1 unit", but "0 units" and "3 units". Rescans add no line.
                      if (!announced)
                      {
                          announced = true;
                          log("MQTT to " + where + ", " + std::to_string(summary.units) + " unit" +
                              (summary.units == 1 ? "" : "s") + "; Ctrl-C ends");
                      }
                      if (options.rescanSeconds > 0)
                      {
                          // Counted from the end of the scan: with 60, a scan that takes 5 s is
                          // followed by the next one 65 s after it began.
                          rescanTimer.expires_after(std::chrono::seconds(options.rescanSeconds));
                          rescanTimer.async_wait(
                              [&](const boost::system::error_code& error)
                              {
                                  // A cancelled wait arrives here with an error, so the signal
                                  // handler's cancel() ends the chain of scans.
                                  if (!error)
                                      scan();
                              });
                      }
                  });
    };
    scan();
    try
    {
        io.run();
    }
    catch (...)
    {
        // The same three steps as after a normal run; the exception then goes on to runOru, which
        // picks the exit code.
        api->stop();
        bridge->join();
        hub->stopLinks();
        throw;
    }
    api->stop();
    bridge->join();
    hub->stopLinks();
}
} // namespace

void addMqttCommand(CLI::App& app, CliContext& context)
{
    auto options = std::make_shared<MqttOptions>();
    auto* command =
        app.add_subcommand("mqtt", "publish the units' state to an MQTT broker and take commands from it");
    command->footer(topicsHelp);
    command->add_option("TARGET", options->targets, "addresses to scan for units")->type_name("TARGET");
    // With true the parser itself refuses a command line without --broker.
    MqttSetup::addOptions(command, options->mqtt, "--broker", "--", true);
    command
        ->add_option(
            "--show", options->show,
            "the show file, for snapshots and groups (default: $ORU_SHOW, else the user's show.json)")
        ->type_name("FILE");
    OscSetup::addScanOptions(command, options->rescanSeconds, options->scanTimeoutMs, "at start");
    command->callback([options, &context] { runMqtt(*options, context); });
}

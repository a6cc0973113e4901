// oru osc [TARGET...]: lets show-control software drive the units over OSC, with feedback.
#include "cli/CliError.h"
#include "cli/Commands.h"
#include "cli/ScanRunner.h"
#include "cli/Targets.h"
#include "cli/osc/OscBridge.h"
#include "cli/osc/OscBridgeLog.h"
#include "cli/osc/OscSetup.h"
#include "log/NonBlockingLineSink.h"
#include "show/ShowStore.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>
#include <set>

#include <unistd.h>

namespace
{
using boost::asio::ip::udp;

// Filled by the command-line parser and only read by runOsc. The bridge settings are built from
// these values once, before anything starts.
struct OscOptions
{
    OscSetup::Options osc;
    std::string show;
    int rescanSeconds = 0;
    // Milliseconds. runOsc copies this over the bridge's own scanTimeout every time, so this
    // default of 1000 is the one that takes effect.
    int scanTimeoutMs = 1000;
    std::vector<std::string> targets;
};

// Adjacent literals join into one string, so each help line has to carry its own \n; the group
// feedback line is split across two literals.
const char* const addressSpaceHelp =
    "OSC addresses (every segment may be an OSC pattern: * ? [..] {a,b}):\n"
    "  /oru/<unit>/mute/<channel>  1|0   mute or unmute one channel (int, float or T/F)\n"
    "  /oru/<unit>/mute/all        1|0   every channel of the unit\n"
    "  /oru/<unit>/attenuation     dB    0 to -127.5, to the nearer 0.5 dB step\n"
    "  /oru/<unit>/identify              the unit makes itself known\n"
    "  /oru/<unit>/refresh               ask the unit for its state\n"
    "  /oru/scan                         scan the targets again\n"
    "  /oru/units                        answer the sender: name, IP, MAC, channels, connected\n"
    "With --show FILE, the show's snapshots and groups too:\n"
    "  /oru/snapshot/recall        s NAME  recall the snapshot NAME\n"
    "  /oru/group/<name>/mute      1|0     every channel of the group\n"
    "  /oru/group/<name>/attenuation dB    every unit of the group, to the nearer 0.5 dB step\n"
    "  feedback /oru/snapshot/active s, /oru/snapshot/modified i 0|1, /oru/group/<name>/mute i 0|1|2 (2: "
    "mixed)\n"
    "<unit> is the unit's name (characters OSC addresses cannot carry become _), its IP address,\n"
    "or its MAC address without separators; /oru/*/mute/all 1 mutes every unit.\n"
    "With --feedback, every connection change and state report of a unit is sent to each target as\n"
    "/oru/<unit>/connected, /oru/<unit>/mute/<channel> and /oru/<unit>/attenuation: the whole state\n"
    "when a unit connects or is refreshed, after that only the values that changed.\n"
    "TARGET is an IPv4 address, a CIDR block (/16 to /32) or an interface name, as for 'oru scan'.\n"
    "OSC from senders other than loopback, the feedback targets' hosts and --allow blocks is dropped.\n"
    "Runs until Ctrl-C or SIGTERM (exit 0). Bad OSC input is dropped and logged (also to oru-osc.log).";

// Blocks the calling thread until a signal ends the io_context. Startup failures leave as
// CliError: ExitFailure when the socket cannot be opened, ExitUsage when the show file cannot be
// read.
void runOsc(const OscOptions& options, const CliContext& context)
{
    OscBridgeSettings settings = OscSetup::bridgeSettings(options.osc, "--bind");
    const auto bindAddress = boost::asio::ip::make_address_v4(options.osc.bind);
    // 0 leaves the periodic rescan off, so after the first scan only /oru/scan starts another.
    settings.rescanInterval = std::chrono::seconds(options.rescanSeconds);
    settings.scanTimeout = std::chrono::milliseconds(options.scanTimeoutMs);
    settings.scanAddresses = OscSetup::scanAddresses(options.targets, options.show, context);
    settings.showFile = options.show;
    settings.scanConcurrency = probeConcurrency();

    // The bridge's own log, never the app's; lines go out through a writer of their own so a stalled
    // terminal or pipe never holds up the io thread.
    auto sink = std::make_shared<NonBlockingLineSink>(STDERR_FILENO, NonBlockingLineSink::defaultCapacity,
                                                      &oscBridgeLog());

    // Declared before the hub and the bridge so that it is destroyed after them: the bridge's
    // socket, timer and strand refer to it until they are gone.
    boost::asio::io_context io;
    auto hub = UnitHub::create(io);
    // Must be owned by a shared_ptr, since OscBridge derives from enable_shared_from_this. The log
    // callback holds its own reference to the sink.
    auto bridge = std::make_shared<OscBridge>(
        io, hub, settings, [sink](const std::string& line) { sink->push("oru: " + line); });
    // The order of the handlers matters: boost's system_error derives from std::runtime_error, so
    // with the two swapped a port already in use would be reported as a usage error.
    try
    {
        bridge->start();
    }
    catch (const boost::system::system_error& error)
    {
        // Nothing runs the io_context yet, so the chain of callbacks used on a signal could not
        // complete here; the links are stopped directly.
        hub->stopLinks();
        throw CliError(ExitFailure, "cannot listen for OSC on " + options.osc.bind + ":" +
                                        std::to_string(options.osc.port) + ": " + error.code().message());
    }
    catch (const std::runtime_error& error) // the show file could not be read
    {
        hub->stopLinks();
        throw CliError(ExitUsage, error.what());
    }
    // Read back from the bridge after start, because with port 0 the system picks the port and the
    // option would not tell which.
    const auto listening = bridge->localEndpoint();
    if (!bindAddress.is_loopback())
        context.note("listening on " + listening.address().to_string() +
                     ", not loopback: whoever reaches it "
                     "can control the units");

    // On the io_context it stops, so its handler never outlives what it uses. The bridge closes its
    // socket first, then the model stops, then the io_context ends, whatever is still pending.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // One wait serves one signal, so a second Ctrl-C during the shutdown does not start it again.
    signals.async_wait(
        [&](const boost::system::error_code& error, int)
        {
            if (error)
                return;
            hub->stopScan();
            // Each step starts from the completion of the one before. io.stop() comes innermost
            // because handlers still queued when it is called are not run.
            bridge->stop([&] { hub->stop([&] { io.stop(); }); });
        });
    // The first scan runs on the same io_context, so Ctrl-C ends it at once.
    const std::string where = listening.address().to_string() + ":" + std::to_string(listening.port());
    // Only queued here; the work starts with io.run() below. The callback captures by value what
    // it prints.
    bridge->scan(
        [sink, where, rescan = options.rescanSeconds > 0](const ScanSummary& summary)
        {
            if (summary.probes == 0)
                return; // stopped before it began
            // Does not return: with no units the warning is followed by the status line, which
            // then reads "0 units".
            if (summary.units == 0)
                sink->push(std::string("oru: warning: no unit found yet; /oru/scan") +
                           (rescan ? " and --rescan find" : " finds") + " units later");
            sink->push("oru: OSC on " + where + ", " + std::to_string(summary.units) + " unit" +
                       (summary.units == 1 ? "" : "s") + "; Ctrl-C ends");
        });
    // An exception thrown by a handler comes out of run() on this thread; the links are stopped
    // before it travels on.
    try
    {
        io.run();
    }
    catch (...)
    {
        hub->stopLinks();
        throw;
    }
    hub->stopLinks();
}
} // namespace

void addOscCommand(CLI::App& app, CliContext& context)
{
    // Shared because parsing happens after this function has returned: the options are written
    // into this object then, and the callback's copy keeps it alive. The context is held by
    // reference, so it must outlive the parse.
    auto options = std::make_shared<OscOptions>();
    auto* command = app.add_subcommand("osc", "control the units from show-control software over OSC");
    command->footer(addressSpaceHelp);
    command->add_option("TARGET", options->targets, "addresses to scan for units")->type_name("TARGET");
    // runOsc passes the same "--bind" name to bridgeSettings; keep the two alike.
    OscSetup::addOptions(command, options->osc, "--port", "--bind");
    command->add_option("--show", options->show, "a show file: its snapshots and groups answer over OSC")
        ->type_name("FILE");
    OscSetup::addScanOptions(command, options->rescanSeconds, options->scanTimeoutMs, "on /oru/scan");
    command->callback([options, &context] { runOsc(*options, context); });
}

// oru osc [TARGET...]: lets show-control software drive the units over OSC, with feedback.
#include "cli/CliError.h"
#include "cli/Commands.h"
#include "cli/ScanRunner.h"
#include "cli/Targets.h"
#include "cli/osc/OscBridge.h"
#include "comms/OpenFileLimit.h"
#include "log/AppLogger.h"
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

struct OscOptions
{
    int port = OscBridgeSettings::defaultPort;
    std::string bind = OscBridgeSettings::defaultBindAddress;
    std::vector<std::string> feedback;
    std::vector<std::string> allow;
    std::string show;
    int rescanSeconds = 0;
    int scanTimeoutMs = 1000;
    std::vector<std::string> targets;
};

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

udp::endpoint feedbackTarget(const std::string& text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        throw CliError(ExitUsage, "--feedback " + text + ": expected HOST:PORT");
    const std::string host = text.substr(0, colon);
    int port = 0;
    try
    {
        std::size_t used = 0;
        port = std::stoi(text.substr(colon + 1), &used);
        if (used != text.size() - colon - 1)
            port = 0;
    }
    catch (const std::exception&)
    {
        port = 0;
    }
    if (port < 1 || port > 65535)
        throw CliError(ExitUsage, "--feedback " + text + ": the port must be 1 to 65535");
    boost::asio::io_context io;
    udp::resolver resolver(io);
    boost::system::error_code error;
    const auto results = resolver.resolve(udp::v4(), host, std::to_string(port), error);
    if (error || results.empty())
        throw CliError(ExitUsage, "--feedback " + text + ": cannot resolve " + host);
    return results.begin()->endpoint();
}

void runOsc(const OscOptions& options, const CliContext& context)
{
    OscBridgeSettings settings;
    settings.port = static_cast<uint16_t>(options.port);
    settings.bindAddress = options.bind;
    settings.rescanInterval = std::chrono::seconds(options.rescanSeconds);
    settings.scanTimeout = std::chrono::milliseconds(options.scanTimeoutMs);
    boost::system::error_code badAddress;
    const auto bindAddress = boost::asio::ip::make_address_v4(options.bind, badAddress);
    if (badAddress)
        throw CliError(ExitUsage, "--bind " + options.bind + ": not an IPv4 address");
    for (const auto& text : options.feedback)
    {
        const auto target = feedbackTarget(text);
        // Feedback leaves from the OSC socket, which reaches no other host when it is bound to loopback.
        if (bindAddress.is_loopback() && !target.address().is_loopback())
            throw CliError(ExitUsage, "--feedback " + text + " is not reachable from --bind " + options.bind +
                                          "; bind an address that reaches it");
        settings.feedbackTargets.push_back(target);
    }
    for (const auto& text : options.allow)
    {
        const auto block = AddressBlock::parse(text);
        if (!block)
            throw CliError(ExitUsage,
                           "--allow " + text + ": expected an IPv4 address or block such as 192.168.1.0/24");
        settings.allowedSenders.push_back(*block);
    }
    settings.scanAddresses = options.targets.empty() ? Targets::defaults(context.interfaces)
                                                     : Targets::expand(options.targets, context.interfaces);
    settings.showFile = options.show;
    if (!options.show.empty())
    {
        // The show's units are looked for where it last saw them too.
        const auto loaded = ShowStore(options.show).load();
        if (!loaded)
            throw CliError(ExitUsage, loaded.error());
        std::set<uint32_t> known;
        for (const auto& address : settings.scanAddresses)
            known.insert(address.to_uint());
        for (const auto& [mac, unit] : loaded.value().units)
        {
            boost::system::error_code bad;
            const auto address = boost::asio::ip::make_address_v4(unit.address, bad);
            if (!bad && known.insert(address.to_uint()).second)
                settings.scanAddresses.push_back(address);
        }
    }
    if (settings.scanAddresses.empty())
        throw CliError(ExitNotFound,
                       "this machine has no IPv4 address outside loopback to scan; give a TARGET");
    raiseOpenFileLimit(descriptorsForLinks(MaxControlLinks));
    settings.scanConcurrency = probeConcurrency();

    // The bridge's own log, never the app's; lines go out through a writer of their own so a stalled
    // terminal or pipe never holds up the io thread.
    auto sink = std::make_shared<NonBlockingLineSink>(STDERR_FILENO, NonBlockingLineSink::defaultCapacity,
                                                      &AppLogger::oscBridgeInstance());

    boost::asio::io_context io;
    auto hub = UnitHub::create(io);
    auto bridge = std::make_shared<OscBridge>(
        io, hub, settings, [sink](const std::string& line) { sink->push("oru: " + line); });
    try
    {
        bridge->start();
    }
    catch (const boost::system::system_error& error)
    {
        hub->stopLinks();
        throw CliError(ExitFailure, "cannot listen for OSC on " + options.bind + ":" +
                                        std::to_string(options.port) + ": " + error.code().message());
    }
    catch (const std::runtime_error& error) // the show file could not be read
    {
        hub->stopLinks();
        throw CliError(ExitUsage, error.what());
    }
    const auto listening = bridge->localEndpoint();
    if (!bindAddress.is_loopback())
        context.note("listening on " + listening.address().to_string() +
                     ", not loopback: whoever reaches it "
                     "can control the units");

    // On the io_context it stops, so its handler never outlives what it uses. The bridge closes its
    // socket first, then the model stops, then the io_context ends, whatever is still pending.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait(
        [&](const boost::system::error_code& error, int)
        {
            if (error)
                return;
            hub->stopScan();
            bridge->stop([&] { hub->stop([&] { io.stop(); }); });
        });
    // The first scan runs on the same io_context, so Ctrl-C ends it at once.
    const std::string where = listening.address().to_string() + ":" + std::to_string(listening.port());
    bridge->scan(
        [sink, where, rescan = options.rescanSeconds > 0](const ScanSummary& summary)
        {
            if (summary.probes == 0)
                return; // stopped before it began
            if (summary.units == 0)
                sink->push(std::string("oru: warning: no unit found yet; /oru/scan") +
                           (rescan ? " and --rescan find" : " finds") + " units later");
            sink->push("oru: OSC on " + where + ", " + std::to_string(summary.units) + " unit" +
                       (summary.units == 1 ? "" : "s") + "; Ctrl-C ends");
        });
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
    auto options = std::make_shared<OscOptions>();
    auto* command = app.add_subcommand("osc", "control the units from show-control software over OSC");
    command->footer(addressSpaceHelp);
    command->add_option("TARGET", options->targets, "addresses to scan for units")->type_name("TARGET");
    command->add_option("--port", options->port, "UDP port to listen on")
        ->type_name("PORT")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    command
        ->add_option("--bind", options->bind,
                     "IPv4 address to listen on (not loopback: anyone reaching it "
                     "controls the units)")
        ->type_name("ADDRESS")
        ->capture_default_str();
    command
        ->add_option("--feedback", options->feedback,
                     "send the units' state to this OSC receiver (repeatable)")
        ->type_name("HOST:PORT")
        // One value per --feedback, so the targets that follow are never taken for receivers.
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command
        ->add_option("--allow", options->allow,
                     "also take OSC from senders in this IPv4 block (repeatable; loopback and the "
                     "feedback targets' hosts always may)")
        ->type_name("CIDR")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command->add_option("--show", options->show, "a show file: its snapshots and groups answer over OSC")
        ->type_name("FILE");
    command
        ->add_option("--rescan", options->rescanSeconds,
                     "scan the targets again this often (0: only on /oru/scan)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0, 86400))
        ->capture_default_str();
    command->add_option("--scan-timeout", options->scanTimeoutMs, "time-out of each probe")
        ->type_name("MS")
        ->check(CLI::Range(1, 600000))
        ->capture_default_str();
    command->callback([options, &context] { runOsc(*options, context); });
}

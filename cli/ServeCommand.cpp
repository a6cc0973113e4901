// oru serve: the web remote and live API for every unit, for several operators at once.
#include "ProjectVersion.h"
#include "cli/CliError.h"
#include "cli/Commands.h"
#include "cli/MqttSetup.h"
#include "cli/ScanRunner.h"
#include "cli/osc/OscBridge.h"
#include "cli/osc/OscBridgeLog.h"
#include "cli/osc/OscSetup.h"
#include "log/NonBlockingLineSink.h"
#include "server/HttpServer.h"
#include "server/Metrics.h"
#include "server/TlsSettings.h"
#include "show/ShowStore.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include <iostream>
#include <memory>

#include <unistd.h>

namespace
{
// Filled by CLI11 during the parse; an option left out keeps the value set here. runServe reads an
// empty string as "not given", for instance for the show file, the auth file and the MQTT broker.
struct ServeOptions
{
    std::string listen = "127.0.0.1:8080";
    std::string show;
    int oscPort = 0; // 0: no OSC
    OscSetup::Options osc;
    MqttSetup::Options mqtt;
    std::string authFile;
    bool generateAuth = false;
    std::string metricsTokenFile;
    std::string tlsCert;
    std::string tlsKey;
    int maxConnections = 256;
    int rescanSeconds = 0;
    int scanTimeoutMs = 1000;
    std::vector<std::string> targets;
};

const char* const serveHelp =
    "Serves the web remote at / and the API at /api (see the README and 'man oru' for the\n"
    "reference): every unit at once, the show's groups and snapshots, live over a WebSocket.\n"
    "On loopback (the default) no login is needed. Any other --listen address needs passphrases:\n"
    "--auth-file FILE (lines 'operator: HASH' or 'viewer: HASH', made by 'oru passwd FILE ROLE',\n"
    "mode 600; a line with a passphrase in clear text still works, with a warning) or\n"
    "--generate-auth (prints a new operator and viewer passphrase once). Operators change units,\n"
    "viewers only see them. Use --tls-cert and --tls-key on any network you do not control, so\n"
    "passphrases and session cookies never cross it in the clear.\n"
    "GET /metrics gives Prometheus the units', the server's and the process's figures: open on\n"
    "loopback, else for viewers, operators and the token of --metrics-token-file.\n"
    "With --osc PORT the OSC bridge runs on the same units (see 'oru osc --help'), and with\n"
    "--mqtt URL the MQTT bridge (see 'oru mqtt --help'; its options here start with --mqtt-).\n"
    "Runs until Ctrl-C or SIGTERM (exit 0).";

struct ListenAddress
{
    boost::asio::ip::address_v4 address;
    uint16_t port = 0;
};

ListenAddress parseListen(const std::string& text)
{
    const auto colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
    ListenAddress listen;
    boost::system::error_code bad;
    listen.address = boost::asio::ip::make_address_v4(host.empty() ? "127.0.0.1" : host, bad);
    if (bad)
        throw CliError(ExitUsage, "--listen " + text + ": expected ADDRESS:PORT with an IPv4 address");
    int port = HttpServerSettings::defaultPort;
    if (colon != std::string::npos)
    {
        try
        {
            std::size_t used = 0;
            port = std::stoi(text.substr(colon + 1), &used);
            // stoi stops at the first character that is not part of the number, so the count it
            // used is compared with the length after the colon: of "80x" it uses 2 of 3
            // characters, and the port becomes -1. An empty text or a number too large for int
            // throws and becomes -1 as well, so the range check below reports them all.
            if (used != text.size() - colon - 1)
                port = -1;
        }
        catch (const std::exception&)
        {
            port = -1;
        }
    }
    if (port < 0 || port > 65535)
        throw CliError(ExitUsage, "--listen " + text + ": the port must be 0 to 65535");
    listen.port = static_cast<uint16_t>(port);
    return listen;
}

std::shared_ptr<boost::asio::ssl::context> tlsContext(const ServeOptions& options)
{
    // The two sides differ when exactly one of the options was given.
    if (options.tlsCert.empty() != options.tlsKey.empty())
        throw CliError(ExitUsage, "--tls-cert and --tls-key go together");
    // A null context stands for plain HTTP: runServe tests it for its warning and for the scheme
    // of the URL.
    if (options.tlsCert.empty())
        return nullptr;
    auto tls = TlsSettings::serverContext();
    try
    {
        // The two files are loaded in separate try blocks so that the message names the option at
        // fault.
        tls->use_certificate_chain_file(options.tlsCert);
    }
    catch (const boost::system::system_error& error)
    {
        throw CliError(ExitUsage, "--tls-cert " + options.tlsCert + ": " + error.code().message());
    }
    try
    {
        // Loaded after the certificate, because OpenSSL then compares the two: a key that belongs
        // to another certificate fails here and is reported under --tls-key.
        tls->use_private_key_file(options.tlsKey, boost::asio::ssl::context::pem);
    }
    catch (const boost::system::system_error& error)
    {
        throw CliError(ExitUsage, "--tls-key " + options.tlsKey + ": " + error.code().message());
    }
    return tls;
}

// Picks the source of the credentials: the auth file, newly generated passphrases, or none at all.
// Having none is accepted on a loopback address alone; on any other the command ends with a usage
// error. Both options work on loopback too.
std::shared_ptr<AccessControl> accessControl(const ServeOptions& options, bool loopback,
                                             const CliContext& context)
{
    if (!options.authFile.empty() && options.generateAuth)
        throw CliError(ExitUsage, "give either --auth-file or --generate-auth");
    if (!options.authFile.empty())
    {
        const auto credentials = AccessControl::readFile(options.authFile);
        if (!credentials)
            throw CliError(ExitUsage, credentials.error());
        // A clear-text line draws a warning with its line number and the command that converts it,
        // but its credential is still used.
        for (const auto& credential : credentials.value())
            if (!credential.hashed())
                context.note("warning: " + options.authFile + ":" + std::to_string(credential.line) +
                             " holds a passphrase in clear text; store it as a hash with: oru passwd " +
                             options.authFile + " " + roleName(credential.role));
        return std::make_shared<AccessControl>(credentials.value());
    }
    if (options.generateAuth)
    {
        const auto passphrases = AccessControl::generate();
        // Printed once, here; the server keeps only their digests.
        for (const auto& passphrase : passphrases)
            context.out << roleName(passphrase.role) << " passphrase: " << passphrase.text << "\n";
        // The command now runs until a signal comes, so passphrases left in the buffer would stay
        // unseen when the output is a pipe or a file.
        context.out.flush();
        return std::make_shared<AccessControl>(passphrases);
    }
    if (!loopback)
        throw CliError(ExitUsage, "--listen " + options.listen +
                                      " is not loopback: whoever reaches it could control the units; give "
                                      "--auth-file FILE or --generate-auth");
    return std::make_shared<AccessControl>();
}

// Works in three stages: check the options and files, build and start the parts on one io_context,
// then run that io_context until the signal handler has stopped the parts. Many lambdas below hold
// locals of this function by reference; that works because the io_context is run from here, while
// those locals exist.
void runServe(const ServeOptions& options, const CliContext& context)
{
    const ListenAddress listen = parseListen(options.listen);
    const bool loopback = listen.address.is_loopback();
    auto access = accessControl(options, loopback, context);
    auto tls = tlsContext(options);
    if (!loopback && !tls)
        context.note("warning: without --tls-cert and --tls-key, passphrases and session cookies cross the "
                     "network in the clear");

    // The loaded show is not kept. Loading it here ends the command before anything is started
    // when the file cannot be read; the parts below are given its path.
    const std::string showFile = options.show.empty() ? ShowStore::defaultPath().string() : options.show;
    if (const auto loaded = ShowStore(showFile).load(); !loaded)
        throw CliError(ExitUsage, loaded.error());

    std::optional<OscBridgeSettings> oscSettings;
    if (options.oscPort != 0)
    {
        oscSettings = OscSetup::bridgeSettings(options.osc, "--osc-bind");
        oscSettings->port = static_cast<uint16_t>(options.oscPort);
        oscSettings->showFile = showFile;
    }
    std::optional<MqttBridgeSettings> mqttSettings;
    // Without this check, --mqtt-site without --mqtt would have no effect and nobody would be
    // told.
    if (options.mqtt.broker.empty() && MqttSetup::anyGiven(options.mqtt))
        throw CliError(ExitUsage, "the --mqtt- options need --mqtt URL");
    if (!options.mqtt.broker.empty())
    {
        // Worked out long before the bridge is made, so a bad value ends the command while no port
        // is open yet.
        mqttSettings = MqttSetup::bridgeSettings(options.mqtt, "--mqtt", "--mqtt-");
        mqttSettings->showFile = showFile;
    }
    std::shared_ptr<const MetricsToken> metricsToken;
    if (!options.metricsTokenFile.empty())
    {
        const auto token = MetricsToken::readFile(options.metricsTokenFile);
        if (!token)
            throw CliError(ExitUsage, "--metrics-token-file: " + token.error());
        metricsToken = token.value();
    }
    RemoteApiSettings apiSettings;
    apiSettings.showFile = showFile;
    apiSettings.scanAddresses = OscSetup::scanAddresses(options.targets, showFile, context);
    apiSettings.scanOptions.timeout = std::chrono::milliseconds(options.scanTimeoutMs);
    apiSettings.scanOptions.maxInFlight = probeConcurrency();
    // Filled in only now, since the addresses are worked out after the other OSC settings. The
    // bridge gets the same addresses, timeout and number of probes at once as the API.
    if (oscSettings)
    {
        oscSettings->scanAddresses = apiSettings.scanAddresses;
        oscSettings->scanTimeout = apiSettings.scanOptions.timeout;
        oscSettings->scanConcurrency = apiSettings.scanOptions.maxInFlight;
    }

    // Log lines go out through a writer of their own, so a stalled terminal never holds up the io thread.
    auto sink = std::make_shared<NonBlockingLineSink>(STDERR_FILENO, NonBlockingLineSink::defaultCapacity,
                                                      oscSettings ? &oscBridgeLog() : nullptr);
    // Holds the sink by shared pointer, so the copies of `log` handed to the server and the
    // bridges keep it alive.
    auto log = [sink](const std::string& line) { sink->push("oru: " + line); };

    // Locals are destroyed in reverse order, so declaring the io_context ahead of the hub, the
    // feed, the server and the bridges makes it outlive these pointers to them.
    boost::asio::io_context io;
    auto hub = UnitHub::create(io);
    auto feed = LiveFeed::create(io, hub, 1024);
    feed->start();
    auto figures = std::make_shared<ServerFigures>();
    auto metrics = std::make_shared<Metrics>(io, hub, feed, figures);
    metrics->start();
    // The metrics page holds strands of the io_context, so only what ends before it may own it (apiSettings
    // outlives it).
    RemoteApiSettings apiWithMetrics = apiSettings;
    apiWithMetrics.metrics =
        [metrics](boost::asio::any_io_executor executor, std::function<void(std::string)> done)
    { metrics->render(std::move(executor), std::move(done)); };
    auto api = std::make_shared<RemoteApi>(io, hub, feed, std::move(apiWithMetrics));
    api->restoreActiveSnapshot();

    // Filled in before the server is made from it and started, so the first request already finds
    // the access rules, the feed and the API in place.
    auto serverContext = std::make_shared<ServerContext>();
    serverContext->settings.listenAddress = listen.address.to_string();
    serverContext->settings.port = listen.port;
    serverContext->settings.maxConnections = static_cast<std::size_t>(options.maxConnections);
    serverContext->settings.tls = tls;
    serverContext->settings.version = ProjectVersion::text;
    serverContext->access = access;
    serverContext->feed = feed;
    serverContext->api = api;
    serverContext->log = log;
    serverContext->figures = figures;
    serverContext->metricsToken = metricsToken;
    auto server = std::make_shared<HttpServer>(io, serverContext);
    std::shared_ptr<OscBridge> bridge;
    std::shared_ptr<MqttBridge> mqtt;
    try
    {
        // Started before the io_context runs, so a port that is taken ends the command with an
        // error instead of showing up while it serves.
        server->start();
        if (oscSettings)
        {
            bridge = std::make_shared<OscBridge>(io, hub, *oscSettings, log);
            bridge->start();
        }
    }
    catch (const boost::system::system_error& error)
    {
        // The ordered stop further down works through callbacks on a running io_context. Nothing
        // runs it yet, so the links are ended directly before the throw.
        hub->stopLinks();
        throw CliError(ExitFailure,
                       std::string("cannot listen on ") +
                           (bridge ? "OSC port " + std::to_string(options.oscPort) : options.listen) + ": " +
                           error.code().message());
    }
    catch (const std::runtime_error& error) // the show file could not be read
    {
        // boost's system_error is itself a std::runtime_error, so its handler has to stand first;
        // otherwise a port in use would end in ExitUsage instead of ExitFailure.
        hub->stopLinks();
        throw CliError(ExitUsage, error.what());
    }
    if (mqttSettings)
    {
        mqtt = std::make_shared<MqttBridge>(io, hub, feed, api, *mqttSettings, log);
        mqtt->start();
        // The metrics hold the bridge by weak pointer: this source does not keep it alive, and
        // once the bridge is gone it adds nothing to the page.
        metrics->addSource(
            [weak = std::weak_ptr<MqttBridge>(mqtt)](MetricsText& text)
            {
                if (auto mqttBridge = weak.lock())
                    mqttBridge->writeMetrics(text);
            });
    }
    // Asked from the server instead of taken from the options, because with port 0 the system
    // chooses the port.
    const auto endpoint = server->localEndpoint();
    const std::string url = std::string(tls ? "https" : "http") + "://" + endpoint.address().to_string() +
                            ":" + std::to_string(endpoint.port()) + "/";

    // Stops in order on the io_context it ends: the listeners, then the model, then the io_context.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    boost::asio::steady_timer rescanTimer(io);
    signals.async_wait(
        [&](const boost::system::error_code& error, int)
        {
            // An error means that the wait ended without a signal, so the service is not stopped
            // for it.
            if (error)
                return;
            rescanTimer.cancel();
            hub->stopScan();
            // Each stop gets the next one as its callback: server, MQTT bridge, OSC bridge,
            // metrics and feed, hub, and last io.stop(). A bridge that was not asked for is
            // stepped over. Calling them one after another without waiting would let io.stop() cut
            // off work still under way.
            server->stop(
                [&]
                {
                    auto finish = [&]
                    {
                        metrics->stop();
                        feed->stop([&] { hub->stop([&] { io.stop(); }); });
                    };
                    // Takes `finish` by value, since `finish` is a local of the enclosing callback
                    // and may be needed after that callback has returned. The other names belong
                    // to runServe and may be held by reference.
                    auto stopOsc = [&, finish]
                    {
                        if (bridge)
                            bridge->stop(finish);
                        else
                            finish();
                    };
                    if (mqtt)
                        mqtt->stop(stopOsc);
                    else
                        stopOsc();
                });
        });

    // Scans at start and, with --rescan, again that long after each scan has ended.
    std::function<void()> scan;
    // Declared first and assigned afterwards, because the lambda calls itself by this name from
    // the timer. It holds the variable by reference, so `scan` must exist as long as the timer can
    // fire.
    scan = [&]
    {
        hub->scan(apiSettings.scanAddresses, apiSettings.scanOptions, io.get_executor(),
                  [&](const ScanSummary& summary)
                  {
                      if (summary.probes == 0)
                          return;
                      if (options.rescanSeconds > 0)
                      {
                          // Counted from the end of a scan: with 60 seconds here and a scan that
                          // takes 5, scans start about 65 seconds apart.
                          rescanTimer.expires_after(std::chrono::seconds(options.rescanSeconds));
                          rescanTimer.async_wait(
                              [&](const boost::system::error_code& error)
                              {
                                  // Cancelling the timer in the signal handler ends the wait with
                                  // an error, and no further scan follows from it.
                                  if (!error)
                                      scan();
                              });
                      }
                  });
    };
    log("serving " + url + (access->required() ? " (login required)" : "") +
        (bridge ? ", OSC on port " + std::to_string(bridge->localEndpoint().port()) : "") +
        (mqtt ? ", MQTT to " + mqttSettings->client.broker.text() + " as site '" + mqttSettings->site + "'"
              : "") +
        "; Ctrl-C ends");
    scan();
    // A fault in one handler must not end the service for everyone: it is logged and the io_context
    // goes on with the next handler.
    for (;;)
    {
        try
        {
            // Returns normally once io.stop() was called, and the loop ends. After an exception
            // from a handler, asio allows run() to be called again without a restart(), and the
            // handlers still queued are kept.
            io.run();
            break;
        }
        catch (const std::exception& failure)
        {
            log(std::string("internal error, serving on: ") + failure.what());
        }
    }
    // From here on this thread runs no more handlers of the io_context; what is left is ended by
    // direct calls, with the links of the hub last.
    api->stop();
    if (mqtt)
        mqtt->join();
    hub->stopLinks();
}
} // namespace

void addServeCommand(CLI::App& app, CliContext& context)
{
    // The callback shares ownership because it runs after this function has returned. runServe
    // works on a reference to these options, and its scan handler reads rescanSeconds while
    // serving, so they have to last as long as the command.
    auto options = std::make_shared<ServeOptions>();
    auto* command = app.add_subcommand("serve", "serve the web remote and live API for every unit");
    command->footer(serveHelp);
    command->add_option("TARGET", options->targets, "addresses to scan for units")->type_name("TARGET");
    command->add_option("--listen", options->listen, "address and port to serve on")
        ->type_name("ADDRESS:PORT")
        ->capture_default_str();
    command
        ->add_option("--show", options->show, "the show file (default: $ORU_SHOW, else the user's show.json)")
        ->type_name("FILE");
    command->add_option("--auth-file", options->authFile, "passphrases of operators and viewers (mode 600)")
        ->type_name("FILE");
    command->add_flag("--generate-auth", options->generateAuth,
                      "make an operator and a viewer passphrase and print them once");
    command
        ->add_option("--metrics-token-file", options->metricsTokenFile,
                     "a bearer token (first line, mode 600) that reads GET /metrics and nothing else")
        ->type_name("FILE");
    command->add_option("--tls-cert", options->tlsCert, "serve HTTPS with this PEM certificate (chain)")
        ->type_name("FILE");
    command->add_option("--tls-key", options->tlsKey, "the certificate's PEM private key")->type_name("FILE");
    // The lower bound also protects the cast to std::size_t in runServe, where -1 would become a
    // huge number of connections.
    command->add_option("--max-connections", options->maxConnections, "connections at once; more are refused")
        ->type_name("N")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    // 0 cannot be given, which leaves it free to mean "no OSC" in runServe, and the upper bound
    // fits the cast to uint16_t there.
    command->add_option("--osc", options->oscPort, "also run the OSC bridge on this UDP port")
        ->type_name("PORT")
        ->check(CLI::Range(1, 65535));
    OscSetup::addOptions(command, options->osc, "", "--osc-bind");
    // The broker is optional here, unlike in a command that exists for MQTT alone. runServe passes
    // the same two strings to bridgeSettings, so its errors name the options as they were typed;
    // change them in both places.
    MqttSetup::addOptions(command, options->mqtt, "--mqtt", "--mqtt-", false);
    OscSetup::addScanOptions(command, options->rescanSeconds, options->scanTimeoutMs, "when asked");
    command->callback([options, &context] { runServe(*options, context); });
}

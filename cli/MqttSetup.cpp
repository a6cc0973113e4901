/*
 * Turns the MQTT options of a command line into the settings the bridge runs with. addOptions
 * binds each option to a field of an Options that the caller owns and must keep until parsing is
 * done, under names built from a prefix, so that two commands can offer the same set. After
 * parsing, bridgeSettings checks the values one after another and stops at the first bad one with
 * a usage error. It needs the same names as addOptions got, or its messages would name options the
 * user cannot give.
 */
#include "cli/MqttSetup.h"

#include "cli/CliError.h"

#include <unistd.h>

#include <fstream>

namespace MqttSetup
{
namespace
{
std::string hostName()
{
    // gethostname need not end a cut-off name with a zero byte; the zeroed buffer and the one byte
    // held back make sure there is one.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// An empty path means that the option was not given, and passes. Only opening is tried, so the
// contents are not judged here.
void mustRead(const std::string& option, const std::string& file)
{
    if (!file.empty() && !std::ifstream(file))
        throw CliError(ExitUsage, option + " " + file + ": cannot read it");
}
} // namespace

void addOptions(CLI::App* command, Options& options, const std::string& brokerOption,
                const std::string& prefix, bool required)
{
    auto* broker = command
                       ->add_option(brokerOption, options.broker,
                                    "the MQTT broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
                       ->type_name("URL");
    if (required)
        broker->required();
    command
        ->add_option(prefix + "site", options.site,
                     "the site's name, the root of its topics oru/SITE/ (default: the host name)")
        ->type_name("NAME");
    command
        ->add_option(
            prefix + "credentials", options.credentials,
            "the broker's user name and password: lines 'username: NAME' and 'password: SECRET' (mode 600)")
        ->type_name("FILE");
    command
        ->add_option(prefix + "ca", options.ca,
                     "mqtts: the CA certificates (PEM) that sign the broker's (default: the system's)")
        ->type_name("FILE");
    command
        ->add_option(prefix + "cert", options.cert,
                     "mqtts: this client's certificate (PEM), if the broker asks for one")
        ->type_name("FILE");
    command->add_option(prefix + "key", options.key, "mqtts: the private key (PEM) of that certificate")
        ->type_name("FILE");
    command
        ->add_option(prefix + "discovery-prefix", options.discoveryPrefix,
                     "Home Assistant's discovery prefix; '' publishes no discovery")
        ->type_name("PREFIX")
        ->capture_default_str();
}

bool anyGiven(const Options& options)
{
    // The discovery prefix has a default, so it counts as given only when it differs from it; an
    // empty one, which turns discovery off, does count.
    return !options.site.empty() || !options.credentials.empty() || !options.ca.empty() ||
           !options.cert.empty() || !options.key.empty() ||
           options.discoveryPrefix != HomeAssistantDiscovery::defaultPrefix;
}

MqttBridgeSettings bridgeSettings(const Options& options, const std::string& brokerOption,
                                  const std::string& prefix)
{
    MqttBridgeSettings settings;
    const auto url = BrokerUrl::parse(options.broker);
    if (!url)
        throw CliError(ExitUsage, brokerOption + " " + url.error());
    settings.client.broker = url.value();

    settings.site = options.site.empty() ? hostName() : options.site;
    // A host name has to meet the same rules as a given site. For a bad one the message adds where
    // it came from and the way out, "the host name as the site: ...; give --site NAME"; for a bad
    // option it is just "--site: ...".
    if (const auto why = SiteTopics::whyNotSite(settings.site))
        throw CliError(ExitUsage, (options.site.empty() ? "the host name as the site: " : prefix + "site: ") +
                                      *why + (options.site.empty() ? "; give " + prefix + "site NAME" : ""));
    if (!options.discoveryPrefix.empty())
        if (const auto why = SiteTopics::whyNotPrefix(options.discoveryPrefix))
            throw CliError(ExitUsage, prefix + "discovery-prefix: " + *why);
    settings.discoveryPrefix = options.discoveryPrefix;

    if (!options.credentials.empty())
    {
        const auto credentials = MqttCredentials::readFile(options.credentials);
        if (!credentials)
            throw CliError(ExitUsage, prefix + "credentials: " + credentials.error());
        settings.client.credentials = credentials.value();
    }
    const bool anyTls = !options.ca.empty() || !options.cert.empty() || !options.key.empty();
    if (anyTls && !settings.client.broker.tls)
        throw CliError(ExitUsage,
                       prefix + "ca, " + prefix + "cert and " + prefix + "key are for an mqtts:// broker");
    // True when exactly one of the two is empty; both or neither may be given.
    if (options.cert.empty() != options.key.empty())
        throw CliError(ExitUsage, prefix + "cert and " + prefix + "key go together");
    // Tried now, so that a wrong path is reported with its option's name; the settings carry only
    // the paths.
    mustRead(prefix + "ca", options.ca);
    mustRead(prefix + "cert", options.cert);
    mustRead(prefix + "key", options.key);
    settings.client.caFile = options.ca;
    settings.client.certFile = options.cert;
    settings.client.keyFile = options.key;
    return settings;
}
} // namespace MqttSetup

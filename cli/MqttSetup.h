#pragma once

#include "mqtt/MqttBridge.h"

#include <CLI/CLI.hpp>

#include <string>

// The MQTT bridge's options, shared by `oru mqtt` (--broker, --site, ...) and `oru serve`
// (--mqtt, --mqtt-site, ...): the broker, the site, the credentials, TLS and discovery.
namespace MqttSetup
{
struct Options
{
    std::string broker;
    std::string site; // "": the host name
    std::string credentials;
    std::string ca;
    std::string cert;
    std::string key;
    std::string discoveryPrefix = HomeAssistantDiscovery::defaultPrefix;
};

// Adds the broker option under `brokerOption` and the others as `prefix` + "site", ... ("--" or
// "--mqtt-"); with `required`, the broker must be given.
void addOptions(CLI::App* command, Options& options, const std::string& brokerOption,
                const std::string& prefix, bool required);

// Whether any option but the broker was given (they mean nothing without it).
bool anyGiven(const Options& options);

// The bridge's settings, with the credentials read; throws CliError (usage) for a bad value, naming
// the option as the command line gave it.
MqttBridgeSettings bridgeSettings(const Options& options, const std::string& brokerOption,
                                  const std::string& prefix);
} // namespace MqttSetup

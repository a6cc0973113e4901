#pragma once

#include "cli/CliContext.h"
#include "cli/osc/OscBridge.h"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

// The OSC bridge's options, shared by `oru osc` and `oru serve --osc`: where it listens, whom it
// answers and whom it hears.
namespace OscSetup
{
struct Options
{
    int port = OscBridgeSettings::defaultPort;
    std::string bind = OscBridgeSettings::defaultBindAddress;
    std::vector<std::string> feedback;
    std::vector<std::string> allow;
};

// Adds --feedback and --allow, and the port and bind options under the names given (no port
// option when its name is empty).
void addOptions(CLI::App* command, Options& options, const std::string& portOption,
                const std::string& bindOption);

// Adds --rescan SECONDS and --scan-timeout MS; `whenAsked` says what else starts a scan.
void addScanOptions(CLI::App* command, int& rescanSeconds, int& scanTimeoutMs, const std::string& whenAsked);

// The bridge's listening and feedback settings; throws CliError (usage) for a bad value.
OscBridgeSettings bridgeSettings(const Options& options, const std::string& bindOption);

// What a front end scans: the targets (or the machine's own networks), and the addresses the show's
// units last answered from. Throws CliError when there is nothing to scan.
std::vector<boost::asio::ip::address_v4> scanAddresses(const std::vector<std::string>& targets,
                                                       const std::string& showFile,
                                                       const CliContext& context);
} // namespace OscSetup

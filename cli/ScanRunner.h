#pragma once

#include "cli/CliContext.h"
#include "cli/CommandRuntime.h"
#include "discovery/AsyncScanner.h"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Runs one asynchronous scan to its end on the calling thread, with a progress line on standard
// error when that is a terminal. Shared by `oru scan`, unit resolution and other commands.
struct ScanRequest
{
    std::vector<boost::asio::ip::address_v4> addresses;
    std::chrono::milliseconds timeout{1000};
    std::size_t passes = 1;
    std::chrono::milliseconds passPause{1000}; // the app's pause between passes
};

// Called on the calling thread for every unit as soon as its record arrives; return false to end
// the scan early (the probes still running are cancelled).
using FoundUnitHandler = std::function<bool(const FoundUnit&)>;

// What runScan does when the system refused probes (out of descriptors, buffers, memory) so that
// some addresses could not be probed: end the command with exit code 5 after the scan, or only
// report it in the summary for the caller to weigh (unit resolution does).
enum class SystemRefusals
{
    Fail,
    Report
};

// Throws CliError (exit code 5) on system refusals with SystemRefusals::Fail, unless the scan was
// ended early by onUnit; boost::system::system_error when the scan cannot even be set up.
// With a runtime, an interruption (Ctrl-C) ends the scan at once, as a scan stopped early.
ScanSummary runScan(const ScanRequest& request, const FoundUnitHandler& onUnit, const CliContext& context,
                    SystemRefusals onRefusals = SystemRefusals::Fail, CommandRuntime* runtime = nullptr);

// "the system refused 254 of 254 probes: Too many open files"
std::string systemRefusalText(const ScanSummary& summary);

// The Oru units among the answers (other devices left out), with a warning for each unit whose
// record names another address than the one that answered. keepGoing false ends the scan early.
std::vector<FoundUnit> scanOruUnits(const ScanRequest& request, const CliContext& context,
                                    const std::function<bool()>& keepGoing = nullptr,
                                    CommandRuntime* runtime = nullptr);

// How many probes may run at once within the descriptor limit.
std::size_t probeConcurrency();

#pragma once

#include "cli/CliContext.h"
#include "discovery/AsyncScanner.h"

#include <chrono>
#include <string>
#include <vector>

// Turns what a user calls a unit into a unit found on the network. UNIT is an IPv4 address (that
// address is probed), a MAC address such as 02:4b:49:00:00:09 or 02-4B-49-00-00-09, or a unit name
// (both found by a scan of the targets, or of the default targets).
struct ResolveOptions
{
    std::vector<std::string> targets;
    std::chrono::milliseconds scanTimeout{1000};
};

struct UnitQuery
{
    enum class Kind
    {
        Address,
        Mac,
        Name
    };
    Kind kind = Kind::Name;
    std::string text;       // as given
    std::string normalised; // address as given, MAC in lower case with ":", name as given

    static UnitQuery parse(const std::string& text);
};

// One unit per distinct query, in the order given. Throws CliError naming every query that failed,
// joined with "; ": not found (a query without a unit, or an address that answered with another
// kind of device), failure (a query without a unit while the system refused probes of the scan),
// ambiguous (only names of several units), usage (bad targets).
// With a runtime, an interruption ends the scan early.
class CommandRuntime;
std::vector<FoundUnit> resolveUnits(const std::vector<std::string>& units, const ResolveOptions& options,
                                    const CliContext& context, CommandRuntime* runtime = nullptr);

// The warning for a unit whose record names another address than the one that answered.
void warnIfAddressDiffers(const FoundUnit& unit, const CliContext& context);

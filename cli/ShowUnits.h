#pragma once

#include "cli/CliContext.h"
#include "cli/CommandOptions.h"
#include "cli/CommandRuntime.h"
#include "cli/LinkedUnits.h"
#include "show/Show.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// The units of a show that a command acts on, found and linked: each is probed at the address the
// show last saw it at; those not there are looked for with the command's targets (or the default
// ones). A unit that answers as another kind of unit than the show holds is reported and left alone.
class ShowUnits
{
public:
    ShowUnits(CommandRuntime& runtime, const Show& show, const std::vector<std::string>& macs,
              const UnitCommandOptions& options, const CliContext& context);

    // The unit, connected and reported; nothing when it is missing.
    const UnitView* live(const std::string& mac) const;
    // Why a unit is not live: "not found", "did not answer on its control link ...", ...
    std::string whyMissing(const std::string& mac) const;
    // Units found at another address than the show holds: MAC -> the address that answered.
    const std::map<std::string, std::string>& moved() const { return movedTo; }

private:
    std::map<std::string, std::string> movedTo;
    std::map<std::string, std::string> missing; // MAC -> why
    std::unique_ptr<LinkedUnits> linked;
    std::map<std::string, std::size_t> indexOf; // MAC -> index in linked
};

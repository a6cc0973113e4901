#pragma once

#include "tools/oru-unit-sim/SimUnitConfig.h"

#include <stdexcept>
#include <string>
#include <vector>

// What the oru-unit-sim tool was asked to do.
struct SimulatorSetup
{
    std::vector<SimUnitConfig> units;
    bool help = false;
    bool verbose = false; // also print every socket read and write
};

// Reads the tool's command line and its optional JSON unit file. Unit options and JSON keys are
// the same table, so a unit reads alike in both.
class SimCommandLine
{
public:
    // Throws std::invalid_argument with a message for the user.
    static SimulatorSetup parse(const std::vector<std::string>& arguments);
    static std::string helpText();
};

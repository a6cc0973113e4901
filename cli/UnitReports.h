#pragma once

#include "cli/CliContext.h"
#include "discovery/AsyncScanner.h"
#include "protocol/UnitStateReport.h"

#include <string>

// Output and messages shared by the commands that show a unit's state.
void printUnitState(const FoundUnit& unit, bool connected, const UnitStateReport* state, bool json,
                    const CliContext& context);
std::string unitDidNotConnect(const FoundUnit& unit, int timeoutMs);
std::string unitDidNotReport(const FoundUnit& unit, int timeoutMs);

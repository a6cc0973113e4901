#pragma once

#include "tests/unit/checker/HistoryPlan.h"
#include "tests/unit/checker/Trace.h"

#include <cstdint>

namespace checker
{
struct RunOptions
{
    // The units live on 127.<prefix>.<block>.<1, 2, ...>: runs at the same time need blocks of their own.
    int prefix = 89;
    int block = 1;
    // Nothing of the history runs past this; then the writers stop and the model settles.
    double settleLimitMs = 8000;
};

// Plays a history against simulated units: the model of the units with its web API and OSC bridge in
// this process, the writers of the plan (the CLI path through the model, web clients, OSC, a second
// controller on its own connection, changes at the unit) and its faults; then lets everything settle
// and returns what happened.
Trace runHistory(const HistoryPlan& plan, const RunOptions& options);

// The unit's state with a change of the model applied to it, as the unit would hold it.
SimUnitState appliedTo(SimUnitState state, const UnitChange& change);
} // namespace checker

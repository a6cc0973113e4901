#pragma once

#include "tests/unit/checker/Trace.h"

#include <string>

namespace checker
{
// A history's violations as text, with what replays it: empty when there are none.
std::string describeViolations(const Trace& trace, const Findings& findings);
// The whole history as JSON lines, the unit's log and the writers' requests merged in time order, to
// read a failing seed's story.
void writeTrace(const Trace& trace, const std::string& path);
} // namespace checker

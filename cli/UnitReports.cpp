/*
 * Prints one unit's state as a JSON line or as text, and words the two failure messages, which
 * name the unit and the time limit in milliseconds.
 */
#include "cli/UnitReports.h"

#include "cli/UnitFormat.h"

void printUnitState(const FoundUnit& unit, bool connected, const UnitStateReport* state, bool json,
                    const CliContext& context)
{
    // The newline is added only for JSON, because the text form already ends with one.
    if (json)
        context.out << UnitFormat::dumpLine(UnitFormat::stateJson(unit, connected, state)) << "\n";
    else
        context.out << UnitFormat::stateText(unit, connected, state);
    // Flushing per unit lets a program reading from a pipe see the state at once.
    context.out.flush();
}

std::string unitDidNotConnect(const FoundUnit& unit, int timeoutMs)
{
    return unit.record.unitName() + " (" + unit.address + ") did not answer on its control link within " +
           std::to_string(timeoutMs) + " ms";
}

std::string unitDidNotReport(const FoundUnit& unit, int timeoutMs)
{
    return unit.record.unitName() + " (" + unit.address + ") did not report its state within " +
           std::to_string(timeoutMs) + " ms";
}

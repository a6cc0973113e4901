/*
 * Builds events with their kind, time and unit filled in, and gives change outcomes and event
 * kinds fixed text names.
 */
#include "unit/UnitEvent.h"

// Returns string literals, which callers need not free. A value outside the enum gets "unknown".
const char* outcomeName(ChangeOutcome outcome)
{
    switch (outcome)
    {
    case ChangeOutcome::Applied:
        return "applied";
    case ChangeOutcome::Superseded:
        return "superseded";
    case ChangeOutcome::NotShown:
        return "notShown";
    case ChangeOutcome::NoReport:
        return "noReport";
    case ChangeOutcome::LinkLost:
        return "linkLost";
    case ChangeOutcome::NotSent:
        return "notSent";
    case ChangeOutcome::Unchanged:
        return "unchanged";
    }
    return "unknown";
}

// Copies the view, so later changes to the unit do not alter the event. The sequence stays 0 here,
// and the remaining fields are left for the caller to set.
UnitEvent UnitEvent::make(Kind kind, const UnitView* about)
{
    UnitEvent event;
    event.kind = kind;
    event.time = std::chrono::system_clock::now();
    if (about != nullptr)
        event.unit = *about;
    return event;
}

const char* eventKindName(UnitEvent::Kind kind)
{
    switch (kind)
    {
    case UnitEvent::Kind::Found:
        return "found";
    case UnitEvent::Kind::Changed:
        return "changed";
    case UnitEvent::Kind::Missing:
        return "missing";
    // Both link events share one name, so a reader of the text must take the direction from
    // elsewhere, such as the link state in the event's unit.
    case UnitEvent::Kind::LinkUp:
    case UnitEvent::Kind::LinkDown:
        return "connection";
    case UnitEvent::Kind::StateReported:
        return "state";
    case UnitEvent::Kind::ChangeSent:
        return "changeSent";
    case UnitEvent::Kind::ChangeConfirmed:
        return "changeConfirmed";
    case UnitEvent::Kind::ChangeNotConfirmed:
        return "changeNotConfirmed";
    case UnitEvent::Kind::ScanStarted:
        return "scanStarted";
    case UnitEvent::Kind::ScanFinished:
        return "scanFinished";
    case UnitEvent::Kind::Error:
        return "error";
    case UnitEvent::Kind::Snapshot:
        return "snapshot";
    case UnitEvent::Kind::Overflow:
        return "overflow";
    }
    return "unknown";
}

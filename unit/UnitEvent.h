#pragma once

#include "unit/UnitView.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// How a change ended. Applied, Superseded and Unchanged are the successes, each named for what it is.
enum class ChangeOutcome
{
    Applied,    // a report made after its set shows it
    Superseded, // later changes of its set set everything it set, and a report showed them applied
    NotShown,   // the answer to the status request after its set does not show it (refused, or changed back)
    NoReport,   // no report arrived before its time ran out
    LinkLost,   // the link dropped, or the unit moved, before a report showed it
    NotSent,    // refused before anything went out (unknown unit, not connected, no report yet)
    Unchanged   // the report it would have been set on already showed it, so nothing was sent
                // (asked for with skipWhenShown)
};

const char* outcomeName(ChangeOutcome outcome);
inline bool succeeded(ChangeOutcome outcome)
{
    return outcome == ChangeOutcome::Applied || outcome == ChangeOutcome::Superseded ||
           outcome == ChangeOutcome::Unchanged;
}

// One thing that happened in the model, as every subscriber sees it.
struct UnitEvent
{
    enum class Kind
    {
        Found,              // a unit joined the model
        Changed,            // its record or address changed (a rename, a move), or it came back
        Missing,            // a complete scan did not see it; its link keeps trying
        LinkUp,             // its heartbeat is answered
        LinkDown,           // its link dropped, or a connect failed for the first time
        StateReported,      // a status report arrived (unit.reported holds it)
        ChangeSent,         // a UnitState went out for change `changeId`
        ChangeConfirmed,    // change `changeId` succeeded: applied, superseded or unchanged (`outcome`)
        ChangeNotConfirmed, // change `changeId` failed; message says why
        ScanStarted,
        ScanFinished, // message holds a summary
        Error,        // something a user should hear about; message says what
        Snapshot,     // the active snapshot, or whether the units still match it, changed
        Overflow      // events for this subscriber were dropped: `units` and the snapshot fields hold
                      // everything as it is at this point, in place of what was lost
    };

    Kind kind = Kind::Error;
    uint64_t sequence =
        0; // numbers the events the model makes, from 1; a subscriber that picks kinds sees gaps
    std::chrono::system_clock::time_point time;
    UnitView unit;               // the unit after the event (empty for scan and overflow events)
    std::vector<UnitView> units; // Overflow: every unit, in the order found
    uint64_t changeId = 0;
    ChangeOutcome outcome = ChangeOutcome::Applied; // for change events
    std::string origin; // who asked for the change ("osc 127.0.0.1:9001", "cli", ...)
    std::string message;
    std::string snapshot;  // Snapshot, Overflow: the snapshot recalled last ("" none)
    bool modified = false; // Snapshot, Overflow: a covered value differs from it now

    bool hasUnit() const { return !unit.key.mac.empty(); }
    // An event of this kind, made now, about that unit (none for nullptr).
    static UnitEvent make(Kind kind, const UnitView* about = nullptr);
};

const char* eventKindName(UnitEvent::Kind kind);
// A subscriber's mask of the kinds it takes has this bit for each.
constexpr uint32_t eventKindBit(UnitEvent::Kind kind)
{
    return 1u << static_cast<unsigned>(kind);
}

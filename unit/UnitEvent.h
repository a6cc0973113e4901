#pragma once

#include "unit/UnitView.h"

#include <chrono>
#include <cstdint>
#include <string>

// How a change ended.
enum class ChangeOutcome
{
    Confirmed,  // a report showed it
    Superseded, // a later change sets everything it set; that one's outcome stands for it
    NotShown,   // the unit answered twice without showing it (it refused, or someone changed it back)
    NoReport,   // no report arrived before its time ran out
    LinkLost,   // the link dropped, or the unit moved, before it was confirmed
    NotSent,    // refused before anything went out (unknown unit, not connected, no report yet)
    Unchanged   // the unit already showed it, so nothing was sent (asked for with skipWhenShown)
};

const char* outcomeName(ChangeOutcome outcome);
inline bool succeeded(ChangeOutcome outcome)
{
    return outcome == ChangeOutcome::Confirmed || outcome == ChangeOutcome::Superseded ||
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
        ChangeConfirmed,    // change `changeId` is confirmed (or superseded)
        ChangeNotConfirmed, // change `changeId` failed; message says why
        ScanStarted,
        ScanFinished, // message holds a summary
        Error,        // something a user should hear about; message says what
        Snapshot,     // the active snapshot, or whether the units still match it, changed
        Overflow      // this subscriber fell behind: events were dropped, read the units again
    };

    Kind kind = Kind::Error;
    uint64_t sequence =
        0; // numbers the events the model makes, from 1; a subscriber that picks kinds sees gaps
    std::chrono::system_clock::time_point time;
    UnitView unit; // the unit after the event (empty for scan and overflow events)
    uint64_t changeId = 0;
    ChangeOutcome outcome = ChangeOutcome::Confirmed; // for change events
    std::string origin; // who asked for the change ("osc 127.0.0.1:9001", "cli", ...)
    std::string message;
    std::string snapshot;  // Snapshot: the snapshot recalled last ("" none)
    bool modified = false; // Snapshot: a covered value differs from it now

    bool hasUnit() const { return !unit.key.mac.empty(); }
};

const char* eventKindName(UnitEvent::Kind kind);

#pragma once

#include "protocol/UnitStateReport.h"
#include "show/Show.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Taking a snapshot: what the units report now (never what was sent), saved into the show file as it
// is at that moment, so a change another program saved meanwhile is kept. The command line and the web
// API both take snapshots through this; each reaches the units its own way and saves with ShowStore
// (its lock, its size limit) from its own thread.
class SnapshotTaking
{
public:
    struct Request
    {
        std::string name;
        std::string note;
        std::string taken; // "2026-12-16T03:10:00.123Z"
        bool allowMissing = false;
        // How the front end spells the option that saves the others when a unit is missing.
        std::string allowMissingOption;
        // Units outside the show that report join it with the snapshot (the web API's rule).
        bool takesUnitsBeyondShow = false;
    };
    // A unit of the show as reached now: its report, or why it was not reached.
    struct Reading
    {
        const UnitStateReport* report = nullptr;
        int channels = 0;
        std::string whyMissing;
    };

    // Reads every unit of `show` through `readingOf`, in the show's order.
    SnapshotTaking(const Show& show, Request request,
                   const std::function<Reading(const std::string& mac)>& readingOf);

    // A unit outside the show that reported (only with takesUnitsBeyondShow).
    void addUnit(const std::string& mac, const ShowUnit& unit, const UnitStateReport& report);
    // Units of the show that answered at another address than the show holds: MAC -> that address,
    // written back with the snapshot.
    void setMoved(std::map<std::string, std::string> addresses) { moved = std::move(addresses); }

    // Why the snapshot cannot be saved: a unit of the show was not reached (unless allowMissing), or
    // no unit reported.
    std::optional<std::string> refusal() const;
    // For ShowStore::update: the snapshot put into the show as it is in the file now. It holds only
    // units that are still in the show; a snapshot it replaces keeps its unknown keys; units added
    // meanwhile by someone else are left as they are.
    std::optional<std::string> mergeInto(Show& latest) const;

    const std::string& name() const { return request.name; }
    const std::string& taken() const { return snapshot.taken; }
    // Why each unit of the show that is left out was not reached.
    const std::vector<std::string>& missing() const { return missingUnits; }
    // The units of the snapshot as `saved` holds it, by MAC.
    std::vector<std::string> unitsSaved(const Show& saved) const;

private:
    Request request;
    Snapshot snapshot;
    std::vector<std::string> missingUnits;
    std::map<std::string, ShowUnit> added;
    std::map<std::string, std::string> moved;
};

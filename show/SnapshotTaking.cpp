/*
 * Turns the reports of a show's units into one snapshot, decides whether it may be saved, and
 * merges it into the show as the file holds it. Construction sorts each unit into the snapshot or
 * the list of missing ones, and addUnit brings in reporters from beyond the show. Ask refusal()
 * after both and before saving, since mergeInto does not refuse and does not check it.
 */
#include "show/SnapshotTaking.h"

#include "show/ShowPlan.h"

SnapshotTaking::SnapshotTaking(const Show& show, Request taking,
                               const std::function<Reading(const std::string& mac)>& readingOf)
    : request(std::move(taking))
{
    snapshot.taken = request.taken;
    snapshot.note = request.note;
    for (const auto& [mac, unit] : show.units)
    {
        const Reading reading = readingOf(mac);
        if (reading.report == nullptr)
            missingUnits.push_back(reading.whyMissing);
        else
            snapshot.units[mac] = ShowPlan::capture(*reading.report, reading.channels);
    }
}

void SnapshotTaking::addUnit(const std::string& mac, const ShowUnit& unit, const UnitStateReport& report)
{
    // The first capture of a MAC wins, so a unit already read from the show is neither replaced
    // nor listed as added.
    if (!request.takesUnitsBeyondShow || snapshot.units.count(mac) != 0)
        return;
    snapshot.units[mac] = ShowPlan::capture(report, unit.channels);
    added[mac] = unit;
}

std::optional<std::string> SnapshotTaking::refusal() const
{
    const std::string notSaved = "snapshot '" + request.name + "' not saved: ";
    if (!missingUnits.empty() && !request.allowMissing)
    {
        std::string message;
        for (const auto& why : missingUnits)
            message += (message.empty() ? "" : "; ") + why;
        return notSaved + message + " (" + request.allowMissingOption + " saves the others)";
    }
    if (snapshot.units.empty())
        return notSaved + "no unit" + (request.takesUnitsBeyondShow ? "" : " of the show") +
               " reported its state";
    return std::nullopt;
}

std::optional<std::string> SnapshotTaking::mergeInto(Show& latest) const
{
    // Must come before the pruning below, which would otherwise drop the added units as not in the
    // show.
    for (const auto& [mac, unit] : added)
        if (latest.units.count(mac) == 0)
            latest.units[mac] = unit;
    Snapshot merged = snapshot;
    for (auto it = merged.units.begin(); it != merged.units.end();)
        it = latest.units.count(it->first) == 0 ? merged.units.erase(it) : std::next(it);
    // Read before the assignment below overwrites the old snapshot.
    if (const auto existing = latest.snapshots.find(request.name); existing != latest.snapshots.end())
        merged.extra = existing->second.extra;
    latest.snapshots[request.name] = std::move(merged);
    for (const auto& [mac, address] : moved)
        if (auto unit = latest.units.find(mac); unit != latest.units.end())
            unit->second.address = address;
    return std::nullopt;
}

std::vector<std::string> SnapshotTaking::unitsSaved(const Show& saved) const
{
    // Taken from the saved show because mergeInto may have dropped units removed meanwhile.
    std::vector<std::string> units;
    if (const auto stored = saved.snapshots.find(request.name); stored != saved.snapshots.end())
        for (const auto& [mac, state] : stored->second.units)
            units.push_back(mac);
    return units;
}

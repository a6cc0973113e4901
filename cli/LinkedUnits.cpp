/*
 * Follows a fixed list of units by working through the events in the runtime's inbox. The
 * constructor records the found units and hands them to the hub, and from then on the list changes
 * only in take. waitForReports drives it: it works out how long it may still wait, takes one event
 * and works it out again.
 */
#include "cli/LinkedUnits.h"

#include "protocol/DeviceModel.h"

#include <algorithm>

LinkedUnits::LinkedUnits(CommandRuntime& commandRuntime, const std::vector<FoundUnit>& found,
                         std::chrono::milliseconds linkTimeout)
    : runtime(commandRuntime), timeout(linkTimeout), started(Clock::now())
{
    for (const auto& unit : found)
    {
        Followed followed;
        followed.view.key = UnitKey::of(unit);
        followed.view.found = unit;
        followed.view.channels = DeviceModel::channelCount(unit.record.deviceType());
        units.push_back(followed);
    }
    runtime.hub().applyScan(found, false);
}

bool LinkedUnits::take(const UnitEvent& event)
{
    if (event.kind == UnitEvent::Kind::Overflow)
    {
        // Events were dropped: every unit as it is now stands for them.
        bool named = false;
        for (const auto& view : event.units)
        {
            UnitEvent same;
            // A view without a connection becomes LinkDown whatever its reported flag says. None
            // of these kinds is Overflow, so the call to take below goes one level deep.
            same.kind = !view.connected() ? UnitEvent::Kind::LinkDown
                        : view.reported   ? UnitEvent::Kind::StateReported
                                          : UnitEvent::Kind::LinkUp;
            same.unit = view;
            named = take(same) || named;
        }
        return named;
    }
    bool named = false;
    for (auto& unit : units)
    {
        if (!event.hasUnit() || unit.view.key != event.unit.key)
            continue;
        named = true;
        unit.view = event.unit;
        if (event.kind == UnitEvent::Kind::LinkUp)
        {
            unit.reported = false;
            unit.upSince = Clock::now();
        }
        else if (event.kind == UnitEvent::Kind::LinkDown)
            unit.reported = false;
        else if (event.kind == UnitEvent::Kind::StateReported)
            unit.reported = true;
    }
    return named;
}

void LinkedUnits::waitForReports()
{
    for (;;)
    {
        // The earliest moment at which a unit still waited for runs out of time.
        auto wakeAt = Clock::time_point::max();
        for (const auto& unit : units)
        {
            if (unit.reported && unit.view.connected())
                continue;
            // With a timeout of 2000 ms, a link that never comes up is given up 2000 ms after
            // construction; one that came up at 1500 ms has until 3500 ms to report.
            const auto limit = unit.view.connected() ? unit.upSince + timeout : started + timeout;
            // A limit already past is left out, so one silent unit does not hold up the rest. With
            // no limit left, wakeAt stays at max and the wait ends.
            if (limit > Clock::now())
                wakeAt = std::min(wakeAt, limit);
        }
        if (wakeAt == Clock::time_point::max() || runtime.interrupted())
            return;
        if (const auto event = runtime.inbox().next(wakeAt))
            take(*event);
    }
}

#pragma once

#include "cli/CommandRuntime.h"

#include <chrono>
#include <vector>

// The units one command acts on, followed through the model's events on the command's main
// thread: whether each is connected and has reported on its current link.
class LinkedUnits
{
public:
    using Clock = std::chrono::steady_clock;

    // Hands the units to the model, which starts their links.
    LinkedUnits(CommandRuntime& commandRuntime, const std::vector<FoundUnit>& found,
                std::chrono::milliseconds linkTimeout);

    // Waits until every unit has reported on a connected link, or its time is up: `timeout` for the
    // link to come up, and again for the report once it is up.
    void waitForReports();

    std::size_t size() const { return units.size(); }
    const UnitView& view(std::size_t index) const { return units[index].view; }
    bool hasReport(std::size_t index) const { return units[index].reported && units[index].view.connected(); }

private:
    struct Followed
    {
        UnitView view;
        bool reported = false;
        Clock::time_point upSince;
    };
    // Takes one event into the units it names; false when it names none of them.
    bool take(const UnitEvent& event);

    CommandRuntime& runtime;
    std::vector<Followed> units;
    const std::chrono::milliseconds timeout;
    const Clock::time_point started;
};

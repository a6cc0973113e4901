/*
 * Keeps one list of unit views, matched by key: events replace or append entries, and a full list
 * can replace everything.
 */
#include "unit/UnitMirror.h"

#include <algorithm>

bool UnitMirror::apply(const UnitEvent& event)
{
    if (!event.hasUnit())
        return false;
    auto existing = std::find_if(views.begin(), views.end(),
                                 [&](const UnitView& view) { return view.key == event.unit.key; });
    if (existing == views.end())
    {
        views.push_back(event.unit);
        return true;
    }
    // Compare before the assignment below overwrites the old view; link or report changes alone
    // return false.
    const bool renamedOrMoved =
        existing->name() != event.unit.name() || existing->found.address != event.unit.found.address;
    *existing = event.unit;
    return renamedOrMoved;
}

void UnitMirror::reset(std::vector<UnitView> newViews)
{
    views = std::move(newViews);
}

std::vector<UnitKey> UnitMirror::addUnknown(const std::vector<UnitView>& list)
{
    std::vector<UnitKey> added;
    // Searches the units added in this loop too, so a key repeated in the list is added once.
    for (const auto& view : list)
        if (find(view.key) == nullptr)
        {
            views.push_back(view);
            added.push_back(view.key);
        }
    return added;
}

const UnitView* UnitMirror::find(const UnitKey& key) const
{
    const auto found =
        std::find_if(views.begin(), views.end(), [&](const UnitView& view) { return view.key == key; });
    // Points into the vector, so a later append or reset can invalidate it.
    return found == views.end() ? nullptr : &*found;
}

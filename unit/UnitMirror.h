#pragma once

#include "unit/UnitEvent.h"

#include <vector>

// A front end's copy of the model's units, kept current from the hub's events on the front end's
// own executor, so it can map names and addresses to units at once without asking the hub. It holds
// what the hub said, nothing of its own.
class UnitMirror
{
public:
    // Returns true when units joined, or a unit's name or address changed (indexes built on the
    // list are stale then).
    bool apply(const UnitEvent& event);
    void reset(std::vector<UnitView> views);
    // Takes the units of a list (the hub's, read after subscribing) that no event has brought yet, as
    // if they were found; returns their keys. Units it holds already keep what their events said.
    std::vector<UnitKey> addUnknown(const std::vector<UnitView>& list);

    const std::vector<UnitView>& units() const { return views; }
    const UnitView* find(const UnitKey& key) const;

private:
    std::vector<UnitView> views; // in the order found
};

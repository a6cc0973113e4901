// The filter above the units and the compact view.
import { cards } from "./cards.js";
import { $ } from "./dom.js";
import { macKey, model, unitName } from "./model.js";

const COMPACT_STORAGE_KEY = "oru.compactView";

// The filter's text, anywhere in the unit's name, address or MAC or in the name of one of its groups.
function matchesFilter(unit, text) {
    if (!text)
        return true;
    const key = macKey(unit.unit.mac);
    const fields = [unitName(unit), unit.unit.address, unit.unit.mac, ...(model.groupsOfUnit.get(key) || [])];
    return fields.some((field) => String(field || "").toLowerCase().includes(text));
}

// Run when the filter or the set of units changes, not on every report: a card stays where it is
// while the operator works with it.
export function applyFilter() {
    const text = $("unit-filter").value.trim().toLowerCase();
    let shown = 0;
    for (const unit of model.units) {
        const card = cards.get(macKey(unit.unit.mac));
        const visible = matchesFilter(unit, text);
        if (card)
            card.root.hidden = !visible;
        shown += visible ? 1 : 0;
    }
    if (!model.unitsKnown)
        return;
    const total = model.units.length;
    $("unit-count").textContent = text ? `${shown} of ${total} shown` : `${total} unit${total === 1 ? "" : "s"}`;
    $("units-empty").hidden = total > 0;
    $("units-unmatched").hidden = total === 0 || shown > 0;
}

export function setCompact(compact) {
    $("unit-cards").classList.toggle("compact", compact);
    $("compact-view").setAttribute("aria-pressed", String(compact));
    try {
        localStorage.setItem(COMPACT_STORAGE_KEY, compact ? "1" : "0");
    } catch (error) {
        // Storage may be off; the choice then lasts until the page is left.
    }
}

export function storedCompact() {
    try {
        return localStorage.getItem(COMPACT_STORAGE_KEY) === "1";
    } catch (error) {
        return false;
    }
}

// The list of units: the server's units as cards, in the server's order, kept current from its answers
// and events.
import { cards, createCard, updateCard } from "./cards.js";
import { $ } from "./dom.js";
import { applyFilter } from "./filter.js";
import { macKey, mergeUnit, model } from "./model.js";
import { finishLoading } from "./page.js";

const shownListeners = [];

// `listener()` runs after the units shown changed (the groups name their members by the units' names).
export function afterUnitsShown(listener) {
    shownListeners.push(listener);
}

function unitsShown() {
    for (const listener of shownListeners)
        listener();
}

function renderUnits() {
    const container = $("unit-cards");
    const present = new Set();
    for (const unit of model.units) {
        const key = macKey(unit.unit.mac);
        present.add(key);
        let card = cards.get(key);
        if (card && card.channels !== unit.unit.channels) {
            card.root.remove();
            card = null;
        }
        if (!card) {
            card = createCard(unit);
            cards.set(key, card);
        }
        container.append(card.root); // keeps the server's order
        updateCard(card);
    }
    for (const [key, card] of cards)
        if (!present.has(key)) {
            card.root.remove();
            cards.delete(key);
        }
    applyFilter();
    unitsShown();
}

function updateUnit(mac) {
    const card = cards.get(macKey(mac));
    if (card)
        updateCard(card);
    else
        renderUnits();
    unitsShown();
}

// The whole state: every unit as the server holds it now.
export function replaceUnits(units) {
    model.units = [];
    model.unitsByKey = new Map();
    for (const unit of units || [])
        mergeUnit(unit);
    const first = !model.unitsKnown;
    model.unitsKnown = true;
    if (first)
        for (const skeleton of document.querySelectorAll(".unit-card.skeleton"))
            skeleton.remove();
    renderUnits();
    finishLoading();
}

export function applyUnitFromServer(update) {
    const unit = mergeUnit(update);
    if (unit)
        updateUnit(unit.unit.mac);
}

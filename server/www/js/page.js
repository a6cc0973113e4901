// Who may change things, and when the page has all it needs to show its sections.
import { $ } from "./dom.js";
import { canChange, model } from "./model.js";

const refreshers = [];

// `refresh(allowed)` runs whenever the controls are enabled again: each part of the page enables its
// own controls by `allowed` (the role and the connection) and by its own state.
export function addControls(refresh) {
    refreshers.push(refresh);
}

// Enables each change control by the role, the connection and the unit's state.
export function refreshControls() {
    const allowed = canChange();
    for (const control of document.querySelectorAll("[data-change]"))
        control.disabled = !allowed;
    for (const refresh of refreshers)
        refresh(allowed);
}

export function setRole(role) {
    model.role = role === "operator" ? "operator" : "viewer";
    document.body.classList.toggle("viewer", model.role === "viewer");
    $("view-only").classList.toggle("unseen", model.role !== "viewer");
    refreshControls();
}

// The sections under the units appear once the units and the show are both known, all at once, instead
// of being pushed down while they fill.
export function finishLoading() {
    if (!model.unitsKnown || !model.showKnown || !document.body.classList.contains("loading"))
        return;
    document.body.classList.remove("loading");
    $("unit-cards").removeAttribute("aria-busy");
}

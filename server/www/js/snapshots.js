// The show's snapshots: which one is active and whether the units still match it, and the list.
import { $, button, element } from "./dom.js";
import { model } from "./model.js";
import { addControls, refreshControls } from "./page.js";
import { openRecallDialog } from "./recall.js";

export function renderSnapshots() {
    const { active, modified, list } = model.snapshots;
    const activeText = $("active-snapshot");
    activeText.textContent = active ? (modified === true ? `${active} (modified since recalled)` : modified === false ? `${active} (matches the units)` : active) : "none";
    activeText.classList.toggle("modified", Boolean(active && modified));
    const container = $("snapshot-list");
    container.textContent = "";
    $("snapshots-empty").hidden = list.length > 0;
    for (const snapshot of list) {
        const name = snapshot.snapshot;
        const isActive = name === active;
        const recall = button("Recall\u2026", "action recall-button", () => openRecallDialog(name));
        recall.setAttribute("aria-label", `Recall snapshot ${name}`);
        const details = [`${(snapshot.units || []).length} unit${(snapshot.units || []).length === 1 ? "" : "s"}`];
        if (snapshot.taken)
            details.push(`taken ${new Date(snapshot.taken).toLocaleString([], { hour12: false })}`);
        const title = element("h3", { text: name });
        if (isActive)
            title.append(" ", element("span", { className: "badge active-badge", text: modified ? "active, modified" : "active" }));
        container.append(element("li", { className: `snapshot-item${isActive ? " active" : ""}` },
            element("div", { className: "snapshot-text" }, title,
                element("p", { className: "snapshot-details", text: details.join(" \u00b7 ") }),
                snapshot.note ? element("p", { className: "note", text: snapshot.note }) : null),
            recall));
    }
    refreshControls();
}

// The active snapshot as the server tells it ("sync" and "snapshot" events).
export function setSnapshotState(state) {
    if (!state)
        return;
    if (state.active !== undefined)
        model.snapshots.active = state.active || "";
    if (state.modified !== undefined)
        model.snapshots.modified = state.modified;
    renderSnapshots();
}

addControls((allowed) => {
    for (const recall of document.querySelectorAll(".recall-button"))
        recall.disabled = !allowed;
});

// The web remote: every unit as a card, the show's groups and snapshots, and an event log, kept live from
// the server's WebSocket events. What the page shows of a unit is always what the unit last reported; a
// change in flight is only marked as pending until the unit's report (or an error) settles it.
// Nothing moves once shown: every changing text has its space kept for it, and the sections below the
// units appear only once the units and the show are known, so a finger never finds another button under
// it than the one it aimed at.
//
// This module starts the page; each part of it is a module of its own under js/.
import { api } from "./js/api.js";
import { listenToCards } from "./js/changes.js";
import { $ } from "./js/dom.js";
import { connect, setOnline } from "./js/feed.js";
import { applyFilter, setCompact, storedCompact } from "./js/filter.js";
import { announce } from "./js/log.js";
import { setRole } from "./js/page.js";
import { cancelRecall, recallSnapshot } from "./js/recall.js";
import { filterRenameInput, submitRename } from "./js/rename.js";
import { saveSnapshot } from "./js/save.js";
import { scan } from "./js/scan.js";

async function logout() {
    try {
        await api("POST", "/api/logout");
    } catch (error) {
        // The session ends either way; the login page says what to do next.
    }
    window.location.assign("/login");
}

async function start() {
    $("scan").addEventListener("click", scan);
    $("logout").addEventListener("click", logout);
    $("rename-form").addEventListener("submit", submitRename);
    $("rename-name").addEventListener("input", filterRenameInput);
    $("rename-cancel").addEventListener("click", () => $("rename-dialog").close());
    $("recall-form").addEventListener("submit", recallSnapshot);
    $("recall-cancel").addEventListener("click", cancelRecall);
    $("save-snapshot").addEventListener("submit", saveSnapshot);
    listenToCards($("unit-cards"));
    $("unit-filter").addEventListener("input", applyFilter);
    $("compact-view").addEventListener("click", () => setCompact($("compact-view").getAttribute("aria-pressed") !== "true"));
    setCompact(storedCompact());
    setOnline(false);
    $("offline-banner").hidden = true;
    $("connection").dataset.state = "connecting";
    $("connection-text").textContent = "Connecting\u2026";
    connect(); // at once: the live state does not wait for the session's details
    try {
        const session = await api("GET", "/api/session");
        setRole(session.role);
        $("logout").classList.toggle("unseen", !session.authRequired);
        if (session.version)
            $("connection").title = `oru ${session.version}`;
    } catch (error) {
        if (error.status !== 401)
            announce(`Session: ${error.message}`, true);
    }
}

start(); // a module script runs once the document is parsed

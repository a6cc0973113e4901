// The live feed: the server's WebSocket events, numbered, kept in order and resumed after a lost
// connection from the last one seen.
import { api } from "./api.js";
import { $ } from "./dom.js";
import { applyGroupState } from "./groups.js";
import { log, announce } from "./log.js";
import { findUnit, model, nameOfReference, unitName } from "./model.js";
import { refreshControls, setRole } from "./page.js";
import { setScanning } from "./scan.js";
import { refreshShow } from "./show.js";
import { setSnapshotState } from "./snapshots.js";
import { applyUnitFromServer, replaceUnits } from "./units.js";

const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 5000;
let socket = null;
let retryDelayMs = RETRY_FIRST_MS;
let retryTimer = null;
let resyncAtOnce = false;

export function setOnline(online) {
    model.online = online;
    document.body.classList.toggle("offline", !online);
    $("offline-banner").hidden = online;
    const connection = $("connection");
    connection.dataset.state = online ? "online" : "offline";
    $("connection-text").textContent = online ? "Live" : "Offline";
    refreshControls();
}

export function connect() {
    clearTimeout(retryTimer);
    const scheme = window.location.protocol === "https:" ? "wss" : "ws";
    let query = "";
    if (model.instance && model.sequence !== null)
        query = `?since=${model.sequence}&instance=${encodeURIComponent(model.instance)}`;
    const ws = new WebSocket(`${scheme}://${window.location.host}/api/ws${query}`);
    socket = ws;
    ws.addEventListener("message", (message) => {
        if (socket !== ws)
            return;
        let event;
        try {
            event = JSON.parse(message.data);
        } catch (error) {
            return log("The server sent a message that is not JSON.", "error");
        }
        handleEvent(event, ws);
    });
    ws.addEventListener("close", () => {
        if (socket !== ws)
            return;
        socket = null;
        if (resyncAtOnce) {
            resyncAtOnce = false;
            return connect();
        }
        if (model.online)
            log("Connection to the server lost.", "error");
        setOnline(false);
        scheduleReconnect();
        // A session that ended also ends the socket: this request goes to the login page then.
        api("GET", "/api/session").catch(() => {});
    });
}

function scheduleReconnect() {
    const delay = retryDelayMs;
    retryDelayMs = Math.min(retryDelayMs * 2, RETRY_MAX_MS);
    $("offline-text").textContent = `The connection to the server was lost; trying again in ${(delay / 1000).toFixed(1)} s.`;
    retryTimer = setTimeout(connect, delay);
}

function handleEvent(event, ws) {
    switch (event.event) {
    case "hello":
        if (model.instance && event.instance !== model.instance) {
            model.sequence = null; // the server restarted: its numbers start again
            log("The server restarted.", "info");
        }
        model.instance = event.instance || "";
        if (event.role)
            setRole(event.role);
        retryDelayMs = RETRY_FIRST_MS;
        if (!model.online)
            log("Connected to the server.");
        setOnline(true);
        refreshShow();
        return;
    case "sync":
        model.sequence = typeof event.sequence === "number" ? event.sequence : null;
        replaceUnits(event.units);
        setSnapshotState(event.snapshot);
        return;
    default:
        break;
    }
    if (typeof event.sequence === "number" && model.sequence !== null) {
        if (event.sequence <= model.sequence)
            return; // seen already
        if (event.sequence !== model.sequence + 1) {
            // Events went missing: ask again from the last one seen (the server resends them or syncs).
            log("Some events were missed; catching up.", "info");
            resyncAtOnce = true;
            ws.close();
            return;
        }
    }
    if (typeof event.sequence === "number")
        model.sequence = event.sequence;
    applyEvent(event);
}

function applyEvent(event) {
    const time = event.time || "";
    switch (event.event) {
    case "connection": {
        applyUnitFromServer({ unit: event.unit, connected: event.connected });
        log(`${unitName(event.unit)} (${event.unit.address}) ${event.connected ? "connected" : "not connected"}`, event.connected ? "info" : "warning", time);
        break;
    }
    case "state":
        applyUnitFromServer(event);
        break;
    case "found":
        applyUnitFromServer({ unit: event.unit, missing: false });
        log(`Found ${unitName(event.unit)} at ${event.unit.address}`, "info", time);
        break;
    case "changed": {
        const before = findUnit(event.unit.mac);
        const previous = before ? { ...before.unit } : null;
        applyUnitFromServer({ unit: event.unit, missing: false });
        let what = "changed";
        if (previous && previous.name !== event.unit.name)
            what = `renamed from ${previous.name} to ${event.unit.name}`;
        else if (previous && previous.address !== event.unit.address)
            what = `moved from ${previous.address} to ${event.unit.address}`;
        else if (before && before.missing)
            what = "is back";
        log(`${unitName(event.unit)} ${what}`, "info", time);
        break;
    }
    case "missing":
        applyUnitFromServer({ unit: event.unit, missing: true });
        log(`${unitName(event.unit)} was not seen in the last scan`, "warning", time);
        break;
    case "changeSent":
    case "changeConfirmed":
    case "changeNotConfirmed": {
        const verb = { changeSent: "change sent to", changeConfirmed: "change confirmed by", changeNotConfirmed: "change NOT confirmed by" }[event.event];
        const detail = [event.outcome, event.message].filter(Boolean).join(": ");
        log(`${event.origin || "someone"}: ${verb} ${nameOfReference(event.unit)}${detail ? ` (${detail})` : ""}`,
            event.event === "changeNotConfirmed" ? "error" : "info", time);
        break;
    }
    case "scanStarted":
        setScanning(true);
        log("Scan started", "info", time);
        break;
    case "scanFinished":
        setScanning(false);
        log(`Scan finished${event.message ? `: ${event.message}` : ""}`, "info", time);
        break;
    case "error":
        log(event.message || "error", "error", time);
        announce(event.message || "The server reports an error.", true, true);
        break;
    case "snapshot":
        setSnapshotState({ active: event.snapshot, modified: event.modified });
        break;
    case "command":
        log(`${event.origin || "someone"}: ${event.message || "command"}`, "info", time);
        break;
    case "show":
        refreshShow();
        break;
    case "group":
        applyGroupState(event);
        break;
    default:
        break;
    }
}

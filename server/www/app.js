// The web remote: every unit as a card, the show's groups and snapshots, and an event log, kept live from
// the server's WebSocket events. What the page shows of a unit is always what the unit last reported; a
// change in flight is only marked as pending until the unit's report (or an error) settles it.
// Nothing moves once shown: every changing text has its space kept for it, and the sections below the
// units appear only once the units and the show are known, so a finger never finds another button under
// it than the one it aimed at.
"use strict";

(() => {
    const MAX_LOG_LINES = 200;
    const MIN_DB = -127.5;
    const DB_STEP = 0.5;
    const MAX_NAME_LENGTH = 29;
    const NAME_CHARACTER = /[A-Za-z0-9_\-. ]/;
    const RETRY_FIRST_MS = 500;
    const RETRY_MAX_MS = 5000;
    const INFO_VISIBLE_MS = 8000;
    const COMPACT_STORAGE_KEY = "oru.compactView";

    const model = {
        role: "viewer", // until the server says otherwise, nothing can be changed
        online: false,
        instance: "",
        sequence: null,
        units: [], // in the order the server found them
        unitsByKey: new Map(), // macKey -> the same objects as in units
        groupsOfUnit: new Map(), // macKey -> the names of the groups it is in
        unitsKnown: false, // the first whole state has come
        showKnown: false, // the show's groups and snapshots have been read (or could not be)
        snapshots: { active: "", modified: null, list: [] },
        groups: [],
        scanning: false,
    };
    const cards = new Map(); // mac -> the card's elements and its changes in flight
    const groupBusy = new Set();
    let socket = null;
    let retryDelayMs = RETRY_FIRST_MS;
    let retryTimer = null;
    let resyncAtOnce = false;
    let statusTimer = null;

    const $ = (id) => document.getElementById(id);

    // ---- small helpers ----------------------------------------------------------------------------

    function element(tag, options = {}, ...children) {
        const node = document.createElement(tag);
        if (options.className)
            node.className = options.className;
        if (options.text !== undefined)
            node.textContent = options.text;
        for (const [name, value] of Object.entries(options.attributes || {}))
            node.setAttribute(name, value);
        for (const child of children)
            if (child)
                node.append(child);
        return node;
    }

    function button(text, className, onClick) {
        const node = element("button", { className, text, attributes: { type: "button" } });
        node.addEventListener("click", onClick);
        return node;
    }

    const macKey = (mac) => String(mac || "").toLowerCase().replace(/[^0-9a-f]/g, "");
    const formatDb = (db) => `${Number(db).toFixed(1)} dB`;
    const hasReport = (unit) => Array.isArray(unit.mutes);
    const clampDb = (db) => Math.min(0, Math.max(MIN_DB, Math.round(db / DB_STEP) * DB_STEP));

    function unitName(unit) {
        const record = unit && unit.unit ? unit.unit : unit;
        return (record && record.name) || (record && record.mac) || "unknown unit";
    }

    // The name of a unit an event or result refers to, whether it carries a record or only a MAC.
    function nameOfReference(reference) {
        if (typeof reference === "string") {
            const unit = findUnit(reference);
            return unit ? unitName(unit) : reference;
        }
        return unitName(reference);
    }

    function findUnit(mac) {
        return model.unitsByKey.get(macKey(mac));
    }

    // "21:04:09" in local time. Formatted by hand: the first toLocaleTimeString() of a page costs about
    // a tenth of a second, which the first units would wait for.
    function clockTime(isoTime) {
        const date = isoTime ? new Date(isoTime) : new Date();
        return [date.getHours(), date.getMinutes(), date.getSeconds()].map((part) => String(part).padStart(2, "0")).join(":");
    }

    function channelRanges(channels) {
        const sorted = [...channels].sort((a, b) => a - b);
        const parts = [];
        for (let i = 0; i < sorted.length; ++i) {
            let end = i;
            while (end + 1 < sorted.length && sorted[end + 1] === sorted[end] + 1)
                ++end;
            parts.push(end > i ? `${sorted[i]}-${sorted[end]}` : `${sorted[i]}`);
            i = end;
        }
        return parts.join(",");
    }

    // ---- status area and event log ----------------------------------------------------------------

    // The status line has a fixed height, so a long message may be cut short there: an error is also
    // written whole to the event log, and the line's tooltip holds it too.
    function announce(text, isError = false, logged = false) {
        const status = $("status");
        status.textContent = text;
        status.title = text;
        status.classList.toggle("error", isError);
        if (isError && !logged)
            log(text, "error");
        clearTimeout(statusTimer);
        if (!isError)
            statusTimer = setTimeout(() => {
                if (status.textContent === text)
                    status.textContent = "";
            }, INFO_VISIBLE_MS);
    }

    // Newest last, as in a terminal: a new line goes below the others instead of pushing them down, and the
    // list scrolls to it when the reader was at the end.
    function log(text, kind = "info", isoTime = "") {
        const list = $("log");
        const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
        const time = element("time", { text: clockTime(isoTime) });
        if (isoTime)
            time.setAttribute("datetime", isoTime);
        list.append(element("li", { className: `log-${kind}` }, time, ` ${text}`));
        while (list.children.length > MAX_LOG_LINES)
            list.firstElementChild.remove();
        if (atEnd)
            list.scrollTop = list.scrollHeight;
    }

    // ---- HTTP -------------------------------------------------------------------------------------

    class ApiError extends Error {
        constructor(message, status, body) {
            super(message);
            this.status = status;
            this.body = body;
        }
    }

    async function api(method, path, body) {
        const options = { method, credentials: "same-origin", headers: {} };
        if (body !== undefined) {
            options.headers["Content-Type"] = "application/json";
            options.body = JSON.stringify(body);
        }
        let response;
        try {
            response = await fetch(path, options);
        } catch (error) {
            throw new ApiError("The server cannot be reached.", 0, null);
        }
        if (response.status === 401) {
            window.location.assign("/login");
            throw new ApiError("Please log in again.", 401, null);
        }
        const text = await response.text();
        let data = null;
        try {
            data = text ? JSON.parse(text) : null;
        } catch (error) {
            data = null;
        }
        if (!response.ok) {
            const message = (data && data.error) || `The server answered ${response.status}.`;
            throw new ApiError(message, response.status, data);
        }
        return data;
    }

    const unitPath = (mac) => `/api/units/${encodeURIComponent(mac)}`;

    // ---- who may change things --------------------------------------------------------------------

    const canChange = () => model.role === "operator" && model.online;

    function setRole(role) {
        model.role = role === "operator" ? "operator" : "viewer";
        document.body.classList.toggle("viewer", model.role === "viewer");
        $("view-only").classList.toggle("unseen", model.role !== "viewer");
        refreshControls();
    }

    // Enables each change control by the role, the connection and the unit's state.
    function refreshControls() {
        const allowed = canChange();
        for (const control of document.querySelectorAll("[data-change]"))
            control.disabled = !allowed;
        $("scan").disabled = !allowed || model.scanning;
        for (const card of cards.values())
            updateCardControls(card);
        for (const item of document.querySelectorAll(".group-item"))
            for (const control of item.querySelectorAll("button, input"))
                control.disabled = !allowed || groupBusy.has(item.dataset.group);
        for (const recall of document.querySelectorAll(".recall-button"))
            recall.disabled = !allowed;
    }

    // ---- unit cards -------------------------------------------------------------------------------

    // One card of each channel count is built element by element; every unit's card is a copy of it
    // (copying is many times quicker, which hundreds of units notice), and the cards' controls share
    // listeners on the list instead of each having its own.
    const cardTemplates = new Map(); // channels -> card element

    function cardTemplate(channels) {
        if (cardTemplates.has(channels))
            return cardTemplates.get(channels);
        const mutes = element("div", { className: `mutes${channels > 16 ? " mutes-24" : ""}`, attributes: { role: "group" } });
        // A channel button shows its number and state ("3", "ON"); its accessible name starts with
        // exactly that, so a voice-control user can say what they see.
        for (let channel = 1; channel <= channels; ++channel)
            mutes.append(element("button", { className: "mute", attributes: { type: "button", "aria-pressed": "false", "data-action": "mute", "data-channel": String(channel) } },
                element("span", { className: "mute-number", text: String(channel) }),
                " ",
                element("span", { className: "mute-state" })));
        const action = (text, className, name) => element("button", { className, text, attributes: { type: "button", "data-action": name } });
        const template = element("article", { className: "unit-card" },
            element("div", { className: "card-head" },
                element("h3", { className: "unit-name" }),
                element("p", { className: "link" }, element("span", { className: "link-dot", attributes: { "aria-hidden": "true" } }), element("span", { className: "link-text" }))),
            element("p", { className: "unit-meta" }),
            // Shown or not, these keep their line, so the controls under them never move.
            element("p", { className: "card-flags" },
                element("span", { className: "badge update-required", text: "Update required" }),
                element("span", { className: "no-report", text: "Waiting for the unit's report" })),
            element("div", { className: "attenuation" },
                element("div", { className: "attenuation-head" },
                    element("label", { className: "attenuation-label", text: "Attenuation" }),
                    element("output", { className: "attenuation-value" })),
                element("div", { className: "attenuation-row" },
                    action("\u2212", "step lower", "lower"),
                    element("input", { className: "attenuation-slider", attributes: { type: "range", min: String(MIN_DB), max: "0", step: String(DB_STEP) } }),
                    action("+", "step raise", "raise"))),
            element("p", { className: "mute-summary" }),
            mutes,
            element("div", { className: "card-actions" },
                action("Mute All", "action mute-all", "muteAll"),
                action("Unmute All", "action unmute-all", "unmuteAll"),
                action("Identify", "action quiet identify", "identify"),
                action("Rename\u2026", "action quiet rename", "rename")));
        cardTemplates.set(channels, template);
        return template;
    }

    function createCard(unit) {
        const key = macKey(unit.unit.mac);
        const card = { key, mac: unit.unit.mac, channels: unit.unit.channels, pendingMutes: new Map() };
        card.pendingAttenuation = 0;
        card.attenuationTarget = null;
        card.dragging = false;

        const root = cardTemplate(unit.unit.channels).cloneNode(true);
        const part = (selector) => root.querySelector(selector);
        card.root = root;
        card.name = part(".unit-name");
        card.link = part(".link");
        card.linkText = part(".link-text");
        card.meta = part(".unit-meta");
        card.update = part(".update-required");
        card.noReport = part(".no-report");
        card.attenuationLabel = part(".attenuation-label");
        card.attenuationValue = part(".attenuation-value");
        card.slider = part(".attenuation-slider");
        card.lower = part(".lower");
        card.raise = part(".raise");
        card.summary = part(".mute-summary");
        card.mutes = part(".mutes");
        card.muteButtons = [...root.querySelectorAll("button.mute")];
        card.muteAll = part(".mute-all");
        card.unmuteAll = part(".unmute-all");
        card.identify = part(".identify");
        card.rename = part(".rename");

        const sliderId = `attenuation-${key}`;
        card.name.id = `name-${key}`;
        root.setAttribute("aria-labelledby", card.name.id);
        card.slider.id = sliderId;
        card.attenuationLabel.htmlFor = sliderId;
        card.attenuationValue.htmlFor = sliderId;
        root.dataset.mac = unit.unit.mac;
        root.dataset.key = key;
        return card;
    }

    // The cards' controls, by what they are marked to do.
    function listenToCards(list) {
        const cardOf = (target) => {
            const root = target.closest(".unit-card");
            return root ? cards.get(root.dataset.key) : undefined;
        };
        list.addEventListener("click", (event) => {
            const control = event.target.closest("button[data-action]");
            const card = control && cardOf(control);
            if (!card)
                return;
            switch (control.dataset.action) {
            case "mute":
                return toggleMute(card, Number(control.dataset.channel));
            case "lower":
                return stepAttenuation(card, -DB_STEP);
            case "raise":
                return stepAttenuation(card, DB_STEP);
            case "muteAll":
                return sendUnitChange(card, { mute: "all" }, allChannels(card), false);
            case "unmuteAll":
                return sendUnitChange(card, { unmute: "all" }, allChannels(card), false);
            case "identify":
                return identify(card);
            case "rename":
                return openRenameDialog(card);
            default:
                return undefined;
            }
        });
        const sliderCard = (event) => event.target.classList.contains("attenuation-slider") ? cardOf(event.target) : undefined;
        list.addEventListener("input", (event) => {
            const card = sliderCard(event);
            if (card) {
                card.dragging = true;
                showAttenuation(card, Number(card.slider.value), true);
            }
        });
        list.addEventListener("change", (event) => {
            const card = sliderCard(event);
            if (card) {
                card.dragging = false;
                setAttenuation(card, Number(card.slider.value));
            }
        });
        list.addEventListener("focusout", (event) => {
            const card = sliderCard(event);
            if (card && card.dragging) {
                card.dragging = false;
                updateCard(card);
            }
        });
    }

    const allChannels = (card) => Array.from({ length: card.channels }, (_, i) => i + 1);

    function linkState(unit) {
        if (unit.missing)
            return { state: "missing", text: "Missing" };
        return unit.connected ? { state: "connected", text: "Connected" } : { state: "not-connected", text: "Not connected" };
    }

    function updateCard(card) {
        const unit = findUnit(card.mac);
        if (!unit)
            return;
        const record = unit.unit;
        const name = unitName(unit);
        card.name.textContent = name;
        const link = linkState(unit);
        card.link.dataset.state = link.state;
        card.linkText.textContent = link.text;
        card.meta.textContent = `${record.address} \u00b7 ${record.model} \u00b7 ${record.mac}`;
        card.update.classList.toggle("unseen", !record.updateRequired);
        card.noReport.classList.toggle("unseen", hasReport(unit));
        card.root.classList.toggle("missing", Boolean(unit.missing));
        card.root.classList.toggle("not-connected", !unit.connected);
        card.root.classList.toggle("unreported", !hasReport(unit));

        card.mutes.setAttribute("aria-label", `Channel mutes of ${name}`);
        let mutedCount = 0;
        card.muteButtons.forEach((mute, index) => {
            const channel = index + 1;
            const muted = hasReport(unit) && Boolean(unit.mutes[index]);
            const pending = card.pendingMutes.has(channel);
            const shown = !hasReport(unit) ? "" : muted ? "muted" : "on";
            mutedCount += muted ? 1 : 0;
            mute.setAttribute("aria-label", `${channel}${shown ? ` ${shown}` : ""}, mute channel ${channel} of ${name}`);
            mute.setAttribute("aria-pressed", String(muted));
            mute.classList.toggle("pending", pending);
            if (pending)
                mute.setAttribute("aria-busy", "true");
            else
                mute.removeAttribute("aria-busy");
            mute.lastElementChild.textContent = shown || "\u2013";
        });
        card.summary.textContent = !hasReport(unit) ? "no report"
            : mutedCount === 0 ? "none muted"
                : mutedCount === card.channels ? "all muted" : `${mutedCount} of ${card.channels} muted`;
        card.muteAll.setAttribute("aria-label", `Mute all channels of ${name}`);
        card.unmuteAll.setAttribute("aria-label", `Unmute all channels of ${name}`);
        card.identify.setAttribute("aria-label", `Identify ${name}`);
        card.rename.setAttribute("aria-label", `Rename ${name}`);
        card.lower.setAttribute("aria-label", `Lower ${name} by 0.5 dB`);
        card.raise.setAttribute("aria-label", `Raise ${name} by 0.5 dB`);
        card.attenuationLabel.textContent = `Attenuation of ${name}`;

        if (!card.dragging) {
            if (card.pendingAttenuation > 0 && card.attenuationTarget !== null)
                showAttenuation(card, card.attenuationTarget, true);
            else if (hasReport(unit))
                showAttenuation(card, unit.attenuationDb, false);
            else
                showAttenuation(card, null, false);
        }
        updateCardControls(card);
    }

    // The slider and its value show `db`; pending marks a value the unit has not reported yet.
    function showAttenuation(card, db, pending) {
        if (db === null) {
            card.slider.value = "0";
            card.attenuationValue.textContent = "no report";
            card.slider.setAttribute("aria-valuetext", "no report");
        } else {
            card.slider.value = String(db);
            card.attenuationValue.textContent = pending ? `${formatDb(db)} (sending)` : formatDb(db);
            card.slider.setAttribute("aria-valuetext", formatDb(db));
        }
        card.attenuationValue.classList.toggle("pending", pending);
    }

    function updateCardControls(card) {
        const unit = findUnit(card.mac);
        if (!unit)
            return;
        const stateAllowed = canChange() && unit.connected && hasReport(unit);
        for (const control of [card.slider, card.lower, card.raise, card.muteAll, card.unmuteAll, ...card.muteButtons])
            control.disabled = !stateAllowed;
        card.identify.disabled = !canChange();
        card.rename.disabled = !canChange();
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
        renderGroups();
    }

    // ---- filter and compact view ------------------------------------------------------------------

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
    function applyFilter() {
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

    function setCompact(compact) {
        $("unit-cards").classList.toggle("compact", compact);
        $("compact-view").setAttribute("aria-pressed", String(compact));
        try {
            localStorage.setItem(COMPACT_STORAGE_KEY, compact ? "1" : "0");
        } catch (error) {
            // Storage may be off; the choice then lasts until the page is left.
        }
    }

    function storedCompact() {
        try {
            return localStorage.getItem(COMPACT_STORAGE_KEY) === "1";
        } catch (error) {
            return false;
        }
    }

    // The sections under the units appear once the units and the show are both known, all at once, instead
    // of being pushed down while they fill.
    function finishLoading() {
        if (!model.unitsKnown || !model.showKnown || !document.body.classList.contains("loading"))
            return;
        document.body.classList.remove("loading");
        $("unit-cards").removeAttribute("aria-busy");
    }

    function updateUnit(mac) {
        const card = cards.get(macKey(mac));
        if (card)
            updateCard(card);
        else
            renderUnits();
        renderGroups();
    }

    // ---- the unit model ---------------------------------------------------------------------------

    // Takes a unit object (as /api/units and the events carry it) into the model, keeping what it leaves out.
    function mergeUnit(update) {
        if (!update || !update.unit || !update.unit.mac)
            return null;
        let unit = findUnit(update.unit.mac);
        if (!unit) {
            unit = { unit: update.unit, connected: false, missing: false };
            model.units.push(unit);
            model.unitsByKey.set(macKey(update.unit.mac), unit);
        }
        for (const key of ["unit", "connected", "attenuationDb", "attenuationCode", "muted", "mutes", "missing"])
            if (update[key] !== undefined)
                unit[key] = update[key];
        return unit;
    }

    function replaceUnits(units) {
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

    function applyUnitFromServer(update) {
        const unit = mergeUnit(update);
        if (unit)
            updateUnit(unit.unit.mac);
    }

    // ---- changes to units -------------------------------------------------------------------------

    async function sendUnitChange(card, body, channels, attenuation) {
        if (!canChange())
            return;
        for (const channel of channels)
            card.pendingMutes.set(channel, (card.pendingMutes.get(channel) || 0) + 1);
        if (attenuation)
            ++card.pendingAttenuation;
        updateCard(card);
        try {
            applyUnitFromServer(await api("POST", unitPath(card.mac), body));
        } catch (error) {
            announce(`${nameOfReference(card.mac)}: ${error.message}`, true);
        } finally {
            for (const channel of channels) {
                const left = card.pendingMutes.get(channel) - 1;
                if (left > 0)
                    card.pendingMutes.set(channel, left);
                else
                    card.pendingMutes.delete(channel);
            }
            if (attenuation && --card.pendingAttenuation === 0)
                card.attenuationTarget = null;
            updateCard(card);
        }
    }

    function toggleMute(card, channel) {
        const unit = findUnit(card.mac);
        if (!unit || !hasReport(unit))
            return;
        const muted = Boolean(unit.mutes[channel - 1]);
        sendUnitChange(card, muted ? { unmute: [channel] } : { mute: [channel] }, [channel], false);
    }

    function setAttenuation(card, db) {
        const target = clampDb(db);
        card.attenuationTarget = target;
        sendUnitChange(card, { attenuationDb: target }, [], true);
    }

    function stepAttenuation(card, delta) {
        const unit = findUnit(card.mac);
        if (!unit || !hasReport(unit))
            return;
        const base = card.attenuationTarget !== null ? card.attenuationTarget : unit.attenuationDb;
        const target = clampDb(base + delta);
        if (target !== base)
            setAttenuation(card, target);
    }

    async function identify(card) {
        const name = nameOfReference(card.mac);
        card.identify.classList.add("pending");
        try {
            await api("POST", `${unitPath(card.mac)}/identify`);
            announce(`Identify sent to ${name}.`);
        } catch (error) {
            announce(`Identify ${name}: ${error.message}`, true);
        } finally {
            card.identify.classList.remove("pending");
        }
    }

    // ---- rename dialog ----------------------------------------------------------------------------

    let renameCard = null;

    function openRenameDialog(card) {
        const unit = findUnit(card.mac);
        if (!unit || !canChange())
            return;
        renameCard = card;
        const input = $("rename-name");
        input.value = unit.unit.name || "";
        $("rename-unit").textContent = `${unitName(unit)} (IP: ${unit.unit.address})`;
        showRenameHint("");
        $("rename-dialog").showModal();
        input.focus();
        input.select();
    }

    function showRenameHint(problem) {
        const hint = $("rename-hint");
        hint.textContent = problem || "Up to 29 characters: letters, digits, underscore, hyphen, period and space.";
        hint.classList.toggle("error", Boolean(problem));
    }

    // As the desktop app's editor does, characters outside the allowed set do not go in; unlike it, the
    // page says which were left out.
    function filterRenameInput() {
        const input = $("rename-name");
        const dropped = [...input.value].filter((c) => !NAME_CHARACTER.test(c));
        if (dropped.length === 0)
            return;
        const caret = input.selectionStart - dropped.length;
        input.value = [...input.value].filter((c) => NAME_CHARACTER.test(c)).join("");
        input.setSelectionRange(Math.max(0, caret), Math.max(0, caret));
        showRenameHint(`Left out: ${[...new Set(dropped)].join(" ")} (only letters, digits, underscore, hyphen, period and space)`);
    }

    async function submitRename(event) {
        event.preventDefault();
        const card = renameCard;
        const unit = card && findUnit(card.mac);
        const name = $("rename-name").value;
        if (!unit)
            return $("rename-dialog").close();
        if ([...name].length > MAX_NAME_LENGTH)
            return showRenameHint(`The name has ${[...name].length} characters; at most ${MAX_NAME_LENGTH} are allowed.`);
        $("rename-dialog").close();
        if (name === "" || name === unit.unit.name)
            return; // nothing to send, as in the desktop app
        const previous = unitName(unit);
        card.rename.classList.add("pending");
        try {
            const answer = await api("POST", `${unitPath(card.mac)}/rename`, { name });
            applyUnitFromServer({ unit: answer.unit });
            announce(`${previous} is now called ${unitName(answer)}.`);
        } catch (error) {
            announce(`Rename ${previous}: ${error.message}`, true);
        } finally {
            card.rename.classList.remove("pending");
        }
    }

    // ---- groups -----------------------------------------------------------------------------------

    // Muted, unmuted or mixed from the member units' reported mutes (members without a report are left out).
    function groupState(group) {
        let muted = 0;
        let open = 0;
        for (const member of group.members || []) {
            const unit = findUnit(member.unit);
            if (!unit || !hasReport(unit))
                continue;
            const list = member.channelList && member.channelList.length ? member.channelList : allChannelsOf(unit);
            for (const channel of list)
                unit.mutes[channel - 1] ? ++muted : ++open;
        }
        if (muted + open === 0)
            return group.state || "unknown";
        return open === 0 ? "muted" : muted === 0 ? "unmuted" : "mixed";
    }

    const allChannelsOf = (unit) => Array.from({ length: unit.unit.channels }, (_, i) => i + 1);
    const STATE_TEXT = { muted: "Muted", unmuted: "Unmuted", mixed: "Mixed", unknown: "No report" };

    function renderGroups() {
        const list = $("group-list");
        $("groups-empty").hidden = model.groups.length > 0;
        const existing = new Map([...list.children].map((item) => [item.dataset.group, item]));
        list.textContent = "";
        model.groups.forEach((group, index) => {
            let item = existing.get(group.group);
            if (!item || item.dataset.signature !== groupSignature(group))
                item = createGroupItem(group, index);
            item.querySelector(".group-members").textContent = groupMembersText(group);
            const state = groupState(group);
            const badge = item.querySelector(".group-state");
            badge.dataset.state = state;
            badge.lastElementChild.textContent = STATE_TEXT[state] || state;
            list.append(item);
        });
        refreshControls();
    }

    function groupMembersText(group) {
        const members = (group.members || []).map((member) => {
            const unit = findUnit(member.unit);
            return `${unit ? unitName(unit) : member.label || member.unit} ${member.channels}`;
        });
        return members.join(", ") || "no members";
    }

    const groupSignature = (group) => JSON.stringify([group.members, group.note]);

    function createGroupItem(group, index) {
        const name = group.group;
        const fieldId = `group-attenuation-${index}`;
        const attenuation = element("input", {
            className: "group-attenuation",
            attributes: { id: fieldId, type: "number", min: String(MIN_DB), max: "0", step: String(DB_STEP), placeholder: "-6.0", inputmode: "decimal" },
        });
        const mute = button("Mute", "action", () => groupCommand(name, { mute: true }, `Group ${name} muted.`));
        mute.setAttribute("aria-label", `Mute group ${name}`);
        const unmute = button("Unmute", "action", () => groupCommand(name, { mute: false }, `Group ${name} unmuted.`));
        unmute.setAttribute("aria-label", `Unmute group ${name}`);
        const set = button("Set", "action quiet", () => {
            const db = Number(attenuation.value);
            if (attenuation.value.trim() === "" || !Number.isFinite(db) || db > 0 || db < MIN_DB || clampDb(db) !== db)
                return announce(`Give 0 to -127.5 dB in steps of 0.5 dB for group ${name}.`, true);
            groupCommand(name, { attenuationDb: db }, `Group ${name} set to ${formatDb(db)}.`);
        });
        set.setAttribute("aria-label", `Set attenuation of group ${name}`);
        const item = element("li", { className: "group-item" },
            element("div", { className: "group-head" },
                element("h3", { text: name }),
                element("p", { className: "group-state" }, element("span", { className: "group-mark", attributes: { "aria-hidden": "true" } }), element("span"))),
            element("p", { className: "group-members" }),
            group.note ? element("p", { className: "note", text: group.note }) : null,
            element("div", { className: "group-actions" }, mute, unmute,
                element("label", { className: "inline-label", attributes: { for: fieldId }, text: `Attenuation of group ${name} (dB)` }),
                attenuation, set));
        item.dataset.group = name;
        item.dataset.signature = groupSignature(group);
        return item;
    }

    async function groupCommand(name, body, doneText) {
        if (!canChange())
            return;
        groupBusy.add(name);
        renderGroups();
        try {
            const answer = await api("POST", `/api/groups/${encodeURIComponent(name)}`, body);
            applyResults(answer.results);
            announce(answer.ok === false ? `Group ${name}: ${resultProblems(answer.results)}` : doneText, answer.ok === false);
        } catch (error) {
            if (error.body && error.body.results)
                applyResults(error.body.results);
            announce(`Group ${name}: ${error.body && error.body.results ? resultProblems(error.body.results) : error.message}`, true);
        } finally {
            groupBusy.delete(name);
            renderGroups();
        }
    }

    function applyResults(results) {
        for (const result of results || [])
            if (result.unit && result.result !== "dryRun")
                applyUnitFromServer(result);
    }

    const RESULT_TEXT = { applied: "applied", unchanged: "already so", missing: "missing", notConfirmed: "not confirmed", dryRun: "would change" };

    function resultProblems(results) {
        const problems = (results || [])
            .filter((result) => result.result !== "applied" && result.result !== "unchanged")
            .map((result) => `${unitName(result)} ${RESULT_TEXT[result.result] || result.result}${result.message ? ` (${result.message})` : ""}`);
        return problems.join("; ") || "the server reports a problem";
    }

    // ---- snapshots --------------------------------------------------------------------------------

    function renderSnapshots() {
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

    function setSnapshotState(state) {
        if (!state)
            return;
        if (state.active !== undefined)
            model.snapshots.active = state.active || "";
        if (state.modified !== undefined)
            model.snapshots.modified = state.modified;
        renderSnapshots();
    }

    async function refreshShow() {
        try {
            const [snapshots, groups] = await Promise.all([api("GET", "/api/snapshots"), api("GET", "/api/groups")]);
            model.snapshots = { active: snapshots.active || "", modified: snapshots.modified, list: snapshots.snapshots || [] };
            model.groups = Array.isArray(groups) ? groups : [];
            model.groupsOfUnit = new Map();
            for (const group of model.groups)
                for (const member of group.members || []) {
                    const key = macKey(member.unit);
                    model.groupsOfUnit.set(key, [...(model.groupsOfUnit.get(key) || []), group.group]);
                }
            renderSnapshots();
            renderGroups();
            applyFilter();
        } catch (error) {
            log(`Reading the show: ${error.message}`, "error");
        }
        model.showKnown = true;
        finishLoading();
    }

    let recallName = "";

    function describeDryRun(result) {
        if (result.result === "missing")
            return `missing${result.message ? `: ${result.message}` : ""}; left as it is`;
        if (result.result === "unchanged")
            return "already so";
        const changes = [];
        if (result.mute && result.mute.length)
            changes.push(`mute ${channelRanges(result.mute)}`);
        if (result.unmute && result.unmute.length)
            changes.push(`unmute ${channelRanges(result.unmute)}`);
        if (result.attenuationDb && result.attenuationDb.from !== result.attenuationDb.to)
            changes.push(`attenuation ${formatDb(result.attenuationDb.from)} to ${formatDb(result.attenuationDb.to)}`);
        return changes.length ? changes.join(", ") : "already so";
    }

    async function openRecallDialog(name) {
        if (!canChange())
            return;
        recallName = name;
        $("recall-title").textContent = `Recall snapshot ${name}?`;
        $("recall-summary").textContent = "Working out what would change\u2026";
        $("recall-changes").textContent = "";
        $("recall-dialog").showModal();
        $("recall-cancel").focus();
        try {
            const answer = await api("POST", `/api/snapshots/${encodeURIComponent(name)}/recall`, { dryRun: true });
            if (recallName !== name)
                return;
            const results = answer.results || [];
            const changing = results.filter((result) => describeDryRun(result) !== "already so").length;
            $("recall-summary").textContent = changing ? `${changing} of ${results.length} units would change:` : "Every unit already matches this snapshot.";
            for (const result of results)
                $("recall-changes").append(element("li", {}, element("strong", { text: unitName(result) }), `: ${describeDryRun(result)}`));
        } catch (error) {
            $("recall-summary").textContent = `What would change is not known (${error.message}).`;
        }
    }

    async function recallSnapshot(event) {
        event.preventDefault();
        const name = recallName;
        $("recall-dialog").close();
        recallName = "";
        announce(`Recalling ${name}\u2026`);
        try {
            const answer = await api("POST", `/api/snapshots/${encodeURIComponent(name)}/recall`, {});
            applyResults(answer.results);
            announce(answer.ok === false ? `Recall ${name}: ${resultProblems(answer.results)}` : `Snapshot ${name} recalled.`, answer.ok === false);
        } catch (error) {
            if (error.body && error.body.results)
                applyResults(error.body.results);
            announce(`Recall ${name}: ${error.body && error.body.results ? resultProblems(error.body.results) : error.message}`, true);
        }
    }

    async function saveSnapshot(event) {
        event.preventDefault();
        if (!canChange())
            return;
        const name = $("snapshot-name").value.trim();
        if (!name)
            return announce("Give the snapshot a name.", true);
        const body = { name, note: $("snapshot-note").value, allowMissing: $("snapshot-allow-missing").checked };
        try {
            const answer = await api("POST", "/api/snapshots", body);
            const missing = answer.missing && answer.missing.length ? ` Not in it: ${answer.missing.join("; ")}` : "";
            announce(`Saved snapshot ${answer.snapshot || name} of ${(answer.units || []).length} units.${missing}`);
            $("snapshot-name").value = "";
            $("snapshot-note").value = "";
            refreshShow();
        } catch (error) {
            announce(`Save ${name}: ${error.message}`, true);
        }
    }

    // ---- scan and logout --------------------------------------------------------------------------

    function setScanning(scanning) {
        model.scanning = scanning;
        $("scan").textContent = scanning ? "Scanning\u2026" : "Scan";
        $("scan").setAttribute("aria-busy", String(scanning));
        refreshControls();
    }

    async function scan() {
        if (!canChange())
            return;
        try {
            await api("POST", "/api/scan");
            setScanning(true);
        } catch (error) {
            announce(`Scan: ${error.message}`, true);
        }
    }

    async function logout() {
        try {
            await api("POST", "/api/logout");
        } catch (error) {
            // The session ends either way; the login page says what to do next.
        }
        window.location.assign("/login");
    }

    // ---- live events ------------------------------------------------------------------------------

    function setOnline(online) {
        model.online = online;
        document.body.classList.toggle("offline", !online);
        $("offline-banner").hidden = online;
        const connection = $("connection");
        connection.dataset.state = online ? "online" : "offline";
        $("connection-text").textContent = online ? "Live" : "Offline";
        refreshControls();
    }

    function connect() {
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
        default:
            break;
        }
    }

    // ---- start ------------------------------------------------------------------------------------

    async function start() {
        $("scan").addEventListener("click", scan);
        $("logout").addEventListener("click", logout);
        $("rename-form").addEventListener("submit", submitRename);
        $("rename-name").addEventListener("input", filterRenameInput);
        $("rename-cancel").addEventListener("click", () => $("rename-dialog").close());
        $("recall-form").addEventListener("submit", recallSnapshot);
        $("recall-cancel").addEventListener("click", () => {
            recallName = "";
            $("recall-dialog").close();
        });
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

    document.addEventListener("DOMContentLoaded", start);
})();

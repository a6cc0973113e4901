// The unit cards: one per unit, showing what it last reported; a change in flight is only marked as
// pending until the unit's report (or an error) settles it.
import { DB_STEP, MIN_DB, element, formatDb } from "./dom.js";
import { canChange, findUnit, hasReport, macKey, unitName } from "./model.js";
import { addControls } from "./page.js";

export const cards = new Map(); // macKey -> the card's elements and its changes in flight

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

export function createCard(unit) {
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

function linkState(unit) {
    if (unit.missing)
        return { state: "missing", text: "Missing" };
    return unit.connected ? { state: "connected", text: "Connected" } : { state: "not-connected", text: "Not connected" };
}

export function updateCard(card) {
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
export function showAttenuation(card, db, pending) {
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

addControls(() => {
    for (const card of cards.values())
        updateCardControls(card);
});

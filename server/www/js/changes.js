// What the cards' controls do: changes to a unit, sent to the server, which answers once the unit's
// report shows them.
import { api, unitPath } from "./api.js";
import { cards, showAttenuation, updateCard } from "./cards.js";
import { DB_STEP, clampDb } from "./dom.js";
import { announce } from "./log.js";
import { canChange, findUnit, hasReport, nameOfReference } from "./model.js";
import { openRenameDialog } from "./rename.js";
import { applyUnitFromServer } from "./units.js";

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

const allChannels = (card) => Array.from({ length: card.channels }, (_, i) => i + 1);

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

// The cards' controls, by what they are marked to do.
export function listenToCards(list) {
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

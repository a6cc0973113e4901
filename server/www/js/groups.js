// The show's groups: their members, the state the server publishes for each (muted, unmuted or mixed,
// from what the member units report) and the group commands.
import { api } from "./api.js";
import { $, DB_STEP, MIN_DB, button, clampDb, element, formatDb } from "./dom.js";
import { announce } from "./log.js";
import { canChange, findUnit, macKey, model, unitName } from "./model.js";
import { addControls, refreshControls } from "./page.js";
import { applyResults, resultProblems } from "./results.js";
import { afterUnitsShown } from "./units.js";

const STATE_TEXT = { muted: "Muted", unmuted: "Unmuted", mixed: "Mixed", unknown: "No report" };
const STATE_KEYS = ["state", "reportedState", "attenuationDb"];
const groupBusy = new Set();

// Each group's state as the live feed last told it, numbered: a list of the groups that was asked for
// before the feed told it does not take it back.
const toldStates = new Map(); // group name -> { number, state }
let toldCount = 0;

// Taken before the groups are read, and handed to setGroups() with what was read.
export const groupsReadMark = () => toldCount;

export function setGroups(groups, mark) {
    model.groups = Array.isArray(groups) ? groups : [];
    model.groupsOfUnit = new Map();
    for (const group of model.groups) {
        const told = toldStates.get(group.group);
        if (told && told.number > mark)
            Object.assign(group, told.state);
        for (const member of group.members || []) {
            const key = macKey(member.unit);
            model.groupsOfUnit.set(key, [...(model.groupsOfUnit.get(key) || []), group.group]);
        }
    }
    renderGroups();
}

// A "group" event of the live feed: one group's state now.
export function applyGroupState(event) {
    const state = {};
    for (const key of STATE_KEYS)
        if (event[key] !== undefined)
            state[key] = event[key];
    toldStates.set(event.group, { number: ++toldCount, state });
    const group = model.groups.find((candidate) => candidate.group === event.group);
    if (group) {
        Object.assign(group, state);
        renderGroups();
    }
}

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
        const state = group.reportedState || "unknown";
        const badge = item.querySelector(".group-state");
        badge.dataset.state = state;
        badge.lastElementChild.textContent = STATE_TEXT[state] || state;
        list.append(item);
    });
    refreshControls();
}

afterUnitsShown(renderGroups);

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

addControls((allowed) => {
    for (const item of document.querySelectorAll(".group-item"))
        for (const control of item.querySelectorAll("button, input"))
            control.disabled = !allowed || groupBusy.has(item.dataset.group);
});

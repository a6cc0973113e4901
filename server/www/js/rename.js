// The rename dialog.
import { api, unitPath } from "./api.js";
import { $ } from "./dom.js";
import { announce } from "./log.js";
import { canChange, findUnit, unitName } from "./model.js";
import { applyUnitFromServer } from "./units.js";

const MAX_NAME_LENGTH = 29;
const NAME_CHARACTER = /[A-Za-z0-9_\-. ]/;
let renameCard = null;

export function openRenameDialog(card) {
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
export function filterRenameInput() {
    const input = $("rename-name");
    const dropped = [...input.value].filter((c) => !NAME_CHARACTER.test(c));
    if (dropped.length === 0)
        return;
    const caret = input.selectionStart - dropped.length;
    input.value = [...input.value].filter((c) => NAME_CHARACTER.test(c)).join("");
    input.setSelectionRange(Math.max(0, caret), Math.max(0, caret));
    showRenameHint(`Left out: ${[...new Set(dropped)].join(" ")} (only letters, digits, underscore, hyphen, period and space)`);
}

export async function submitRename(event) {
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

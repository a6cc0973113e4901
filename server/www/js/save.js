// The form that saves the units' state as a snapshot.
import { api } from "./api.js";
import { $ } from "./dom.js";
import { announce } from "./log.js";
import { canChange } from "./model.js";
import { refreshShow } from "./show.js";

export async function saveSnapshot(event) {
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

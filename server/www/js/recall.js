// The recall dialog: what a recall would change, then the recall itself.
import { api } from "./api.js";
import { $, channelRanges, element, formatDb } from "./dom.js";
import { announce } from "./log.js";
import { canChange, unitName } from "./model.js";
import { applyResults, resultProblems } from "./results.js";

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

export async function openRecallDialog(name) {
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

export function cancelRecall() {
    recallName = "";
    $("recall-dialog").close();
}

export async function recallSnapshot(event) {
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

// The per-unit results of a recall or a group command.
import { unitName } from "./model.js";
import { applyUnitFromServer } from "./units.js";

const RESULT_TEXT = { applied: "applied", unchanged: "already so", missing: "missing", notConfirmed: "not confirmed", dryRun: "would change" };

// Each result carries its unit as the server holds it afterwards.
export function applyResults(results) {
    for (const result of results || [])
        if (result.unit && result.result !== "dryRun")
            applyUnitFromServer(result);
}

export function resultProblems(results) {
    const problems = (results || [])
        .filter((result) => result.result !== "applied" && result.result !== "unchanged")
        .map((result) => `${unitName(result)} ${RESULT_TEXT[result.result] || result.result}${result.message ? ` (${result.message})` : ""}`);
    return problems.join("; ") || "the server reports a problem";
}

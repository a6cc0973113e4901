// The Scan button, and whether a scan runs.
import { api } from "./api.js";
import { $ } from "./dom.js";
import { announce } from "./log.js";
import { canChange, model } from "./model.js";
import { addControls, refreshControls } from "./page.js";

export function setScanning(scanning) {
    model.scanning = scanning;
    $("scan").textContent = scanning ? "Scanning\u2026" : "Scan";
    $("scan").setAttribute("aria-busy", String(scanning));
    refreshControls();
}

export async function scan() {
    if (!canChange())
        return;
    try {
        await api("POST", "/api/scan");
        setScanning(true);
    } catch (error) {
        announce(`Scan: ${error.message}`, true);
    }
}

addControls((allowed) => {
    $("scan").disabled = !allowed || model.scanning;
});

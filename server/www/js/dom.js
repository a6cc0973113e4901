// Small helpers for building the page and writing its values.

export const MIN_DB = -127.5;
export const DB_STEP = 0.5;

export const $ = (id) => document.getElementById(id);

export function element(tag, options = {}, ...children) {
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

export function button(text, className, onClick) {
    const node = element("button", { className, text, attributes: { type: "button" } });
    node.addEventListener("click", onClick);
    return node;
}

export const formatDb = (db) => `${Number(db).toFixed(1)} dB`;
export const clampDb = (db) => Math.min(0, Math.max(MIN_DB, Math.round(db / DB_STEP) * DB_STEP));

// "21:04:09" in local time. Formatted by hand: the first toLocaleTimeString() of a page costs about
// a tenth of a second, which the first units would wait for.
export function clockTime(isoTime) {
    const date = isoTime ? new Date(isoTime) : new Date();
    return [date.getHours(), date.getMinutes(), date.getSeconds()].map((part) => String(part).padStart(2, "0")).join(":");
}

export function channelRanges(channels) {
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

// The status line and the event log.
import { $, clockTime, element } from "./dom.js";

const MAX_LOG_LINES = 200;
const INFO_VISIBLE_MS = 8000;
let statusTimer = null;

// The status line has a fixed height, so a long message may be cut short there: an error is also
// written whole to the event log, and the line's tooltip holds it too.
export function announce(text, isError = false, logged = false) {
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
export function log(text, kind = "info", isoTime = "") {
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

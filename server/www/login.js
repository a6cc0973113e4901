// Says so when the last passphrase was wrong (the server sends the browser back with ?failed=1). The
// message's line is always there, so the field and the button stay where they are.
"use strict";
document.addEventListener("DOMContentLoaded", () => {
    if (new URLSearchParams(window.location.search).has("failed"))
        document.getElementById("login-failed").textContent = "Wrong passphrase. Please try again.";
});

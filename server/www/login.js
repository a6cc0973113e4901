// Says so when the last passphrase was wrong (the server sends the browser back with ?failed=1).
"use strict";
document.addEventListener("DOMContentLoaded", () => {
    if (new URLSearchParams(window.location.search).has("failed"))
        document.getElementById("login-failed").hidden = false;
});

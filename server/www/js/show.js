// The show's groups and snapshots, read from the server whenever it says the show changed.
import { api } from "./api.js";
import { applyFilter } from "./filter.js";
import { groupsReadMark, setGroups } from "./groups.js";
import { log } from "./log.js";
import { model } from "./model.js";
import { finishLoading } from "./page.js";
import { renderSnapshots } from "./snapshots.js";

export async function refreshShow() {
    try {
        const mark = groupsReadMark();
        const [snapshots, groups] = await Promise.all([api("GET", "/api/snapshots"), api("GET", "/api/groups")]);
        model.snapshots = { active: snapshots.active || "", modified: snapshots.modified, list: snapshots.snapshots || [] };
        renderSnapshots();
        setGroups(groups, mark);
        applyFilter();
    } catch (error) {
        log(`Reading the show: ${error.message}`, "error");
    }
    model.showKnown = true;
    finishLoading();
}

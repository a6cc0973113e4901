// The page's copy of what the server says: the units as they last reported, the show's groups and
// snapshots, and who may change things. The page keeps nothing of its own about a unit.

export const model = {
    role: "viewer", // until the server says otherwise, nothing can be changed
    online: false,
    instance: "",
    sequence: null,
    units: [], // in the order the server found them
    unitsByKey: new Map(), // macKey -> the same objects as in units
    groupsOfUnit: new Map(), // macKey -> the names of the groups it is in
    unitsKnown: false, // the first whole state has come
    showKnown: false, // the show's groups and snapshots have been read (or could not be)
    snapshots: { active: "", modified: null, list: [] },
    groups: [],
    scanning: false,
};

export const macKey = (mac) => String(mac || "").toLowerCase().replace(/[^0-9a-f]/g, "");
export const hasReport = (unit) => Array.isArray(unit.mutes);
export const canChange = () => model.role === "operator" && model.online;

export function findUnit(mac) {
    return model.unitsByKey.get(macKey(mac));
}

export function unitName(unit) {
    const record = unit && unit.unit ? unit.unit : unit;
    return (record && record.name) || (record && record.mac) || "unknown unit";
}

// The name of a unit an event or result refers to, whether it carries a record or only a MAC.
export function nameOfReference(reference) {
    if (typeof reference === "string") {
        const unit = findUnit(reference);
        return unit ? unitName(unit) : reference;
    }
    return unitName(reference);
}

// Takes a unit object (as /api/units and the events carry it) into the model, keeping what it leaves out.
export function mergeUnit(update) {
    if (!update || !update.unit || !update.unit.mac)
        return null;
    let unit = findUnit(update.unit.mac);
    if (!unit) {
        unit = { unit: update.unit, connected: false, missing: false };
        model.units.push(unit);
        model.unitsByKey.set(macKey(update.unit.mac), unit);
    }
    for (const key of ["unit", "connected", "attenuationDb", "attenuationCode", "muted", "mutes", "missing"])
        if (update[key] !== undefined)
            unit[key] = update[key];
    return unit;
}

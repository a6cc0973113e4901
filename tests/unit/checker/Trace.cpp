/*
 * Judges a recorded history by rules, one unit at a time, and gathers violations and measurements
 * in a single findings object. For each unit named in the log, the events are first sorted into
 * status requests, reports, sets of the model and changes from outside. Each set is then matched
 * to the report it was made from. Answers given to front ends are compared with sets and reports,
 * and the end states with each other. The count of surviving outside changes comes last, as it
 * uses the matched reports.
 */
#include "tests/unit/checker/Trace.h"

#include <algorithm>
#include <sstream>

namespace checker
{
namespace
{
using State = std::array<int, FieldCount>;

// Mutes become 0 or 1 in all three overloads, so states from the log, the unit and the model
// compare with a plain ==. Values the event lacks read as 0.
State stateOf(const SimEvent& event)
{
    State state{};
    for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
        state[channel] = event.mutes && (*event.mutes)[channel] != 0 ? 1 : 0;
    state[AttenuationField] = event.attenuation.value_or(0);
    return state;
}

State stateOf(const SimUnitState& unit)
{
    State state{};
    for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
        state[channel] = unit.mutes[channel] != 0 ? 1 : 0;
    state[AttenuationField] = unit.attenuation;
    return state;
}

State stateOf(const UnitStateReport& report)
{
    State state{};
    for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
        state[channel] = report.mutes[channel] ? 1 : 0;
    state[AttenuationField] = report.attenuationCode;
    return state;
}

// Looks at the named fields alone; the others may hold anything. An empty set of values is shown
// by every state.
bool shows(const State& state, const FieldValues& values)
{
    return std::all_of(values.begin(), values.end(),
                       [&](const auto& field) { return state[field.first] == field.second; });
}

std::string at(double ms)
{
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(1);
    text << ms << " ms";
    return text.str();
}

// One set of the model as the unit received it, with the report it was made from.
struct ModelSet
{
    double timeMs = 0;
    uint64_t connection = 0;
    State state{};
    // Empty until checkSets finds the report. A set that stays without one is never blamed for
    // undoing an outside change.
    std::optional<double> baseMs;
    State base{};
};

struct Report
{
    double timeMs = 0;
    uint64_t connection = 0;
    State state{};
};

// A change made from outside the model: a set of the other controller, or one made at the unit.
struct OutsideWrite
{
    double timeMs = 0;
    std::map<std::size_t, int> changed; // fields it changed, and to what
};

// Checks one unit. It keeps references to the trace and the findings, so both must outlive it, and
// findings of several units add up in the same object.
class UnitCheck
{
public:
    UnitCheck(const Trace& history, const std::string& unitMac, Findings& runFindings)
        : trace(history), unit(unitMac), findings(runFindings)
    {
    }

    // The order matters: the checks read the lists that readLog fills, and countSurvivors needs
    // the base reports that checkSets stores. Meant for one call per object, since readLog
    // appends.
    void run()
    {
        readLog();
        checkSets();
        checkAnswers();
        checkFinalState();
        countSurvivors();
    }

private:
    void violation(const std::string& rule, const std::string& detail)
    {
        findings.violations.push_back({rule, unit + ": " + detail});
    }

    // The lists keep the order of the log, and later steps take a higher index to mean a later
    // event, so the log has to be in time order.
    void readLog()
    {
        for (const auto& event : trace.unitLog)
        {
            if (event.unit != unit || event.service != SimEvent::Control)
                continue;
            const bool other = trace.otherControllerConnections.count(event.connection) != 0;
            // A change made at the unit and a set by the other controller are treated alike: both
            // alter the state without the model having asked.
            if (event.is(SimEvent::Control, SimEvent::Local) || (other && isSet(event)))
            {
                noteWrite(event, true);
                continue;
            }
            // Drops the rest of the other controller's traffic, so a report that answered it can't
            // pass as the base of a model set.
            if (other || event.connection == 0)
                continue;
            if (event.isMessage(SimEvent::Control, StatusRequest))
                statusRequests[event.connection].push_back(event.timeMs);
            else if (event.is(SimEvent::Control, SimEvent::Report))
                reports.push_back({event.timeMs, event.connection, stateOf(event)});
            else if (isSet(event))
            {
                ModelSet set;
                set.timeMs = event.timeMs;
                set.connection = event.connection;
                set.state = stateOf(event);
                sets.push_back(set);
                noteWrite(event, false);
            }
        }
    }

    static bool isSet(const SimEvent& event)
    {
        return event.isMessage(SimEvent::Control, UnitStateMessage) && event.mutes.has_value();
    }

    // Keeps the unit's state as the log tells it, and what changes from outside changed.
    void noteWrite(const SimEvent& event, bool outside)
    {
        const State next = stateOf(event);
        if (outside)
        {
            // Only fields that differ from the last known state count as changed. If the
            // attenuation goes from 10 to 20 and the mutes stay, just the attenuation is noted.
            // Before the first write nothing is known, so all fields count. A write that changes
            // nothing is not recorded.
            OutsideWrite write{event.timeMs, {}};
            for (std::size_t field = 0; field < FieldCount; ++field)
                if (!current || (*current)[field] != next[field])
                    write.changed[field] = next[field];
            if (!write.changed.empty())
                outsideWrites.push_back(write);
        }
        // Sets of the model move this on too; otherwise the next outside write would be compared
        // with an outdated state and credited with changes it did not make.
        current = next;
        lastWrite = next;
    }

    // A front end of this process asked for this value of this field, and its change was still
    // waiting when the report the set was made from was made.
    bool asked(std::size_t field, int value, double setMs, double baseMs) const
    {
        return std::any_of(trace.requests.begin(), trace.requests.end(),
                           [&](const Request& request)
                           {
                               if (!request.frontEnd || request.unit != unit || request.issuedMs >= setMs)
                                   return false;
                               const auto found = request.values.find(field);
                               // A request answered before the report was made can't explain a
                               // difference from it: answered at 120 ms, it doesn't excuse a set
                               // based on a report of 150 ms. A request without an answer counts
                               // as still waiting.
                               return found != request.values.end() && found->second == value &&
                                      (!request.resolvedMs || *request.resolvedMs > baseMs);
                           });
    }

    // The fields where the set differs from the report that no front end asked for (with its change
    // still waiting when the report was made).
    std::vector<std::size_t> unasked(const ModelSet& set, const Report& report) const
    {
        std::vector<std::size_t> fields;
        for (std::size_t field = 0; field < FieldCount; ++field)
            if (set.state[field] != report.state[field] &&
                !asked(field, set.state[field], set.timeMs, report.timeMs))
                fields.push_back(field);
        return fields;
    }

    // Each set is made from a report of its own connection, asked for just before: the newest made
    // before the set arrived, or one made a moment earlier (a report the unit sent while the set was on
    // its way crosses it). No two sets are made from one report.
    void checkSets()
    {
        // One flag per report, at the same index, set once a set has claimed it.
        std::vector<bool> used(reports.size(), false);
        for (auto& set : sets)
        {
            ++findings.modelSets;
            const std::string which =
                "set at " + at(set.timeMs) + " on connection " + std::to_string(set.connection);
            const auto& requests = statusRequests[set.connection];
            // The first request is the earliest, so if it isn't before the set, none is.
            if (requests.empty() || requests.front() >= set.timeMs)
            {
                violation("each set is made from a report asked for just before it",
                          which + " came before any status request on its connection (left over from an "
                                  "earlier one?)");
                continue;
            }
            std::optional<std::size_t> newest;
            // Later matches overwrite earlier ones, which leaves the last report on this
            // connection that is not newer than the set.
            for (std::size_t index = 0; index < reports.size(); ++index)
                if (reports[index].connection == set.connection && reports[index].timeMs <= set.timeMs)
                    newest = index;
            if (!newest)
            {
                violation("each set is made from a report asked for just before it",
                          which + " came before any report on its connection");
                continue;
            }
            std::optional<std::size_t> base;
            // Walks back from the newest report to index 0. The decrement sits in the condition
            // because the index is unsigned: starting from 2, the body sees 2, 1 and 0.
            for (std::size_t index = *newest + 1; index-- > 0;)
            {
                const Report& report = reports[index];
                // With an allowance of 5 ms and the newest report at 100 ms, reports from 95 ms on
                // may still be the base; anything older ends the search.
                if (report.timeMs < reports[*newest].timeMs - trace.crossingAllowanceMs)
                    break;
                if (report.connection == set.connection && !used[index] && unasked(set, report).empty())
                {
                    base = index;
                    break;
                }
            }
            if (!base)
            {
                // Explains the failure against the newest report. If no field is unasked there,
                // that report was turned down only because an earlier set had used it, and the
                // message says so.
                std::string fields;
                for (std::size_t field : unasked(set, reports[*newest]))
                    fields += (fields.empty() ? "" : ", ") + fieldName(field) + " = " +
                              std::to_string(set.state[field]) +
                              " (the report: " + std::to_string(reports[*newest].state[field]) + ")";
                violation("a field no front end asked to change carries the report's value",
                          which + (fields.empty()
                                       ? std::string(" reuses the report of an earlier set")
                                       : " sends " + fields + ", which neither the report made at " +
                                             at(reports[*newest].timeMs) + " nor a front end asked for"));
                continue;
            }
            // Claims the report, so a second set can't be matched to it, and keeps its values for
            // countSurvivors.
            used[*base] = true;
            set.baseMs = reports[*base].timeMs;
            set.base = reports[*base].state;
            // Recorded even when it breaks the limit below. A report at 100 ms and a set at 103.5
            // ms give a window of 3.5 ms.
            findings.windowsMs.push_back(set.timeMs - *set.baseMs);
            if (set.timeMs - *set.baseMs > trace.windowLimitMs)
                violation("each set is made from a report asked for just before it",
                          which + " reached the unit " + at(set.timeMs - *set.baseMs) +
                              " after the report it was made from");
        }
    }

    // A set of the model in the time, and a report made after it on its connection, both showing `values`.
    bool shownAfterASet(const FieldValues& values, double fromMs, double untilMs, bool setMustShow) const
    {
        for (const auto& set : sets)
        {
            if (set.timeMs <= fromMs || set.timeMs >= untilMs)
                continue;
            // For an applied change the set itself has to carry the requested values. For a
            // superseded one it may carry others.
            if (setMustShow && !shows(set.state, values))
                continue;
            // What this set sent for the requested fields. If a request to mute channel 1 was
            // replaced by a set that unmutes it, the report has to show it unmuted.
            FieldValues carried;
            for (const auto& [field, value] : values)
                carried[field] = set.state[field];
            for (const auto& report : reports)
                if (report.connection == set.connection && report.timeMs > set.timeMs &&
                    report.timeMs < untilMs && shows(report.state, carried))
                    return true;
        }
        return false;
    }

    void checkAnswers()
    {
        for (const auto& request : trace.requests)
        {
            // Unanswered requests are passed over here, and so are writers that are not front
            // ends.
            if (!request.frontEnd || request.unit != unit || !request.outcome || !request.resolvedMs)
                continue;
            const std::string what = request.writer + " change " + std::to_string(request.id) +
                                     " issued at " + at(request.issuedMs) + ", answered at " +
                                     at(*request.resolvedMs);
            if (*request.outcome == ChangeOutcome::Applied &&
                !shownAfterASet(request.values, request.issuedMs, *request.resolvedMs, true))
                violation("applied only when a report shows it",
                          what + " as applied, but no report after a set of it showed it");
            if (*request.outcome == ChangeOutcome::Superseded &&
                !shownAfterASet(request.values, request.issuedMs, *request.resolvedMs, false))
                violation("superseded only when what replaced it was applied",
                          what + " as superseded, but no report showed the set that replaced it");
        }
    }

    void checkFinalState()
    {
        const auto unitState = trace.finalUnitState.find(unit);
        if (unitState == trace.finalUnitState.end())
            return;
        const State held = stateOf(unitState->second);
        // A unit that logged no write has nothing to compare, so its end state is accepted as it
        // is.
        if (lastWrite && *lastWrite != held)
            violation("the final state is the last write the unit received",
                      "the unit holds a state other than the last set or change it logged");
        const auto model = trace.finalModelReport.find(unit);
        if (model == trace.finalModelReport.end() || !model->second)
            violation("the model ends with the unit's state",
                      "the model has no report of the unit at the end");
        else if (stateOf(*model->second) != held)
            violation("the model ends with the unit's state",
                      "the model's last report differs from the unit");
        // Mirrors are measured against the unit's own state, like the model's report. A missing or
        // empty mirror is a violation too.
        for (const auto& subscriber : trace.subscribers)
        {
            const auto mirrored = subscriber.mirror.find(unit);
            if (mirrored == subscriber.mirror.end() || !mirrored->second ||
                stateOf(*mirrored->second) != held)
                violation("a subscriber that fell behind gets the units again",
                          subscriber.name + " ends with a state of the unit other than the model's");
        }
    }

    // A change from outside survives unless a set of the model undoes it before anyone changes that
    // field again: the unavoidable window, measured rather than forbidden.
    void countSurvivors()
    {
        for (std::size_t index = 0; index < outsideWrites.size(); ++index)
        {
            const OutsideWrite& write = outsideWrites[index];
            for (const auto& change : write.changed)
            {
                // The lambda below captures these two references; structured bindings can't be
                // captured before C++20.
                const auto& field = change.first;
                const auto& value = change.second;
                // Stands for no later outside change of this field, so the period stays open to
                // the end of the history.
                double nextMs = 1e300;
                for (std::size_t later = index + 1; later < outsideWrites.size(); ++later)
                    if (outsideWrites[later].changed.count(field) != 0)
                    {
                        nextMs = outsideWrites[later].timeMs;
                        break;
                    }
                // A set undoes the change when it merely carries an old value forward. Say the
                // attenuation is set to 20 from outside: a later set sending 10 from a report of
                // 10 undoes it, while one sending 15 from a report of 20 is a deliberate change
                // and doesn't count.
                const bool undone = std::any_of(sets.begin(), sets.end(),
                                                [&](const ModelSet& set)
                                                {
                                                    return set.timeMs > write.timeMs && set.timeMs < nextMs &&
                                                           set.baseMs && set.state[field] != value &&
                                                           set.state[field] == set.base[field];
                                                });
                // Counted per field: an outside write that changed two fields adds two.
                ++findings.outsideChanges;
                if (!undone)
                    ++findings.outsideSurvived;
            }
        }
    }

    const Trace& trace;
    const std::string unit;
    Findings& findings;
    std::map<uint64_t, std::vector<double>> statusRequests; // per connection: when each arrived
    std::vector<ModelSet> sets;
    std::vector<Report> reports;
    std::vector<OutsideWrite> outsideWrites;
    std::optional<State> current;
    std::optional<State> lastWrite;
};
} // namespace

std::string fieldName(std::size_t field)
{
    return field == AttenuationField ? std::string("the attenuation")
                                     : "channel " + std::to_string(field + 1);
}

// Keeps just the fields the change touches. With mask 0b101 and muted bits 0b001, field 0 becomes
// 1, field 2 becomes 0 and field 1 is left out. Muted bits outside the mask are ignored.
FieldValues valuesOf(const UnitChange& change)
{
    FieldValues values;
    for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
        if ((change.muteMask >> channel) & 1u)
            values[channel] = (change.mutedBits >> channel) & 1u;
    if (change.attenuationCode)
        values[AttenuationField] = *change.attenuationCode;
    return values;
}

Findings check(const Trace& trace)
{
    Findings findings;
    // Names come from the log, so a unit without any logged event is not checked. The set visits
    // each name once, in sorted order.
    std::set<std::string> units;
    for (const auto& event : trace.unitLog)
        if (!event.unit.empty())
            units.insert(event.unit);
    for (const auto& unit : units)
        UnitCheck(trace, unit, findings).run();
    // Problems of the run itself carry no unit prefix and follow the violations of the units.
    for (const auto& problem : trace.runProblems)
        findings.violations.push_back({"every writer gets an answer", problem});
    return findings;
}
} // namespace checker

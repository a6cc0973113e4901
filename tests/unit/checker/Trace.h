#pragma once

#include "tools/oru-unit-sim/SimEvent.h"
#include "tools/oru-unit-sim/SimUnitConfig.h"
#include "unit/UnitChange.h"
#include "unit/UnitEvent.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What one history left behind, on the simulator's clock (milliseconds since it was made): what every
// writer asked for and what it was told, and the simulator's own log of every set each unit received
// and every report it made, per connection and in order.
namespace checker
{
// Sanitizers slow every thread down: a set takes longer on its way, and more reports cross it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double CrossingAllowanceMs = 400;
#else
constexpr double CrossingAllowanceMs = 100;
#endif

// A field of a unit's state: channel mutes 0..23, then the attenuation.
constexpr std::size_t AttenuationField = 24;
constexpr std::size_t FieldCount = 25;
std::string fieldName(std::size_t field);

// The fields a change sets and the values it sets them to.
using FieldValues = std::map<std::size_t, int>;
FieldValues valuesOf(const UnitChange& change);

struct Request
{
    uint64_t id = 0;
    std::string writer;    // "cli", "api 2", "osc", "laptop", "panel"
    bool frontEnd = false; // through the model of this process (cli, api, osc)
    std::string unit;      // MAC text
    FieldValues values;
    double issuedMs = 0;
    // When the writer learnt the outcome; for a writer that never learns it (OSC), an upper bound.
    std::optional<double> resolvedMs;
    std::optional<ChangeOutcome> outcome; // when the writer was told one
    std::string message;
};

// A subscriber that stopped reading for a while, and what it made of the events once it read again.
struct SubscriberCheck
{
    std::string name;
    bool sawOverflow = false;
    std::map<std::string, std::optional<UnitStateReport>> mirror; // unit MAC -> reported state
    std::map<std::string, bool> connected;
};

struct Trace
{
    uint64_t seed = 0;
    std::string row;
    std::vector<SimEvent> unitLog;
    std::vector<Request> requests;
    // Control connections (the simulator's numbers) that belong to the second controller, not the model.
    std::set<uint64_t> otherControllerConnections;
    // The longest a set may take to reach the unit after the report it was made from was made.
    double windowLimitMs = 1000;
    // How much older than the newest report before a set the report it was made from may be: reports
    // the unit sent while the set was on its way cross it.
    double crossingAllowanceMs = CrossingAllowanceMs;
    // After the writers stopped: each unit's state, and the model's last report of it.
    std::map<std::string, SimUnitState> finalUnitState;
    std::map<std::string, std::optional<UnitStateReport>> finalModelReport;
    std::map<std::string, bool> finalModelConnected;
    std::vector<SubscriberCheck> subscribers;
    std::vector<std::string> runProblems; // what went wrong while running (a writer without an answer...)
};

struct Violation
{
    std::string rule;
    std::string detail;
};

struct Findings
{
    std::vector<Violation> violations;
    std::vector<double> windowsMs;   // per set: from the report it was made from to its arrival
    std::size_t outsideChanges = 0;  // sets by the other controller and changes at the unit
    std::size_t outsideSurvived = 0; // of those, not undone by a set of the model
    std::size_t modelSets = 0;
};

// Checks the rule and the answers of one history.
Findings check(const Trace& trace);
} // namespace checker

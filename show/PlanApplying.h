#pragma once

#include "show/ShowPlan.h"
#include "unit/UnitHub.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A recall or a group command carried out through the model of the units: every unit's part of the
// plans handed to the model at once, so each goes through its read-modify-write rule, and each unit's
// result named as the show's commands name it. The command line, the web API and the OSC bridge are
// adapters over this: they say which units can take their part, and show the results their own way.
namespace PlanApplying
{
// A unit's result: "applied", "superseded", "unchanged", "notConfirmed" (reached, but no report showed
// it: not shown, or no report in time) or "missing" (not reached: the link dropped, or the model could
// not send it).
const char* resultName(ChangeOutcome outcome);

// Where the unit of a plan stands before anything is sent.
struct Reach
{
    std::optional<UnitView> unit; // as the model knows it, when it does
    std::string whyMissing;       // why it cannot take its part now; empty: it can (`unit` is set then)
};

struct UnitResult
{
    std::string mac;
    std::string result;  // resultName(), "missing" when not reached, "notConfirmed" when no result came
    std::string message; // why, for anything but "applied" and "unchanged"; what superseded it
    // The unit as its result found it; as it was before when no result came or it was not reached.
    std::optional<UnitView> unit;
    std::optional<ChangeOutcome> outcome; // the model's, when it answered
};

struct Settings
{
    std::string origin;                   // who asks: "cli", "web operator 127.0.0.1", "osc 127.0.0.1:9001"
    std::chrono::milliseconds timeout{0}; // for each change to be confirmed; 0: the model's own
    bool skipWhenShown = false;           // a recall: a unit that holds its part already gets nothing
};

// A change the model gives no result for within its time-out and this much more ends "notConfirmed".
constexpr std::chrono::seconds resultGrace{5};

// Hands every unit that can take its part its change, all at once. `reachOf` is asked for each plan's
// unit during the call. `eachResult` gets each unit's result once it is known, those not reached
// first; `done` gets all of them (either may be empty), in the order of the plans, once every one is known.
// Both run on `executor`, which must run one handler at a time (a strand, or an io_context with one thread).
void apply(UnitHub& hub, const std::vector<ShowPlan::UnitPlan>& plans,
           const std::function<Reach(const std::string& mac)>& reachOf, Settings settings,
           const boost::asio::any_io_executor& executor, std::function<void(const UnitResult&)> eachResult,
           std::function<void(std::vector<UnitResult>)> done);

// The unit holds what it was asked to: applied, superseded or unchanged.
bool isSuccess(const UnitResult& result);
// Every unit does.
bool allSucceeded(const std::vector<UnitResult>& results);
// Some unit's result is `name`.
bool anyResult(const std::vector<UnitResult>& results, const std::string& name);

// What a recall's plans set on each unit of the show, for UnitHub::setActiveSnapshot (so whether the
// units still match the snapshot is known). A unit that was not reached counts too: until it shows the
// snapshot's state, the units do not match it.
std::map<UnitKey, UnitChange> snapshotExpectation(const Show& show,
                                                  const std::vector<ShowPlan::UnitPlan>& plans);
} // namespace PlanApplying

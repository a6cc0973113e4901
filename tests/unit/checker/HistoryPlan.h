#pragma once

#include "unit/UnitChange.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What one history does, made from a seed alone, so that a failing seed plays the same history again:
// which units there are, what each writer asks for and when, and which faults strike when.
namespace checker
{
// A row of the table: the kind of trouble a history runs into.
struct Row
{
    const char* name;
    bool lateAnswers = false;     // the units answer status requests late
    bool answersTwice = false;    // ...or twice
    bool flaps = false;           // links drop in the middle of bursts
    bool restarts = false;        // a unit restarts: its connections drop and it refuses new ones a while
    bool reportsOnItsOwn = false; // a unit reports changes made at it without being asked
    bool stalledReaders = false;  // a subscriber and an inbox stop reading
    bool sharedChannels = false;  // the outside writers also change the front ends' channels
};

// Every row, and the lab's case: four web clients stream the attenuation while a second controller
// toggles channel 5 twenty times, 300 ms apart.
const std::vector<Row>& rows();
const Row& labRow();

struct Action
{
    enum class Kind
    {
        CliChange,       // through the model, as oru's commands do
        OscChange,       // an OSC message to the bridge
        OtherController, // the second controller sets a field (read-modify-write of its own)
        AtUnit,          // a change at the unit itself (its panel)
        DropLinks,       // every control connection of the unit is reset
        Refuse,          // the unit stops taking connections (a restart begins: its connections drop)
        Accept,          // ...and takes them again
        LateAnswers,     // value: the delay in ms (0: answers at once again)
        AnswerTwice      // value: 1 on, 0 off
    };
    double atMs = 0;
    Kind kind = Kind::CliChange;
    std::size_t unit = 0;
    UnitChange change; // changes (for OtherController and AtUnit: one field, toggled or set)
    int value = 0;
};

// One web client's requests, each sent once the one before it is answered and its time has come.
struct ApiPlan
{
    std::vector<std::pair<double, std::pair<std::size_t, UnitChange>>> requests; // (at ms, (unit, change))
};

struct HistoryPlan
{
    uint64_t seed = 0;
    Row row;
    double lengthMs = 0;
    std::vector<int32_t> deviceTypes; // one per unit
    std::vector<Action> actions;      // in time order
    std::vector<ApiPlan> apiClients;
};

// A history of about lengthMs from the seed; the row is the seed's unless one is named.
HistoryPlan planHistory(uint64_t seed, double lengthMs,
                        const std::optional<std::string>& rowName = std::nullopt);
// The lab's case (its own length).
HistoryPlan planLab(uint64_t seed);
} // namespace checker

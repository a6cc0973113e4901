/*
 * Turns a seed into a complete plan before anything runs: units, timed actions, web clients'
 * requests and faults. A single Dice is drawn from in a fixed sequence, so adding, removing or
 * reordering a draw changes what follows it for existing seeds. planHistory picks a row from the
 * table, lets frontEndWrites make the front ends' streams, adds outside writers and the row's
 * faults, and finally sorts the actions by time. planLab builds its one fixed scenario, where only
 * the attenuation codes depend on the seed.
 */
#include "tests/unit/checker/HistoryPlan.h"

#include "protocol/MessageCatalogue.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace checker
{
namespace
{
// Front ends change the attenuation and channels 1 to 8; the outside writers channels 9 to 16 (and,
// in the shared rows, 1 and 2 as well).
constexpr int FrontEndChannels = 8;
// Bit positions counted from 0: 8 to 15 stand for channels 9 to 16.
constexpr int OutsideFirst = 8;
constexpr int OutsideChannels = 8;

// The one source of randomness of a plan. whole includes both its ends, while between leaves out
// the upper one; neither may be called with low above high.
class Dice
{
public:
    explicit Dice(uint64_t seed) : engine(seed) {}
    double between(double low, double high)
    {
        return std::uniform_real_distribution<double>(low, high)(engine);
    }
    int whole(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine); }
    bool chance(double probability) { return between(0, 1) < probability; }

private:
    std::mt19937_64 engine;
};

UnitChange frontEndChange(Dice& dice)
{
    if (dice.chance(0.5))
        return UnitChange::attenuation(static_cast<uint8_t>(dice.whole(0, 120)));
    // The mask has a single bit, so a mute touches one channel: a draw of 4 gives mask 16, which
    // is channel 5.
    return UnitChange::mute(1u << dice.whole(0, FrontEndChannels - 1), dice.chance(0.5));
}

// What a front end does from `from` to `until`: fader moves (many small attenuation steps) and single
// mutes, with pauses.
std::vector<std::pair<double, UnitChange>> frontEndWrites(Dice& dice, double from, double until)
{
    std::vector<std::pair<double, UnitChange>> writes;
    double now = from + dice.between(0, 100);
    while (now < until)
    {
        if (dice.chance(0.4))
        {
            // A move lasts 50 to 300 ms with a step every 3 to 15 ms, so it has from 4 to about
            // 100 steps unless `until` cuts it short. The loop advances now itself; the pause
            // below is added after the last step.
            const double ends = now + dice.between(50, 300);
            int code = dice.whole(0, 100);
            for (; now < ends && now < until; now += dice.between(3, 15))
            {
                // Each step starts from the one before, at most 3 codes away, and stays within 0
                // to 120: from 119 a draw of +3 gives 120.
                code = std::clamp(code + dice.whole(-3, 3), 0, 120);
                writes.emplace_back(now, UnitChange::attenuation(static_cast<uint8_t>(code)));
            }
        }
        else
            writes.emplace_back(now, frontEndChange(dice));
        now += dice.between(20, 250);
    }
    return writes;
}

// Returns a bit position, not a channel number: 0 or 1 in three of ten draws of a shared row,
// otherwise 8 to 15.
int outsideChannel(Dice& dice, const Row& row)
{
    if (row.sharedChannels && dice.chance(0.3))
        return dice.whole(0, 1);
    return OutsideFirst + dice.whole(0, OutsideChannels - 1);
}
} // namespace

const std::vector<Row>& rows()
{
    // Built once, on the first call. The order matters: planHistory picks by position, so a row
    // inserted or moved gives existing seeds another row.
    static const std::vector<Row> table = []
    {
        std::vector<Row> list;
        list.push_back({"plain"});
        Row late{"a unit that answers late"};
        late.lateAnswers = true;
        list.push_back(late);
        Row twice{"a unit that answers twice"};
        twice.answersTwice = true;
        list.push_back(twice);
        Row flaps{"a link that flaps during a burst"};
        flaps.flaps = true;
        list.push_back(flaps);
        Row restarts{"a unit that restarts"};
        restarts.restarts = true;
        list.push_back(restarts);
        Row own{"a unit that reports on its own"};
        own.reportsOnItsOwn = true;
        list.push_back(own);
        Row stalled{"a subscriber that stops reading"};
        stalled.stalledReaders = true;
        list.push_back(stalled);
        Row shared{"outside writers on the front ends' channels"};
        shared.sharedChannels = true;
        list.push_back(shared);
        Row all{"all of it"};
        all.lateAnswers = all.answersTwice = all.flaps = all.restarts = all.reportsOnItsOwn =
            all.stalledReaders = all.sharedChannels = true;
        list.push_back(all);
        return list;
    }();
    return table;
}

const Row& labRow()
{
    static const Row lab{"the lab: four web clients stream while a second controller toggles channel 5"};
    return lab;
}

HistoryPlan planHistory(uint64_t seed, double lengthMs, const std::optional<std::string>& rowName)
{
    Dice dice(seed);
    HistoryPlan plan;
    plan.seed = seed;
    plan.lengthMs = lengthMs;
    const auto& table = rows();
    // With nine rows, seed 10 takes index 1, the unit that answers late. Neither this nor a named
    // row draws from the dice, so units and front-end writes stay the same for a seed whichever
    // row is named.
    plan.row = table[seed % table.size()];
    if (rowName)
    {
        const auto named =
            std::find_if(table.begin(), table.end(), [&](const Row& row) { return *rowName == row.name; });
        if (named == table.end())
            throw std::invalid_argument("no row named '" + *rowName + "'");
        plan.row = *named;
    }
    const Row& row = plan.row;
    const std::size_t units = dice.chance(0.3) ? 2 : 1;
    for (std::size_t unit = 0; unit < units; ++unit)
        plan.deviceTypes.push_back(dice.chance(0.5) ? DeviceTypeOru16 : DeviceTypeOru24);

    // Appends in the order of the calls, not of the times; the sort at the end puts them right. An
    // action without a change gets an empty one.
    auto add = [&](double at, Action::Kind kind, std::size_t unit, UnitChange change = {}, int value = 0)
    {
        Action action;
        action.atMs = at;
        action.kind = kind;
        action.unit = unit;
        action.change = change;
        action.value = value;
        plan.actions.push_back(action);
    };
    auto someUnit = [&] { return static_cast<std::size_t>(dice.whole(0, static_cast<int>(units) - 1)); };

    for (const auto kind : {Action::Kind::CliChange, Action::Kind::OscChange})
        for (const auto& [at, change] : frontEndWrites(dice, 0, lengthMs))
            add(at, kind, someUnit(), change);
    // Web clients keep their requests apart from plan.actions, since each waits for its own
    // answers and must not hold up the others.
    plan.apiClients.resize(static_cast<std::size_t>(dice.whole(1, 3)));
    for (auto& client : plan.apiClients)
        for (const auto& [at, change] : frontEndWrites(dice, 0, lengthMs))
            client.requests.push_back({at, {someUnit(), change}});

    // Only the mask counts for this writer: the run flips the channel from the state it reads,
    // whatever the muted flag says.
    for (double at = dice.between(0, 100); at < lengthMs; at += dice.between(60, 250))
        add(at, Action::Kind::OtherController, someUnit(),
            UnitChange::mute(1u << outsideChannel(dice, row), true));
    for (double at = dice.between(0, 300); at < lengthMs; at += dice.between(150, 500))
    {
        UnitChange change = UnitChange::mute(1u << outsideChannel(dice, row), dice.chance(0.5));
        if (row.sharedChannels && dice.chance(0.2))
            change = UnitChange::attenuation(static_cast<uint8_t>(dice.whole(0, 120)));
        // Value 1 makes the unit report the change unasked.
        add(at, Action::Kind::AtUnit, someUnit(), change, row.reportsOnItsOwn ? 1 : 0);
    }

    for (std::size_t unit = 0; unit < units; ++unit)
    {
        if (row.lateAnswers)
            add(0, Action::Kind::LateAnswers, unit, {}, dice.whole(20, 150));
        if (row.answersTwice)
            add(0, Action::Kind::AnswerTwice, unit, {}, 1);
        if (row.flaps)
            for (int drop = dice.whole(1, 3); drop > 0; --drop)
                add(dice.between(100, lengthMs), Action::Kind::DropLinks, unit);
        // The refusal lasts 100 to 500 ms. Its start is drawn from 100 up to 0.7 of the length, so
        // a row with restarts needs a length of at least 143 ms. In a short history the Accept may
        // fall after lengthMs.
        if (row.restarts)
        {
            const double at = dice.between(100, lengthMs * 0.7);
            add(at, Action::Kind::Refuse, unit);
            add(at + dice.between(100, 500), Action::Kind::Accept, unit);
        }
    }
    // The run sleeps until each action in turn, so the list must be in time order; being stable,
    // the sort keeps actions of equal time as they were added.
    std::stable_sort(plan.actions.begin(), plan.actions.end(),
                     [](const Action& a, const Action& b) { return a.atMs < b.atMs; });
    return plan;
}

HistoryPlan planLab(uint64_t seed)
{
    Dice dice(seed);
    HistoryPlan plan;
    plan.seed = seed;
    plan.row = labRow();
    constexpr int Toggles = 20;
    constexpr double Apart = 300;
    // 21 times 300 gives 6300 ms: the last toggle comes at 6000 and has 300 ms left to take
    // effect.
    plan.lengthMs = Apart * (Toggles + 1);
    plan.deviceTypes = {DeviceTypeOru24};
    plan.apiClients.resize(4);
    for (auto& client : plan.apiClients)
        for (int request = 0; request < 20000;
             ++request) // far more than fit: each goes when the last is answered
            client.requests.push_back(
                {0, {0, UnitChange::attenuation(static_cast<uint8_t>(dice.whole(0, 120)))}});
    for (int toggle = 1; toggle <= Toggles; ++toggle)
    {
        Action action;
        action.atMs = Apart * toggle;
        action.kind = Action::Kind::OtherController;
        action.change = UnitChange::mute(1u << 4, true); // channel 5, toggled
        plan.actions.push_back(action);
    }
    return plan;
}
} // namespace checker

// oru show | snapshot | group: the show file's units, groups and snapshots, and the commands that
// act on them through the model of the units.
#include "cli/CliError.h"
#include "cli/CommandOptions.h"
#include "cli/Commands.h"
#include "cli/ScanRunner.h"
#include "cli/ShowUnits.h"
#include "cli/Targets.h"
#include "cli/UnitFormat.h"
#include "cli/UnitReports.h"
#include "cli/ValueRules.h"
#include "protocol/Attenuation.h"
#include "protocol/DeviceModel.h"
#include "show/PlanApplying.h"
#include "show/ShowFormat.h"
#include "show/ShowPlan.h"
#include "show/ShowStore.h"
#include "show/SnapshotTaking.h"

#include <future>
#include <memory>
#include <set>

namespace
{
using Json = UnitFormat::Json;

// The options behind the subcommands here. CLI11 binds references to these fields when a command
// is registered and fills them in during parsing, so an instance has to live on after the
// registering function returns. That is why each owner is a shared_ptr that the command's callback
// also holds.
struct ShowOptions
{
    // Stays empty when --show is not given; storeFor turns that into the default path.
    std::string showFile;
    UnitCommandOptions common;
};

// Gives a command --show plus either the full set of options for reaching units or, for commands
// that only work on the file, just the JSON flag. The options object is bound by reference and
// must outlive the parse.
void addShowOptions(CLI::App* command, ShowOptions& options, bool findsUnits)
{
    command
        ->add_option("--show", options.showFile,
                     "the show file (default: $ORU_SHOW, else show.json in the "
                     "per-user config folder kivaron-oru-remote)")
        ->type_name("FILE");
    // With findsUnits false the other fields of common keep their defaults, because nothing binds
    // them here. 'show add' is such a case and binds scanTimeoutMs itself.
    if (findsUnits)
        addUnitCommandOptions(command, options.common);
    else
        addJsonFlag(command, options.common.json);
}

// An empty path selects the default, so giving --show an empty text has the same effect as leaving
// it out.
ShowStore storeFor(const ShowOptions& options)
{
    return ShowStore(options.showFile.empty() ? ShowStore::defaultPath()
                                              : std::filesystem::path(options.showFile));
}

// Reads the show as it is at this moment. The result is a private copy that can be out of date by
// the time something is saved, so changes belong in the callback of updateShow and not in this
// copy.
Show loadShow(const ShowStore& store)
{
    auto loaded = store.load();
    if (!loaded)
        throw CliError(ExitUsage, loaded.error());
    return loaded.value();
}

// Saves under the file's lock on top of what is in the file now; a refusal changes nothing.
Show updateShow(ShowStore& store, const std::function<std::optional<std::string>(Show&)>& change)
{
    // The callback gets the show as it is in the file now, edits it in place and returns nullopt
    // to have it saved, or a text to refuse. That text then becomes the command's error message.
    // Anything looked up in a show loaded earlier has to be looked up again inside the callback.
    auto saved = store.update(change);
    // A lock held by another process gets its own exit code, so a script can tell a case worth
    // retrying from a request that would be refused again. Other failures end as ExitUsage.
    if (!saved)
        throw CliError(store.lastFailure() == ShowStore::Failure::Locked ? ExitBusy : ExitUsage,
                       saved.error());
    return saved.value();
}

// New addresses of units that moved go back into the show.
void rememberAddresses(ShowStore& store, const ShowUnits& units)
{
    // Without a move there is nothing to write, so the command neither waits for the file's lock
    // nor rewrites the file.
    if (units.moved().empty())
        return;
    updateShow(store,
               [&](Show& show) -> std::optional<std::string>
               {
                   // The entry is searched with find and not with the index operator: a unit that
                   // another command has forgotten since the show was loaded must not come back as
                   // an entry that holds nothing but an address.
                   for (const auto& [mac, address] : units.moved())
                       if (auto unit = show.units.find(mac); unit != show.units.end())
                           unit->second.address = address;
                   return std::nullopt;
               });
}

std::string unitName(const Show& show, const std::string& mac)
{
    // A MAC that is not in the show stands for itself, so outcomes can still be named when the
    // entry is gone. A known unit reads like 'Stage-Left (02:00:7f:1f:00:09)'.
    const auto unit = show.units.find(mac);
    return unit == show.units.end() ? mac : unit->second.label + " (" + mac + ")";
}

void printLine(const CliContext& context, const std::string& text)
{
    // Flushes after each line so that a program reading through a pipe gets every result when it
    // is printed and not when a buffer fills up.
    context.out << text << "\n" << std::flush;
}

// Joins the parts that apply in a fixed order: mute, unmute, attenuation. Each later part adds a
// comma only if text already holds something, so a difference with just an unmute and an
// attenuation starts with 'unmute' and has one comma.
std::string differenceText(const ShowPlan::Difference& difference)
{
    if (difference.empty())
        return "no change";
    std::string text;
    if (!difference.toMute.empty())
        text += "mute " + UnitFormat::channelRanges(difference.toMute);
    if (!difference.toUnmute.empty())
        text += std::string(text.empty() ? "" : ", ") + "unmute " +
                UnitFormat::channelRanges(difference.toUnmute);
    // The pair holds attenuation codes, which are turned into decibels here; first is printed
    // before the arrow and second after it.
    if (difference.attenuation)
        text += std::string(text.empty() ? "" : ", ") + "attenuation " +
                UnitFormat::decibelText(Attenuation::toDb(difference.attenuation->first)) + " -> " +
                UnitFormat::decibelText(Attenuation::toDb(difference.attenuation->second));
    return text;
}

// Hands every live unit its change at once and waits for all the results.
std::vector<PlanApplying::UnitResult> applyPlans(CommandRuntime& runtime, const ShowUnits& units,
                                                 const std::vector<ShowPlan::UnitPlan>& plans,
                                                 const ShowOptions& options, bool skipWhenShown)
{
    // Turns the callback style of PlanApplying into a plain blocking call. The callbacks hold
    // references to this promise and to units, and both stay alive because the function does not
    // return before the results have arrived. The results callback must run exactly once: the wait
    // ends only through it, and a second set_value would throw.
    std::promise<std::vector<PlanApplying::UnitResult>> finished;
    PlanApplying::apply(
        runtime.hub(), plans,
        [&units](const std::string& mac)
        {
            // A reachable unit is passed on with an empty reason, any other with no unit and the
            // reason it was not found. A missing unit therefore does not stop the rest; it comes
            // back as an outcome of its own.
            const UnitView* unit = units.live(mac);
            return unit != nullptr ? PlanApplying::Reach{*unit, {}}
                                   : PlanApplying::Reach{std::nullopt, units.whyMissing(mac)};
        },
        {"cli", std::chrono::milliseconds(options.common.timeoutMs), skipWhenShown}, runtime.executor(),
        nullptr,
        [&finished](std::vector<PlanApplying::UnitResult> results)
        { finished.set_value(std::move(results)); });
    // Blocks the calling thread, so the work must make progress on the runtime's own executor.
    // Nothing here sets a limit on the wait; the time-out handed to apply is the one that counts.
    return finished.get_future().get();
}

// Prints each unit's outcome and ends with the exit code they call for.
void reportOutcomes(const std::vector<PlanApplying::UnitResult>& outcomes, const Show& show,
                    const ShowOptions& options, const CliContext& context)
{
    // All lines are printed before either throw below, so one failed unit does not hide what
    // happened to the others.
    for (const auto& outcome : outcomes)
    {
        // Null when the outcome carries no unit. The unit's report is a second, separate optional,
        // so both have to be checked before a state is read.
        const UnitView* shown = outcome.unit ? &*outcome.unit : nullptr;
        if (options.common.json)
        {
            // Without a unit the line still names the MAC under the same 'unit' key, so a reader
            // of the JSON can match each line to a unit whatever the result.
            Json line = shown != nullptr
                            ? UnitFormat::stateJson(shown->found, shown->connected(),
                                                    shown->reported ? &*shown->reported : nullptr)
                            : Json{{"unit", Json{{"mac", outcome.mac}}}};
            line["result"] = outcome.result;
            // The key is left out when there is no message, so readers of the JSON must treat it
            // as optional.
            if (!outcome.message.empty())
                line["message"] = outcome.message;
            printLine(context, UnitFormat::dumpLine(line));
        }
        else
        {
            // Only 'unchanged' is reworded for people; other results are printed as they are. The
            // JSON branch keeps the raw word, and the checks after the loop compare raw words too,
            // so a renamed result has to be changed in each of these places.
            std::string text =
                unitName(show, outcome.mac) + ": " +
                (outcome.result == "unchanged" ? std::string("already so, nothing sent") : outcome.result);
            // The state in brackets needs a unit with a report and is held back for a missing
            // unit, so that line never shows levels next to the word 'missing'.
            if (shown != nullptr && shown->reported && outcome.result != "missing")
                text +=
                    " (attenuation " +
                    UnitFormat::decibelText(Attenuation::toDb(shown->reported->attenuationCode)) +
                    ", muted " +
                    UnitFormat::channelRanges(UnitFormat::mutedChannels(*shown->reported, shown->channels)) +
                    ")";
            if (!outcome.message.empty())
                text += ": " + outcome.message;
            printLine(context, text);
        }
    }
    // Checked before 'missing', so it wins when both occur. With one unit missing and another not
    // confirmed, the command ends with ExitNotConfirmed and not with ExitNotFound.
    if (PlanApplying::anyResult(outcomes, "notConfirmed"))
        throw CliError(ExitNotConfirmed, "a unit's reports do not show the change");
    if (PlanApplying::anyResult(outcomes, "missing"))
        throw CliError(ExitNotFound, "some units were not reached");
}

// Keeps the order of the plans. The result limits the search to units that a plan touches, so an
// unreachable unit outside the plan cannot make the command fail.
std::vector<std::string> macsOf(const std::vector<ShowPlan::UnitPlan>& plans)
{
    std::vector<std::string> macs;
    macs.reserve(plans.size());
    for (const auto& plan : plans)
        macs.push_back(plan.mac);
    return macs;
}

// Unwraps a planning result, or ends the command with a usage error that carries the planner's
// message. Callers run it before they create a CommandRuntime, so a wrong name fails before any
// unit is looked for.
template <typename T> T acceptedOrUsage(const ValueResult<T>& result)
{
    if (!result)
        throw CliError(ExitUsage, result.error());
    return result.value();
}

// All values come from the stored entry except the model name, which is worked out from the device
// type on each call and so follows DeviceModel.
Json showUnitJson(const std::string& mac, const ShowUnit& unit)
{
    return Json{{"mac", mac},
                {"label", unit.label},
                {"deviceType", unit.deviceType},
                {"model", DeviceModel::modelName(unit.deviceType)},
                {"channels", unit.channels},
                {"address", unit.address},
                {"note", unit.note}};
}

// Members are joined by spaces in the UNIT/CHANNELS form that 'group add' takes. The label is
// looked up in the show on each call, with the MAC in its place if the unit is not there. A group
// without members gives an empty text.
std::string membersText(const ShowGroup& group, const Show& show)
{
    std::string text;
    for (const auto& member : group.members)
    {
        const auto unit = show.units.find(member.mac);
        text += (text.empty() ? "" : " ") + (unit == show.units.end() ? member.mac : unit->second.label) +
                "/" + ShowFormat::channelsText(member.channels);
    }
    return text;
}

// Names units by MAC, where membersText uses labels: the MAC is the key of the show's units, while
// a label can change with the next 'show add'.
Json groupJson(const std::string& name, const ShowGroup& group)
{
    // Starts as an explicit array so that a group whose last member was forgotten is written as []
    // and not as null.
    Json members = Json::array();
    for (const auto& member : group.members)
        members.push_back(
            Json{{"unit", member.mac}, {"channels", ShowFormat::channelsText(member.channels)}});
    return Json{{"group", name}, {"members", members}, {"note", group.note}};
}

// ---- oru show ----

void addShowCommands(CLI::App& app, CliContext& context)
{
    auto* showCommand = app.add_subcommand("show", "the show file: its units (see also snapshot and group)");
    // Needs exactly one subcommand, so a bare 'oru show' is a parse error and does not silently do
    // nothing.
    showCommand->require_subcommand(1);

    // Both objects are captured by value in the callback below, which keeps them alive until CLI11
    // has parsed and run it. The context is captured by reference and must itself outlive the
    // parse.
    auto addOptions = std::make_shared<ShowOptions>();
    auto addTargets = std::make_shared<std::vector<std::string>>();
    auto* add =
        showCommand->add_subcommand("add", "add every Oru unit a scan of the targets finds to the show");
    add->add_option("TARGET", *addTargets, "addresses to scan (default: as oru scan)")->type_name("TARGET");
    addShowOptions(add, *addOptions, false);
    // Added by hand because addShowOptions was called without the unit options. The range runs
    // from 1 ms to 600000 ms, which is ten minutes; 0 is refused while parsing.
    add->add_option("--scan-timeout", addOptions->common.scanTimeoutMs, "time-out of each probe")
        ->type_name("MS")
        ->check(CLI::Range(1, 600000));
    add->callback(
        [addOptions, addTargets, &context]
        {
            ScanRequest request;
            request.timeout = std::chrono::milliseconds(addOptions->common.scanTimeoutMs);
            // Without a TARGET the addresses come from this machine's interfaces. The check for an
            // empty list follows both branches, so a scan never starts with nothing to probe.
            request.addresses = addTargets->empty() ? Targets::defaults(context.interfaces)
                                                    : Targets::expand(*addTargets, context.interfaces);
            if (request.addresses.empty())
                throw CliError(ExitNotFound,
                               "this machine has no IPv4 address outside loopback to scan; give a TARGET");
            auto store = storeFor(*addOptions);
            loadShow(store); // an unreadable show stops the command before the scan
            const auto units = scanOruUnits(request, context);
            if (units.empty())
                throw CliError(ExitNotFound, "no unit found");
            // The scan is over before the file is locked, so other commands can use the show
            // during the slow part. The callback only merges the findings into what the file holds
            // by then.
            const Show saved = updateShow(store,
                                          [&](Show& show) -> std::optional<std::string>
                                          {
                                              for (const auto& unit : units)
                                              {
                                                  // The index operator makes a new entry or returns
                                                  // the one already stored under this MAC. Adding a
                                                  // known unit again thus refreshes label, type,
                                                  // channels and address, while fields not assigned
                                                  // here, such as the note, keep their values.
                                                  ShowUnit& entry = show.units[unit.record.macText()];
                                                  entry.label = unit.record.unitName();
                                                  entry.deviceType = unit.record.deviceType();
                                                  entry.channels =
                                                      DeviceModel::channelCount(unit.record.deviceType());
                                                  entry.address = unit.address;
                                              }
                                              return std::nullopt;
                                          });
            // Printed only after the save went through; a locked or refused file ends the command
            // before it claims to have added anything.
            for (const auto& unit : units)
                printLine(context, addOptions->common.json ? UnitFormat::dumpLine(UnitFormat::unitJson(unit))
                                                           : "added " + UnitFormat::unitLabel(unit));
            // Counts the whole show after the save, not just this scan. With 3 units stored and a
            // scan that finds 2, one of them already known, it says 4 units.
            context.note(std::to_string(saved.units.size()) + " unit" + (saved.units.size() == 1 ? "" : "s") +
                         " in " + store.path().string());
        });

    auto forgetOptions = std::make_shared<ShowOptions>();
    auto forgetUnit = std::make_shared<std::string>();
    auto* forget =
        showCommand->add_subcommand("forget", "remove a unit from the show, its groups and its snapshots");
    forget->add_option("UNIT", *forgetUnit, "label, address or MAC of a unit of the show")->required();
    addShowOptions(forget, *forgetOptions, false);
    forget->callback(
        [forgetOptions, forgetUnit, &context]
        {
            auto store = storeFor(*forgetOptions);
            // Declared outside the callback because the name is needed for the message after the
            // save, when the entry it comes from no longer exists.
            std::string label;
            updateShow(store,
                       [&](Show& show) -> std::optional<std::string>
                       {
                           const auto mac = ShowPlan::findUnit(show, *forgetUnit);
                           if (!mac)
                               return mac.error();
                           // Must be read before the erase on the next line; afterwards unitName
                           // would find no entry and give only the bare MAC.
                           label = unitName(show, mac.value());
                           show.units.erase(mac.value());
                           // Groups and snapshots refer to a unit by its MAC, so each of them has
                           // to be cleared as well or it would keep pointing to a unit the show
                           // does not know. A group or snapshot that loses its last unit stays in
                           // the show, empty.
                           for (auto& [name, group] : show.groups)
                               group.members.erase(std::remove_if(group.members.begin(), group.members.end(),
                                                                  [&](const GroupMember& m)
                                                                  { return m.mac == mac.value(); }),
                                                   group.members.end());
                           for (auto& [name, snapshot] : show.snapshots)
                               snapshot.units.erase(mac.value());
                           return std::nullopt;
                       });
            printLine(context, forgetOptions->common.json ? UnitFormat::dumpLine(Json{{"forgot", label}})
                                                          : "forgot " + label);
        });

    auto listOptions = std::make_shared<ShowOptions>();
    auto* list = showCommand->add_subcommand("list", "list the show's units, groups and snapshots");
    addShowOptions(list, *listOptions, false);
    list->callback(
        [listOptions, &context]
        {
            const auto store = storeFor(*listOptions);
            const Show show = loadShow(store);
            // Writes one JSON object per line; the key 'unit', 'group' or 'snapshot' tells the
            // kinds apart. Here 'units' of a snapshot is a count, whereas the output of 'snapshot
            // save' has a list under the same key.
            if (listOptions->common.json)
            {
                for (const auto& [mac, unit] : show.units)
                    printLine(context, UnitFormat::dumpLine(Json{{"unit", showUnitJson(mac, unit)}}));
                for (const auto& [name, group] : show.groups)
                    printLine(context, UnitFormat::dumpLine(groupJson(name, group)));
                for (const auto& [name, snapshot] : show.snapshots)
                    printLine(context, UnitFormat::dumpLine(Json{{"snapshot", name},
                                                                 {"taken", snapshot.taken},
                                                                 {"units", snapshot.units.size()},
                                                                 {"active", name == show.active}}));
                return;
            }
            printLine(context, "show " + store.path().string());
            printLine(context, "units (" + std::to_string(show.units.size()) + ")");
            for (const auto& [mac, unit] : show.units)
                printLine(context, "  " + unit.label + "  " + mac + "  " +
                                       DeviceModel::modelName(unit.deviceType) + "  " +
                                       (unit.address.empty() ? "-" : unit.address) +
                                       (unit.note.empty() ? "" : "  " + unit.note));
            printLine(context, "groups (" + std::to_string(show.groups.size()) + ")");
            for (const auto& [name, group] : show.groups)
                printLine(context, "  " + name + ": " + membersText(group, show));
            printLine(context, "snapshots (" + std::to_string(show.snapshots.size()) + ")");
            // The star marks the snapshot whose name equals the stored active name. If the active
            // name matches none of them, no line gets a star.
            for (const auto& [name, snapshot] : show.snapshots)
                printLine(context, std::string(name == show.active ? "* " : "  ") + name + "  " +
                                       snapshot.taken + "  " + std::to_string(snapshot.units.size()) +
                                       " units" + (snapshot.note.empty() ? "" : "  " + snapshot.note));
        });
}

// ---- oru snapshot ----

void runSave(const ShowOptions& options, const std::string& name, bool allowMissing, const std::string& note,
             const CliContext& context)
{
    // Works in two steps: the units are read against the show as loaded here, with no lock held,
    // and the result is then merged into the latest show under the lock.
    auto store = storeFor(options);
    const Show show = loadShow(store);
    if (show.units.empty())
        throw CliError(ExitUsage, "the show has no units; 'oru show add' adds them");
    // Every unit of the show is looked for, since a snapshot is meant to cover them all; whether a
    // missing one is accepted is decided later by allowMissing.
    std::vector<std::string> macs;
    for (const auto& [mac, unit] : show.units)
        macs.push_back(mac);
    // Must be declared before units, which works through it: locals are destroyed in reverse
    // order, so the runtime is the last of the two to go.
    CommandRuntime runtime(false, options.common.hubSettings());
    ShowUnits units(runtime, show, macs, options.common, context);

    SnapshotTaking taking(show,
                          {name, note, UnitFormat::timestampUtc(std::chrono::system_clock::now()),
                           allowMissing, "--allow-missing", false},
                          [&units](const std::string& mac)
                          {
                              // A reading is either a pointer to the unit's report or null with
                              // the reason. The report is dereferenced without a test, which
                              // relies on live() returning only units that have already reported.
                              const UnitView* unit = units.live(mac);
                              return unit != nullptr
                                         ? SnapshotTaking::Reading{&*unit->reported, unit->channels, {}}
                                         : SnapshotTaking::Reading{nullptr, 0, units.whyMissing(mac)};
                          });
    // Moved addresses travel with the snapshot in one save, so rememberAddresses is not called
    // here. If the save is refused below, they are not written either.
    taking.setMoved(units.moved());
    // Stops before updateShow is reached, so a refused snapshot leaves the file as it was.
    if (const auto refused = taking.refusal())
        throw CliError(ExitNotFound, *refused);
    // The saved units are worked out from the show that updateShow returns and not from the
    // readings, because the file may have changed while the units were being read.
    const std::vector<std::string> saved =
        taking.unitsSaved(updateShow(store, [&taking](Show& latest) { return taking.mergeInto(latest); }));
    if (options.common.json)
        printLine(context, UnitFormat::dumpLine(Json{{"snapshot", name},
                                                     {"taken", taking.taken()},
                                                     {"units", saved},
                                                     {"missing", taking.missing()}}));
    else
    {
        printLine(context, "saved snapshot '" + name + "': " + std::to_string(saved.size()) + " unit" +
                               (saved.size() == 1 ? "" : "s"));
        for (const auto& why : taking.missing())
            printLine(context, "  left out: " + why);
    }
}

void runRecall(const ShowOptions& options, const std::string& name, bool dryRun, const std::string& onlyGroup,
               const CliContext& context)
{
    // Shared by recall, its dry run and diff. Planning comes first, then the units of the plan are
    // looked for, and only then do the ways part: print the differences, or send them and record
    // the recall.
    auto store = storeFor(options);
    const Show show = loadShow(store);
    // An empty onlyGroup means the whole snapshot. An unknown name ends the command here, before
    // the network is used.
    const auto plans = acceptedOrUsage(ShowPlan::recall(show, name, onlyGroup));
    CommandRuntime runtime(false, options.common.hubSettings());
    ShowUnits units(runtime, show, macsOf(plans), options.common, context);

    if (dryRun)
    {
        // A dry run sends nothing to the units, yet it may still write the show file: addresses of
        // units that moved are worth keeping either way.
        rememberAddresses(store, units);
        // Remembered and thrown only after the loop, so that the differences of the reachable
        // units are still printed.
        bool anyMissing = false;
        for (const auto& plan : plans)
        {
            const UnitView* unit = units.live(plan.mac);
            if (unit == nullptr)
            {
                anyMissing = true;
                printLine(context,
                          options.common.json
                              ? UnitFormat::dumpLine(Json{{"unit", Json{{"mac", plan.mac}}},
                                                          {"result", "missing"},
                                                          {"message", units.whyMissing(plan.mac)}})
                              : unitName(show, plan.mac) + ": missing: " + units.whyMissing(plan.mac));
                continue;
            }
            // Compares the planned change with what the unit reports now. As in runSave, a live
            // unit must already hold a report.
            const auto difference = ShowPlan::difference(plan.change, *unit->reported, unit->channels);
            if (options.common.json)
            {
                Json line{{"unit", UnitFormat::unitJson(unit->found)}, {"result", "dryRun"}};
                // Named: items() of a temporary would point into a destroyed object.
                const Json changes = ShowPlan::differenceJson(difference);
                // Copies the changes into the line itself, next to 'unit' and 'result'. A change
                // with one of those two names would overwrite it, so differenceJson must not use
                // them.
                for (const auto& [key, value] : changes.items())
                    line[key] = value;
                printLine(context, UnitFormat::dumpLine(line));
            }
            else
                printLine(context, unitName(show, plan.mac) + ": " + differenceText(difference));
        }
        if (anyMissing)
            throw CliError(ExitNotFound, "some units were not reached");
        return;
    }
    // Passes true for skipWhenShown, so a unit whose report already matches the snapshot is left
    // alone and comes back as 'unchanged'.
    const auto outcomes = applyPlans(runtime, units, plans, options, true);
    // Runs before reportOutcomes, which throws when a unit is missing or not confirmed; in the
    // other order such a recall would lose the new addresses and the active mark. The snapshot is
    // looked up again because another command may have deleted it while the units were being set.
    updateShow(store,
               [&](Show& latest) -> std::optional<std::string>
               {
                   // One save for the active snapshot and the addresses of units that moved.
                   if (latest.snapshots.count(name) != 0)
                       latest.active = name;
                   for (const auto& [mac, address] : units.moved())
                       if (auto unit = latest.units.find(mac); unit != latest.units.end())
                           unit->second.address = address;
                   return std::nullopt;
               });
    reportOutcomes(outcomes, show, options, context);
}

void runDiff(const ShowOptions& options, const std::string& name, const CliContext& context)
{
    // A diff is a dry-run recall without a group. Its JSON lines therefore say 'dryRun' as well,
    // and differences alone do not change the exit code; only a missing unit does.
    runRecall(options, name, true, {}, context);
}

void addSnapshotCommands(CLI::App& app, CliContext& context)
{
    auto* snapshotCommand =
        app.add_subcommand("snapshot", "save, recall, compare and list snapshots of the show's units");
    snapshotCommand->require_subcommand(1);

    // One type serves all the snapshot subcommands. Each makes its own instance and binds only the
    // fields it needs, so the flags of one command cannot reach another.
    struct SnapshotArguments
    {
        ShowOptions options;
        std::string name;
        std::string note;
        std::string only;
        bool allowMissing = false;
        bool dryRun = false;
    };

    auto save = std::make_shared<SnapshotArguments>();
    auto* saveCommand =
        snapshotCommand->add_subcommand("save", "capture every unit's reported state as a snapshot");
    saveCommand->add_option("NAME", save->name, "the snapshot's name")->required();
    saveCommand->add_flag("--allow-missing", save->allowMissing,
                          "capture the units that report; leave out the others");
    saveCommand->add_option("--note", save->note, "a note kept with the snapshot");
    // True because a save has to reach the units; list and delete pass false, as they only work on
    // the file.
    addShowOptions(saveCommand, save->options, true);
    saveCommand->footer(
        "Captures what the units report, never what was sent. A unit of the show that is not\n"
        "reached stops the save (exit code 1) unless --allow-missing.");
    saveCommand->callback([save, &context]
                          { runSave(save->options, save->name, save->allowMissing, save->note, context); });

    auto recall = std::make_shared<SnapshotArguments>();
    auto* recallCommand =
        snapshotCommand->add_subcommand("recall", "set every unit to a snapshot, each in one step");
    recallCommand->add_option("NAME", recall->name, "the snapshot's name")->required();
    recallCommand->add_flag("--dry-run", recall->dryRun, "print what would change and send nothing");
    recallCommand->add_option("--only", recall->only, "only the channels of this group; the others stay")
        ->type_name("GROUP");
    addShowOptions(recallCommand, recall->options, true);
    recallCommand->footer(
        "Sends each unit one UnitState with the snapshot's state, all units at once, and confirms\n"
        "each from its next report. A unit already in that state gets nothing. Per unit: applied,\n"
        "already so, missing or not confirmed. Exit code 0 only when every unit is applied or\n"
        "already so; 1 when one is missing, 3 when one does not confirm.");
    recallCommand->callback(
        [recall, &context]
        { runRecall(recall->options, recall->name, recall->dryRun, recall->only, context); });

    auto diff = std::make_shared<SnapshotArguments>();
    auto* diffCommand =
        snapshotCommand->add_subcommand("diff", "compare the units' state now with a snapshot");
    diffCommand->add_option("NAME", diff->name, "the snapshot's name")->required();
    addShowOptions(diffCommand, diff->options, true);
    diffCommand->callback([diff, &context] { runDiff(diff->options, diff->name, context); });

    auto list = std::make_shared<SnapshotArguments>();
    auto* listCommand =
        snapshotCommand->add_subcommand("list", "list the show's snapshots (* the one recalled last)");
    addShowOptions(listCommand, list->options, false);
    listCommand->callback(
        [list, &context]
        {
            // The temporary store may go away at the end of this line, because loadShow returns
            // the show by value.
            const Show show = loadShow(storeFor(list->options));
            for (const auto& [name, snapshot] : show.snapshots)
                printLine(context, list->options.common.json
                                       ? UnitFormat::dumpLine(Json{{"snapshot", name},
                                                                   {"taken", snapshot.taken},
                                                                   {"note", snapshot.note},
                                                                   {"units", snapshot.units.size()},
                                                                   {"active", name == show.active}})
                                       : std::string(name == show.active ? "* " : "  ") + name + "  " +
                                             snapshot.taken + "  " + std::to_string(snapshot.units.size()) +
                                             " units" + (snapshot.note.empty() ? "" : "  " + snapshot.note));
        });

    auto remove = std::make_shared<SnapshotArguments>();
    auto* deleteCommand = snapshotCommand->add_subcommand("delete", "delete a snapshot from the show");
    deleteCommand->add_option("NAME", remove->name, "the snapshot's name")->required();
    addShowOptions(deleteCommand, remove->options, false);
    deleteCommand->callback(
        [remove, &context]
        {
            auto store = storeFor(remove->options);
            updateShow(store,
                       [&](Show& show) -> std::optional<std::string>
                       {
                           // The erase count doubles as the test for existence. Returning a text
                           // refuses the update, so an unknown name gives an error and not a
                           // silent success.
                           if (show.snapshots.erase(remove->name) == 0)
                               return "no snapshot named '" + remove->name + "' in the show";
                           // Without this a later snapshot saved under the same name would be
                           // listed as recalled although nobody had recalled it.
                           if (show.active == remove->name)
                               show.active.clear();
                           return std::nullopt;
                       });
            printLine(context, remove->options.common.json
                                   ? UnitFormat::dumpLine(Json{{"deleted", remove->name}})
                                   : "deleted snapshot '" + remove->name + "'");
        });
}

// ---- oru group ----

void runGroupChange(const ShowOptions& options, const std::vector<ShowPlan::UnitPlan>& plans,
                    const Show& show, const CliContext& context)
{
    // The common end of mute, unmute and attenuate. The plans and the show must come from the same
    // load, since the plans' MACs are looked up in that show.
    auto store = storeFor(options);
    CommandRuntime runtime(false, options.common.hubSettings());
    ShowUnits units(runtime, show, macsOf(plans), options.common, context);
    // Addresses are stored before anything is sent, because reportOutcomes may throw. Unlike a
    // recall, a group command leaves the active snapshot untouched.
    rememberAddresses(store, units);
    // Passes false for skipWhenShown, so a group command does not ask for units to be passed over
    // because their last report already matches.
    reportOutcomes(applyPlans(runtime, units, plans, options, false), show, options, context);
}

void addGroupCommands(CLI::App& app, CliContext& context)
{
    auto* group = app.add_subcommand("group", "named groups of channels across the show's units");
    group->require_subcommand(1);

    // Like SnapshotArguments, one instance per subcommand. Only 'add' fills members and only
    // 'attenuate' fills value, which stays text until its callback parses it.
    struct GroupArguments
    {
        ShowOptions options;
        std::string name;
        std::vector<std::string> members;
        std::string value;
    };

    auto add = std::make_shared<GroupArguments>();
    auto* addCommand = group->add_subcommand("add", "make (or replace) a group of units' channels");
    addCommand->add_option("NAME", add->name, "the group's name")->required();
    addCommand
        ->add_option("MEMBER", add->members,
                     "UNIT or UNIT/CHANNELS, e.g. Stage-Left/1-4 or 02:00:7f:1f:00:09/all")
        ->required();
    addShowOptions(addCommand, add->options, false);
    addCommand->callback(
        [add, &context]
        {
            auto store = storeFor(add->options);
            // Members are resolved inside the update, against the show that will be saved. The
            // first bad member refuses the whole change, so a group is never stored with only some
            // of its members.
            updateShow(store,
                       [&](Show& show) -> std::optional<std::string>
                       {
                           ShowGroup made;
                           // The member list of an existing group is replaced, not extended, but
                           // its note and extra are carried over; otherwise remaking a group would
                           // drop them.
                           if (auto existing = show.groups.find(add->name); existing != show.groups.end())
                           {
                               made.note = existing->second.note;
                               made.extra = existing->second.extra;
                           }
                           for (const auto& text : add->members)
                           {
                               // In 'Stage-Left/1-4' the slash is at 10, so the unit is the first
                               // 10 characters and the channels start at 11. Without a slash find
                               // gives npos, and substr(0, npos) is the whole text.
                               const auto slash = text.find('/');
                               const auto mac = ShowPlan::findUnit(show, text.substr(0, slash));
                               if (!mac)
                                   return mac.error();
                               const ShowUnit& unit = show.units.at(mac.value());
                               GroupMember member;
                               member.mac = mac.value();
                               if (slash != std::string::npos)
                               {
                                   const auto channels = ChannelSet::parse(text.substr(slash + 1));
                                   if (!channels)
                                       return channels.error();
                                   // Resolves the parsed channels against this unit's own channel
                                   // count, so the same text can be accepted for one unit and
                                   // refused for a smaller one.
                                   const auto within = channels.value().forUnit(unit.channels, unit.label);
                                   if (!within)
                                       return within.error();
                                   // A set that stands for every channel leaves the field at its
                                   // default, just as a member without a slash does. 'UNIT' and
                                   // 'UNIT/all' are thus stored alike instead of as a fixed list
                                   // of numbers.
                                   if (!channels.value().isEvery())
                                       member.channels = within.value();
                               }
                               made.members.push_back(member);
                           }
                           show.groups[add->name] = made;
                           return std::nullopt;
                       });
            printLine(context, add->options.common.json ? UnitFormat::dumpLine(Json{{"group", add->name}})
                                                        : "group '" + add->name + "' saved");
        });

    auto remove = std::make_shared<GroupArguments>();
    auto* removeCommand = group->add_subcommand("remove", "remove a group from the show");
    removeCommand->add_option("NAME", remove->name, "the group's name")->required();
    addShowOptions(removeCommand, remove->options, false);
    removeCommand->callback(
        [remove, &context]
        {
            auto store = storeFor(remove->options);
            updateShow(store,
                       [&](Show& show) -> std::optional<std::string>
                       {
                           // As with deleting a snapshot, a count of 0 turns into a refusal that
                           // names the group.
                           if (show.groups.erase(remove->name) == 0)
                               return "no group named '" + remove->name + "' in the show";
                           return std::nullopt;
                       });
            printLine(context, remove->options.common.json
                                   ? UnitFormat::dumpLine(Json{{"removed", remove->name}})
                                   : "removed group '" + remove->name + "'");
        });

    auto list = std::make_shared<GroupArguments>();
    auto* listCommand = group->add_subcommand("list", "list the show's groups");
    addShowOptions(listCommand, list->options, false);
    listCommand->callback(
        [list, &context]
        {
            const Show show = loadShow(storeFor(list->options));
            // Here members is the whole ShowGroup and not just its member list. The JSON form
            // names units by MAC, the text form by label.
            for (const auto& [name, members] : show.groups)
                printLine(context, list->options.common.json ? UnitFormat::dumpLine(groupJson(name, members))
                                                             : name + ": " + membersText(members, show));
        });

    // Registers 'mute' and 'unmute' from one body. Each round makes its own arguments, and the
    // callback copies the flag, since the loop variable is gone when the command runs.
    for (const bool mute : {true, false})
    {
        auto arguments = std::make_shared<GroupArguments>();
        auto* command =
            group->add_subcommand(mute ? "mute" : "unmute",
                                  mute ? "mute every channel of a group" : "unmute every channel of a group");
        command->add_option("NAME", arguments->name, "the group's name")->required();
        addShowOptions(command, arguments->options, true);
        command->callback(
            [arguments, mute, &context]
            {
                // Load and plan come before runGroupChange, so an unreadable show or a refused
                // plan ends the command without starting a runtime.
                const Show show = loadShow(storeFor(arguments->options));
                const auto plans = acceptedOrUsage(ShowPlan::groupMute(show, arguments->name, mute));
                runGroupChange(arguments->options, plans, show, context);
            });
    }

    auto attenuate = std::make_shared<GroupArguments>();
    auto* attenuateCommand =
        group->add_subcommand("attenuate", "set every unit of a group to one attenuation");
    attenuateCommand->add_option("NAME", attenuate->name, "the group's name")->required();
    attenuateCommand->add_option("DB", attenuate->value, "attenuation in dB, 0 to -127.5")->required();
    addShowOptions(attenuateCommand, attenuate->options, true);
    attenuateCommand->callback(
        [attenuate, &context]
        {
            // Parsed before the show is read, so a bad value is reported first, whatever the state
            // of the file. The code, not the decibel text, goes into the plans.
            const uint8_t code = ValueRules::parseAttenuation(attenuate->value);
            const Show show = loadShow(storeFor(attenuate->options));
            const auto plans = acceptedOrUsage(ShowPlan::groupAttenuate(show, attenuate->name, code));
            runGroupChange(attenuate->options, plans, show, context);
        });
}
} // namespace

// The only function here visible outside the file. It just registers the commands; the work
// happens later in their callbacks, which keep a reference to context, so the caller must keep
// that object alive until parsing is done.
void addShowFileCommands(CLI::App& app, CliContext& context)
{
    addShowCommands(app, context);
    addSnapshotCommands(app, context);
    addGroupCommands(app, context);
}

/*
 * Plays a planned history against a UnitHub with its HTTP server, live feed and OSC bridge, on top
 * of simulated units, and returns a Trace of what happened. Bench sets all this up in its
 * constructor. run then links the units, gives each web client a thread, performs the timed
 * actions on its own thread, clears the faults and waits for the model to agree with the units
 * before it copies the results. Requests are kept in one numbered list under requestsMutex,
 * because several threads add them and fill in their outcomes.
 */
#include "tests/unit/checker/HistoryRun.h"

#include "cli/osc/OscAddressSpace.h"
#include "cli/osc/OscBridge.h"
#include "server/HttpServer.h"
#include "server/LiveFeed.h"
#include "server/RemoteApi.h"
#include "server/ServerContext.h"
#include "tests/unit/checker/ApiClient.h"
#include "tests/unit/checker/SecondController.h"
#include "tools/oru-unit-sim/UnitSimulator.h"
#include "unit/EventInbox.h"
#include "unit/UnitHub.h"
#include "unit/UnitMirror.h"

#include <boost/asio/executor_work_guard.hpp>
#include <lo/lo.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace checker
{
namespace
{
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Codes count half decibels downwards, so code 25 becomes -12.5. A channel in muteMask goes into
// one of the two lists by its bit in mutedBits, numbered from 1: muteMask 6 with mutedBits 2 mutes
// channel 2 and unmutes channel 3. What the change leaves alone does not appear in the body.
std::string apiBody(const UnitChange& change)
{
    nlohmann::json body = nlohmann::json::object();
    if (change.attenuationCode)
        body["attenuationDb"] = -0.5 * *change.attenuationCode;
    std::vector<int> muted;
    std::vector<int> unmuted;
    for (int channel = 0; channel < static_cast<int>(UnitChannelCount); ++channel)
        if ((change.muteMask >> channel) & 1u)
            (((change.mutedBits >> channel) & 1u) ? muted : unmuted).push_back(channel + 1);
    if (!muted.empty())
        body["mute"] = muted;
    if (!unmuted.empty())
        body["unmute"] = unmuted;
    return body.dump();
}

// Empty means that no answer came at all, which is kept apart from an answer that reports a
// failure.
std::optional<ChangeOutcome> apiOutcome(const ApiClient::Answer& answer)
{
    if (answer.status == 0)
        return std::nullopt;
    if (answer.status != 200)
        return answer.status == 409 ? ChangeOutcome::NotSent : ChangeOutcome::NoReport; // failed either way
    // With exceptions turned off, a malformed body parses to a discarded value. That is no object,
    // so the result stays empty and the outcome falls through to NotSent.
    const auto json = nlohmann::json::parse(answer.body, nullptr, false);
    const std::string result = json.is_object() ? json.value("result", "") : "";
    if (result == "applied")
        return ChangeOutcome::Applied;
    if (result == "superseded")
        return ChangeOutcome::Superseded;
    if (result == "unchanged")
        return ChangeOutcome::Unchanged;
    return ChangeOutcome::NotSent;
}

// Everything a history runs against, made and ended in one place.
class Bench
{
public:
    Bench(const HistoryPlan& historyPlan, const RunOptions& runOptions)
        : plan(historyPlan), options(runOptions)
    {
        // Process id and block together keep the show files of runs side by side apart.
        folder = (std::filesystem::temp_directory_path() /
                  ("oru-model-check-" + std::to_string(::getpid()) + "-" + std::to_string(options.block)))
                     .string();
        std::filesystem::create_directories(folder);
        for (std::size_t index = 0; index < plan.deviceTypes.size(); ++index)
        {
            SimUnitConfig config;
            // With prefix 1 and block 7 the second unit gets 127.1.7.2. Histories that run at the
            // same time need different blocks, or their units would share addresses.
            config.address = "127." + std::to_string(options.prefix) + "." + std::to_string(options.block) +
                             "." + std::to_string(index + 1);
            config.deviceType = plan.deviceTypes[index];
            config.name = "Unit " + std::to_string(index + 1);
            units.push_back(&sim.addUnit(config));
            // others and units grow together, so one index, the action's unit, finds both the
            // simulated unit and the second controller that writes to it.
            others.push_back(std::make_unique<SecondController>(config.address, config.deviceType));
        }
        sim.start();
        // Request times are measured from the origin of the simulator's log, so that they can be
        // compared with the times of its events.
        origin = sim.eventLog().origin();

        // Without this guard io.run would return as soon as there was nothing to do, and the
        // threads would be gone before the first work arrived.
        work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            io.get_executor());
        for (int thread = 0; thread < 2; ++thread)
            ioThreads.emplace_back([this] { io.run(); });

        UnitHubSettings settings;
        LinkTimings timings;
        // Timings this short let a dropped link come back while the history still runs: a restart
        // refuses connections for no more than 500 ms.
        timings.connectTimeout = 500ms;
        timings.fastReconnectDelay = 100ms;
        timings.slowReconnectDelay = 200ms;
        timings.heartbeatInterval = 200ms;
        timings.heartbeatReplyTimeout = 500ms;
        timings.heartbeatResendLimit = 2;
        settings.linkTimings = timings;
        // Kept because the run measures with it too: how long an OSC change counts as live, and
        // how long to wait for the CLI's results.
        confirmTimeout = settings.confirmTimeout;
        if (plan.row.stalledReaders)
            settings.subscriberQueueLimit = 16; // the live feed and the bridge may fall behind as well
        hub = UnitHub::create(io, settings);
        if (plan.row.stalledReaders)
        {
            // No thread runs heldIo, so deliveries to this subscriber pile up until
            // readStalledSubscribers polls it. The inbox below is likewise left unread until then.
            held = hub->subscribe(heldIo.get_executor(),
                                  [this](const UnitEvent& event) { heldEvents.push_back(event); });
            unread = std::make_unique<EventInbox>(*hub, io.get_executor(), 16);
        }

        feed = LiveFeed::create(io, hub, 1024);
        feed->start();
        RemoteApiSettings apiSettings;
        apiSettings.showFile = folder + "/show.json";
        api = std::make_shared<RemoteApi>(io, hub, feed, apiSettings);
        context = std::make_shared<ServerContext>();
        // Port 0 lets the system choose a free port; the web clients ask the server for the real
        // one. The bridge does the same below.
        context->settings.port = 0;
        context->settings.version = "check";
        context->access = std::make_shared<AccessControl>();
        context->feed = feed;
        context->api = api;
        context->log = [](const std::string&) {};
        server = std::make_shared<HttpServer>(io, context);
        server->start();

        OscBridgeSettings oscSettings;
        oscSettings.port = 0;
        bridge = std::make_shared<OscBridge>(io, hub, oscSettings, [](const std::string&) {});
        std::vector<FoundUnit> found;
        for (auto* unit : units)
            found.push_back({unit->address(), unit->record()});
        bridge->start(found);
        oscTarget = lo_address_new("127.0.0.1", std::to_string(bridge->localEndpoint().port()).c_str());
    }

    ~Bench()
    {
        std::promise<void> done;
        // Each part is stopped from the callback of the one before: server, feed, bridge, then
        // hub, which the others were built on. The callbacks need the io threads, so these must
        // still be running here; the wait is bounded so that a missing callback cannot hang the
        // run.
        server->stop([&]
                     { feed->stop([&] { bridge->stop([&] { hub->stop([&] { done.set_value(); }); }); }); });
        done.get_future().wait_for(10s);
        held.reset();
        unread.reset();
        // The guard goes first, then stop makes run return even with handlers left. Once the joins
        // are through, no handler of io runs alongside the rest of the teardown.
        work.reset();
        io.stop();
        for (auto& thread : ioThreads)
            thread.join();
        api->stop();
        hub->stopLinks();
        lo_address_free(oscTarget);
        sim.stop();
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    double nowMs() const { return std::chrono::duration<double, std::milli>(Clock::now() - origin).count(); }

    // Turns the hub's callback into a blocking call. After 5 s without an answer the list is
    // empty, which waitForModel takes as not ready, since the number of units does not match.
    std::vector<UnitView> modelUnits()
    {
        std::promise<std::vector<UnitView>> views;
        hub->units(io.get_executor(), [&views](const std::vector<UnitView>& list) { views.set_value(list); });
        auto future = views.get_future();
        return future.wait_for(5s) == std::future_status::ready ? future.get() : std::vector<UnitView>{};
    }

    // Every unit linked and reported, and (with `agreeing`) the model's report equal to the unit.
    bool waitForModel(bool agreeing, std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        for (;;)
        {
            const auto views = modelUnits();
            bool ready = views.size() == units.size();
            for (const auto& view : views)
            {
                const SimulatedUnit* unit = byMac(view.key.mac);
                // ready only ever goes from true to false within a round. The later tests rely on
                // the earlier ones: the unit's state and view.reported are read only once both are
                // known to exist.
                ready = ready && unit != nullptr && view.connected() && view.reported;
                if (ready && agreeing)
                {
                    const SimUnitState state = unit->state();
                    for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
                        ready = ready && view.reported->mutes[channel] == (state.mutes[channel] != 0);
                    ready = ready && view.reported->attenuationCode == state.attenuation;
                }
            }
            if (ready)
                return true;
            // Tested after the comparison, so even a limit of 0 gives one full check; settled uses
            // that.
            if (Clock::now() >= deadline)
                return false;
            // A change made at a unit may not have been reported, so the model is asked to fetch
            // the state again rather than wait for news that might not come.
            if (agreeing)
                hub->requestStatusAll();
            std::this_thread::sleep_for(50ms);
        }
    }

    // The model reports every unit as it is, and no set has reached a unit for a while (the changes
    // the OSC bridge handed over, whose results nobody hears, are done too).
    bool settled(std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        // Counts the state messages that units have received on their control connections, whoever
        // sent them.
        auto setsSoFar = [this]
        {
            std::size_t count = 0;
            for (const auto& event : sim.events())
                if (event.isMessage(SimEvent::Control, UnitStateMessage))
                    ++count;
            return count;
        };
        while (Clock::now() < deadline)
        {
            // The count is taken before the wait and again after 200 ms of quiet. If it went from
            // 40 to 41, a set was still under way and the round starts again; if it is equal, one
            // more check makes sure that the model still agrees.
            const std::size_t before = setsSoFar();
            if (!waitForModel(true,
                              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())))
                return false;
            std::this_thread::sleep_for(200ms);
            if (setsSoFar() == before && waitForModel(true, 0ms))
                return true;
        }
        return false;
    }

    SimulatedUnit* byMac(const std::string& mac) const
    {
        for (auto* unit : units)
            if (unit->macText() == mac)
                return unit;
        return nullptr;
    }

    // The id is the place in the list plus one, so the first request is 1 and resolveRequest finds
    // it at id - 1. This holds only as long as requests are never removed or reordered. The lock
    // is needed because web clients and the history's thread both add here.
    uint64_t newRequest(Request request)
    {
        std::lock_guard<std::mutex> lock(requestsMutex);
        request.id = requests.size() + 1;
        requests.push_back(std::move(request));
        return requests.back().id;
    }

    void resolveRequest(uint64_t id, std::optional<ChangeOutcome> outcome, std::string message)
    {
        std::lock_guard<std::mutex> lock(requestsMutex);
        Request& request = requests.at(id - 1);
        request.resolvedMs = nowMs();
        request.outcome = outcome;
        request.message = std::move(message);
    }

    // Called on the history's thread, one action after the other, so an action that blocks delays
    // those behind it. For the writers it also records a request with the values aimed at, which
    // the faults below do not.
    void perform(const Action& action)
    {
        SimulatedUnit& unit = *units.at(action.unit);
        Request request;
        request.unit = unit.macText();
        request.values = valuesOf(action.change);
        switch (action.kind)
        {
        case Action::Kind::CliChange:
        {
            request.writer = "cli";
            request.frontEnd = true;
            request.issuedMs = nowMs();
            // The request is recorded and counted before the hub gets the change: the callback
            // runs through io's executor, possibly before change returns, and needs the id and a
            // count to take down.
            const uint64_t id = newRequest(request);
            ++cliWaiting;
            hub->change(UnitKey{static_cast<VornDeviceTypes>(unit.deviceType()), unit.macText()},
                        action.change, "cli", io.get_executor(),
                        [this, id](const UnitHub::ChangeResult& result)
                        {
                            resolveRequest(id, result.outcome, result.message);
                            --cliWaiting;
                        });
            return;
        }
        case Action::Kind::OscChange:
        {
            request.writer = "osc";
            request.frontEnd = true;
            request.issuedMs = nowMs();
            // The bridge answers nobody: its change is live for as long as the model would wait for it.
            request.resolvedMs = request.issuedMs + static_cast<double>(confirmTimeout.count()) + 1000;
            newRequest(request);
            // OSC carries one value per message: the attenuation as a float in dB, so code 13 goes
            // out as -6.5, and each channel of the mask as its own integer, 1 for muted. A change
            // of three channels therefore becomes three messages.
            const std::string path =
                std::string("/") + OscAddressSpace::Root + "/" + OscAddressSpace::macToken(unit.macText());
            if (action.change.attenuationCode)
                lo_send(oscTarget, (path + "/attenuation").c_str(), "f",
                        static_cast<float>(-0.5 * *action.change.attenuationCode));
            for (int channel = 0; channel < static_cast<int>(UnitChannelCount); ++channel)
                if ((action.change.muteMask >> channel) & 1u)
                    lo_send(oscTarget, (path + "/mute/" + std::to_string(channel + 1)).c_str(), "i",
                            static_cast<int>((action.change.mutedBits >> channel) & 1u));
            return;
        }
        case Action::Kind::OtherController:
        {
            request.writer = "other controller";
            request.issuedMs = nowMs();
            const auto set = others.at(action.unit)
                                 ->write(
                                     [&](SimUnitState& state)
                                     {
                                         // Flips what the controller has just read. mutedBits is
                                         // not looked at, so the outcome depends on the unit's
                                         // state at that moment.
                                         for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
                                             if ((action.change.muteMask >> channel) & 1u)
                                                 state.mutes[channel] = state.mutes[channel] != 0 ? 0 : 1;
                                     });
            if (!set)
                return; // the unit was not reachable: nothing changed
            // The planned values say nothing about where a toggle ended up, so they are replaced
            // by what was written. That is known only afterwards, which is why this request is
            // recorded after the write, though its issue time was taken before.
            request.values.clear();
            for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
                if ((action.change.muteMask >> channel) & 1u)
                    request.values[channel] = set->mutes[channel];
            newRequest(request);
            return;
        }
        case Action::Kind::AtUnit:
            request.writer = "at the unit";
            request.issuedMs = nowMs();
            newRequest(request);
            // Applied to the unit's present state, so fields outside the change keep their values.
            // The request is already recorded, with a time no later than the change.
            unit.changeLocally(appliedTo(unit.state(), action.change));
            if (action.value != 0)
                unit.sendStateReportToAll();
            return;
        case Action::Kind::DropLinks:
            unit.resetAllControl();
            return;
        case Action::Kind::Refuse:
            // The refusal is set before the connections are reset; the other way round, a quick
            // reconnect could slip in between and survive the restart.
            unit.updateFaults([](SimFaults& faults) { faults.controlRefusal = SimRefusal::NotListening; });
            unit.resetAllControl();
            return;
        case Action::Kind::Accept:
            unit.updateFaults([](SimFaults& faults) { faults.controlRefusal = SimRefusal::None; });
            return;
        case Action::Kind::LateAnswers:
            unit.updateFaults([&](SimFaults& faults) { faults.statusReplyDelayMs = action.value; });
            return;
        case Action::Kind::AnswerTwice:
            unit.updateFaults([&](SimFaults& faults) { faults.duplicateStatusReply = action.value != 0; });
            return;
        }
    }

    // Runs on a thread of its own with its own connection. post blocks, so a request leaves only
    // after the one before is answered; if its time has passed by then, the sleep returns at once
    // and it goes out immediately.
    void runApiClient(const ApiPlan& clientPlan, const std::string& name, Clock::time_point start)
    {
        ApiClient client(server->localEndpoint().port());
        for (const auto& [atMs, target] : clientPlan.requests)
        {
            const auto due = start + std::chrono::microseconds(static_cast<int64_t>(atMs * 1000));
            // Ends at the first request planned past the history's length, or once the clock is
            // past it. The lab needs the second test, as all its requests are due at 0.
            if (due > start + std::chrono::microseconds(static_cast<int64_t>(plan.lengthMs * 1000)) ||
                Clock::now() > start + std::chrono::microseconds(static_cast<int64_t>(plan.lengthMs * 1000)))
                break;
            std::this_thread::sleep_until(due);
            const SimulatedUnit& unit = *units.at(target.first);
            Request request;
            request.writer = name;
            request.frontEnd = true;
            request.unit = unit.macText();
            request.values = valuesOf(target.second);
            request.issuedMs = nowMs();
            const uint64_t id = newRequest(request);
            const auto answer = client.post("/api/units/" + unit.macText(), apiBody(target.second));
            if (answer.status == 0)
            {
                // The inner block releases the mutex before resolveRequest, which locks it again;
                // std::mutex is not recursive, so holding it across that call would deadlock.
                std::lock_guard<std::mutex> lock(requestsMutex);
                problems.push_back(name + " got no answer to change " + std::to_string(id));
            }
            resolveRequest(id, apiOutcome(answer), answer.body);
        }
    }

    Trace run()
    {
        Trace trace;
        trace.seed = plan.seed;
        trace.row = plan.row.name;
        trace.windowLimitMs = 1000;
        for (const auto& action : plan.actions)
            if (action.kind == Action::Kind::LateAnswers)
            {
                // The largest delay among the units decides: with 40 and 150 ms the limit becomes
                // 1150.
                trace.windowLimitMs = std::max(trace.windowLimitMs, 1000.0 + action.value);
                // A late answer holds back the reports made after it (they keep their order), so the
                // set made from it may cross reports made up to that much later.
                trace.crossingAllowanceMs =
                    std::max(trace.crossingAllowanceMs, CrossingAllowanceMs + action.value);
            }

        std::vector<FoundUnit> found;
        for (auto* unit : units)
            found.push_back({unit->address(), unit->record()});
        // The units are handed over as if a scan had found them, which starts the linking.
        // Agreement is not asked for yet, only a link and a first report from each. Giving up here
        // is simple because no client thread has been started.
        hub->applyScan(found, true);
        if (!waitForModel(false, 10s))
        {
            trace.runProblems.push_back("the units did not link and report in time");
            return trace;
        }

        // Planned times count from here, after linking, while the trace's times count from the
        // simulator's origin; an action at 0 therefore has a later time in the trace.
        const auto start = Clock::now();
        std::vector<std::thread> apiThreads;
        for (std::size_t index = 0; index < plan.apiClients.size(); ++index)
            apiThreads.emplace_back(
                [this, index, start]
                { runApiClient(plan.apiClients[index], "api " + std::to_string(index + 1), start); });
        for (const auto& action : plan.actions)
        {
            std::this_thread::sleep_until(
                start + std::chrono::microseconds(static_cast<int64_t>(action.atMs * 1000)));
            perform(action);
        }
        std::this_thread::sleep_until(start +
                                      std::chrono::microseconds(static_cast<int64_t>(plan.lengthMs * 1000)));
        // Joined before settling, so that no web client adds a change while the model is compared
        // with the units, and so that problems can be read further down without the lock.
        for (auto& thread : apiThreads)
            thread.join();

        // Settle: no fault any more, every change answered, every unit linked and reported as it is.
        for (auto* unit : units)
            unit->setFaults(SimFaults{});
        // The confirm timeout comes on top of the settle limit, so that a change issued at the
        // very end still has time to run into its own timeout and be answered.
        const auto answeredBy = Clock::now() + confirmTimeout +
                                std::chrono::milliseconds(static_cast<int64_t>(options.settleLimitMs));
        while (cliWaiting > 0 && Clock::now() < answeredBy)
            std::this_thread::sleep_for(20ms);
        if (cliWaiting > 0)
            trace.runProblems.push_back(std::to_string(cliWaiting.load()) +
                                        " changes of the CLI path never got a result");
        if (!settled(std::chrono::milliseconds(static_cast<int64_t>(options.settleLimitMs))))
            trace.runProblems.push_back("the model never reported every unit as it is");
        // The states of units and model are taken after the wait, whether or not it succeeded; a
        // failed wait is noted as a problem and the trace is still filled.
        for (auto* unit : units)
            trace.finalUnitState[unit->macText()] = unit->state();
        for (const auto& view : modelUnits())
        {
            trace.finalModelReport[view.key.mac] = view.reported;
            trace.finalModelConnected[view.key.mac] = view.connected();
        }
        readStalledSubscribers(trace);

        trace.unitLog = sim.events();
        {
            // A CLI result may still arrive if the wait above ran out, so the list is copied under
            // the lock.
            std::lock_guard<std::mutex> lock(requestsMutex);
            trace.requests = requests;
        }
        for (auto& problem : problems)
            trace.runProblems.push_back(problem);
        // Finds the second controllers' connections by their local ports. The text must end in a
        // colon and the port, so for port 4001 an ending of :4001 matches and :14001 does not. The
        // length is tested first because the subtraction is unsigned and would wrap on a shorter
        // text.
        for (const auto& other : others)
            for (uint16_t port : other->localPorts())
                for (const auto& event : trace.unitLog)
                    if (event.is(SimEvent::Control, SimEvent::Connect) &&
                        event.detail.size() > std::to_string(port).size() &&
                        event.detail.compare(event.detail.size() - std::to_string(port).size() - 1,
                                             std::string::npos, ":" + std::to_string(port)) == 0)
                        trace.otherControllerConnections.insert(event.connection);
        return trace;
    }

    // Must run after settling, so that the backlog reaches up to the final state. held and unread
    // are made under the same condition, so testing one covers both.
    void readStalledSubscribers(Trace& trace)
    {
        if (!held)
            return;
        // Replays the events into a fresh mirror, as a subscriber would. An overflow means that
        // events were lost, but it brings the full list of units, so the mirror starts over from
        // that and applies only what follows.
        auto mirrorOf = [&](const std::string& name, const std::vector<UnitEvent>& events)
        {
            SubscriberCheck check;
            check.name = name;
            UnitMirror mirror;
            for (const auto& event : events)
            {
                if (event.kind == UnitEvent::Kind::Overflow)
                {
                    check.sawOverflow = true;
                    mirror.reset(event.units);
                }
                else
                    mirror.apply(event);
            }
            for (const auto& view : mirror.units())
            {
                check.mirror[view.key.mac] = view.reported;
                check.connected[view.key.mac] = view.connected();
            }
            trace.subscribers.push_back(check);
        };
        // poll runs the waiting deliveries on this thread and returns when none is ready. restart
        // comes first because a stopped io_context would run nothing.
        heldIo.restart();
        heldIo.poll();
        held->reset();
        mirrorOf("a subscriber whose executor was held up", heldEvents);
        std::vector<UnitEvent> inboxEvents;
        // Each call gets a fresh 300 ms, so reading ends at the first pause of that length, not
        // 300 ms after the start.
        while (auto event = unread->next(Clock::now() + 300ms))
            inboxEvents.push_back(*event);
        mirrorOf("an inbox nobody read", inboxEvents);
    }

private:
    // Only a reference: the plan has to outlive the Bench, as it does in runHistory.
    const HistoryPlan& plan;
    const RunOptions options;
    std::string folder;
    UnitSimulator sim;
    // Owned by sim, in the order of plan.deviceTypes.
    std::vector<SimulatedUnit*> units;
    std::vector<std::unique_ptr<SecondController>> others;
    Clock::time_point origin;
    // Declared before the hub, feed, server and bridge, which are built on it. Members are
    // destroyed in reverse order, so io outlasts the Bench's hold on them; keep that order when
    // adding members.
    boost::asio::io_context io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> ioThreads;
    std::chrono::milliseconds confirmTimeout{3000};
    std::shared_ptr<UnitHub> hub;
    // Has to stay above held, whose subscription delivers through its executor.
    boost::asio::io_context heldIo;
    std::vector<UnitEvent> heldEvents; // touched only by heldIo's poll, on the history's thread
    std::shared_ptr<UnitHub::Subscription> held;
    std::unique_ptr<EventInbox> unread;
    std::shared_ptr<LiveFeed> feed;
    std::shared_ptr<RemoteApi> api;
    std::shared_ptr<ServerContext> context;
    std::shared_ptr<HttpServer> server;
    std::shared_ptr<OscBridge> bridge;
    lo_address oscTarget = nullptr;
    std::mutex requestsMutex;
    std::vector<Request> requests;
    std::vector<std::string> problems; // written by the web clients' threads before they are joined
    // Changes handed to the hub without a result so far. Raised on the history's thread and
    // lowered in the callbacks, hence atomic.
    std::atomic<int> cliWaiting{0};
};
} // namespace

// Blocks for the whole history, settling and teardown included. The Bench is gone when the caller
// gets the Trace, so the Trace must not refer to anything inside it.
Trace runHistory(const HistoryPlan& plan, const RunOptions& options)
{
    Bench bench(plan, options);
    return bench.run();
}

// Works on its own copy and returns it, so the caller's state stays as it was. Only channels in
// the mask change: muteMask 3 with mutedBits 1 mutes channel 1, unmutes channel 2 and keeps the
// rest. An empty change gives the state back unaltered.
SimUnitState appliedTo(SimUnitState state, const UnitChange& change)
{
    for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
        if ((change.muteMask >> channel) & 1u)
            state.mutes[channel] = (change.mutedBits >> channel) & 1u;
    if (change.attenuationCode)
        state.attenuation = *change.attenuationCode;
    return state;
}
} // namespace checker

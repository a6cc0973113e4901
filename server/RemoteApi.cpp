/*
 * Answers web API requests by reading units from the feed, changing them through the hub and
 * keeping the show file. handle moves a request onto one strand, where route picks a method; later
 * steps return to that strand as callbacks, so the reports, the latest show and the group states
 * need no lock. File work runs on files and comes back through withShow or updateShow. Both hand
 * the show to followGroups, which starts the hub subscription behind the live group events. The
 * object must be owned by a shared_ptr, because pending steps hold it through shared_from_this.
 */
#include "server/RemoteApi.h"

#include "protocol/Attenuation.h"
#include "protocol/DeviceModel.h"
#include "protocol/UnitNameRules.h"
#include "server/MetricsText.h"
#include "show/PlanApplying.h"
#include "show/ShowFormat.h"
#include "show/ShowStore.h"
#include "show/SnapshotTaking.h"
#include "unit/UnitJson.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <map>

namespace
{
using Json = nlohmann::ordered_json;

// The message reaches the client as it stands, under the key "error"; the caller chooses the
// status.
ApiReply error(unsigned status, const std::string& message)
{
    ApiReply reply;
    reply.status = status;
    reply.body = Json{{"error", message}};
    return reply;
}

// Wraps a body that is not an error object. The status can still be a failing one: a recall or a
// group command sends its per-unit results with 504 when a unit did not confirm.
ApiReply ok(Json body, unsigned status = 200)
{
    ApiReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// Compares the MAC alone, not the whole key, and gives the first match or null. The pointer leads
// into views, so it must not outlive that vector.
const UnitView* byMac(const std::vector<UnitView>& views, const std::string& mac)
{
    for (const auto& view : views)
        if (view.key.mac == mac)
            return &view;
    return nullptr;
}

// The unit a show names, as the model knows it now, or why it cannot take a change.
std::string whyNotLive(const Show& show, const std::string& mac, const UnitView* view)
{
    // The label comes from the show, so even a unit the model has never seen is named as the
    // operator knows it. A unit outside the show goes by its MAC.
    const auto unit = show.units.find(mac);
    const std::string label = (unit == show.units.end() ? mac : unit->second.label + " (" + mac + ")");
    // The null test has to come first, as the two tests after it read the view.
    if (view == nullptr)
        return label + " is not found";
    if (!view->connected())
        return label + " is not connected";
    if (!view->reported)
        return label + " has not reported its state yet";
    // Empty means live. Callers rely on this: after an empty answer they dereference both the view
    // and its reported state without testing them again.
    return {};
}

// Where a unit a show names stands for a change: the model's view of it, and why it cannot take one now.
PlanApplying::Reach reachOf(const Show& show, const std::vector<UnitView>& views, const std::string& mac)
{
    const UnitView* view = byMac(views, mac);
    PlanApplying::Reach reach;
    // The view is copied even when the unit cannot take a change, so an unconnected unit still
    // gets its full object in the results, next to the reason.
    if (view != nullptr)
        reach.unit = *view;
    reach.whyMissing = whyNotLive(show, mac, view);
    return reach;
}

// A unit's entry in the results of a plan: its unit object, the result and, but for a unit that
// holds what it was asked to, why.
Json resultLine(const PlanApplying::UnitResult& result)
{
    // A unit the model does not know has no view to print, so its line holds just the MAC under
    // "unit", in the same place where clients find it for known units.
    Json line = result.unit ? LiveFeed::unitJson(*result.unit) : Json{{"unit", Json{{"mac", result.mac}}}};
    line["result"] = result.result;
    if (result.result != "applied" && result.result != "unchanged")
        line["message"] = result.message;
    return line;
}

// A group's state as the API and the live feed publish it.
void addGroupState(Json& json, const GroupState& state)
{
    json["state"] = groupMuteName(state.mute);
    json["reportedState"] = groupMuteName(state.reportedMute);
    // Without a code the key is still written, as null, so clients can count on it being there.
    json["attenuationDb"] =
        state.attenuationCode ? Json(Attenuation::toDb(*state.attenuationCode)) : Json(nullptr);
}
} // namespace

// The hub is not subscribed to here: the callback needs a weak pointer to this object, and
// shared_from_this does not work before a shared_ptr owns it. followGroups subscribes when the
// first show has been read.
RemoteApi::RemoteApi(boost::asio::io_context& io, std::shared_ptr<UnitHub> unitHub,
                     std::shared_ptr<LiveFeed> liveFeed, RemoteApiSettings apiSettings)
    : strand(boost::asio::make_strand(io)), hub(std::move(unitHub)), feed(std::move(liveFeed)),
      settings(std::move(apiSettings))
{
}

RemoteApi::~RemoteApi()
{
    files.stop();
    files.join();
}

void RemoteApi::stop()
{
    // Without a stop before it, join lets file jobs that are already queued run, so a save still
    // waiting gets its turn. This blocks the calling thread until they are through.
    files.join();
}

void RemoteApi::handle(ApiRequest request, boost::asio::any_io_executor executor, Done done)
{
    // request, executor and done are moved into the handler, since the caller's own may be gone
    // when it runs. From a thread already on the strand, dispatch may run it at once, before
    // handle returns.
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), request = std::move(request),
                           executor = std::move(executor), done = std::move(done)]
                          {
                              // Every reply goes back to the caller's executor, exactly once.
                              auto replied = std::make_shared<bool>(false);
                              // Copies of reply travel into many callbacks. They share one flag
                              // through the pointer, so the first answer wins and a later one is
                              // dropped, whichever copy sends it.
                              Reply reply = [executor, done, replied](ApiReply answer)
                              {
                                  if (*replied)
                                      return;
                                  *replied = true;
                                  boost::asio::post(executor,
                                                    [done, answer = std::move(answer)] { done(answer); });
                              };
                              try
                              {
                                  // Returning from route does not mean the request is answered:
                                  // most methods have only started a lookup by then, and a copy of
                                  // reply answers later.
                                  self->route(request, reply);
                              }
                              catch (const std::exception& failure)
                              {
                                  // Covers what route throws while it runs here. If an answer went
                                  // out before the throw, the shared flag drops this 500.
                                  reply(error(500, std::string("internal error: ") + failure.what()));
                              }
                          });
}

// Chooses by the number of segments and their names. The role is tested before the path, so a
// viewer who posts to an unknown path gets 403, not 404. A known path with the wrong method gets
// 405, and whatever matches no branch falls through to the 404 at the end.
void RemoteApi::route(const ApiRequest& request, Reply reply)
{
    const auto& path = request.target.segments; // {"api", ...}
    const bool get = request.method == ApiRequest::Method::Get;
    const bool post = request.method == ApiRequest::Method::Post;
    // Sends the 405 itself and returns false. That is why the calls below have the form only(...)
    // ? method : void(): the empty side has nothing left to do, and a second reply there would be
    // dropped.
    auto only = [&](bool allowed, const char* allow) -> bool
    {
        if (allowed)
            return true;
        ApiReply refused = error(405, "this resource takes " + std::string(allow));
        refused.allow = allow;
        reply(refused);
        return false;
    };
    // Changes are refused before anything is read or sent.
    if (post && request.role != Role::Operator)
        return reply(error(403, "a viewer cannot change anything"));

    const std::size_t n = path.size();
    // The length is tested before path[1] is read. For example,
    // /api/units/02:4b:49:00:00:09/rename has four segments, with the MAC in path[2] and the verb
    // in path[3].
    if (n >= 2 && path[1] == "units")
    {
        if (n == 2)
            return only(get, "GET") ? getUnits(request, reply) : void();
        if (n == 3)
        {
            if (get)
                return getUnits(request, reply);
            return only(post, "GET, POST") ? changeUnit(request, reply) : void();
        }
        if (n == 4 && path[3] == "identify")
            return only(post, "POST") ? identifyUnit(request, reply) : void();
        if (n == 4 && path[3] == "rename")
            return only(post, "POST") ? renameUnit(request, reply) : void();
    }
    else if (n >= 2 && path[1] == "snapshots")
    {
        if (n == 2)
        {
            if (get)
                return getSnapshots(reply);
            return only(post, "GET, POST") ? saveSnapshot(request, reply) : void();
        }
        if (n == 4 && path[3] == "recall")
            return only(post, "POST") ? recallSnapshot(request, reply) : void();
    }
    else if (n >= 2 && path[1] == "groups")
    {
        if (n == 2)
            return only(get, "GET") ? getGroups(reply) : void();
        if (n == 3)
            return only(post, "POST") ? commandGroup(request, reply) : void();
    }
    else if (n == 2 && path[1] == "scan")
        return only(post, "POST") ? scan(request, reply) : void();
    else if (n == 1 && path[0] == "metrics")
        return only(get, "GET") ? metrics(reply) : void();
    // Also reached from inside the branches above, for instance by three segments under
    // "snapshots", which has handlers for two and four.
    reply(error(404, "no such resource: " + request.target.path));
}

// Finds the unit behind a MAC from the path and runs then on the strand. Both failures, a
// malformed MAC and an unknown unit, are answered here with 404, so then runs only with a known
// unit and has to send the reply itself.
void RemoteApi::withUnit(const std::string& macText, const Reply& reply,
                         std::function<void(const UnitView&)> then)
{
    const auto mac = ApiValues::normalMac(macText);
    if (!mac)
        return reply(error(404, "'" + macText + "' is not a MAC address such as 02:4b:49:00:00:09"));
    // The lookup uses the normalised MAC, and so does the 404 below, while the message above
    // quotes what the client typed.
    feed->unit(*mac, strand,
               [mac = *mac, reply, then = std::move(then)](const std::optional<UnitView>& view)
               {
                   if (!view)
                       return reply(error(404, "no unit " + mac + " is known"));
                   then(*view);
               });
}

// Serves both the list and the single unit. The segment count tells them apart: three segments
// carry a MAC, two ask for all units.
void RemoteApi::getUnits(const ApiRequest& request, const Reply& reply)
{
    if (request.target.segments.size() == 3)
        return withUnit(request.target.segments[2], reply,
                        [reply](const UnitView& view) { reply(ok(LiveFeed::unitJson(view))); });
    feed->units(strand,
                [reply](const std::vector<UnitView>& views)
                {
                    // Starts as an array, so that no units gives [] and not null.
                    Json units = Json::array();
                    for (const auto& view : views)
                        units.push_back(LiveFeed::unitJson(view));
                    reply(ok(units));
                });
}

// The body is parsed before the unit is looked up, so malformed JSON gives 400 even for an unknown
// unit. The values are checked after the lookup, because what is allowed depends on the unit's
// channels and name.
void RemoteApi::changeUnit(const ApiRequest& request, const Reply& reply)
{
    const auto body = ApiValues::objectBody(request.body);
    if (!body)
        return reply(error(400, body.error()));
    withUnit(
        request.target.segments[2], reply,
        [self = shared_from_this(), body = body.value(), origin = request.origin, reply](const UnitView& view)
        {
            const auto change = ApiValues::unitChange(body, view.channels, view.name());
            if (!change)
                return reply(error(400, change.error()));
            self->hub->change(
                view.key, change.value(), origin, self->strand,
                [reply](const UnitHub::ChangeResult& result)
                {
                    if (succeeded(result.outcome))
                    {
                        // The answer shows the unit as the change left it, from the hub's result,
                        // not the view that was looked up before the change.
                        Json unit = LiveFeed::unitJson(result.unit);
                        unit["result"] = outcomeName(result.outcome);
                        if (!result.message.empty())
                            unit["message"] = result.message;
                        return reply(ok(unit));
                    }
                    // NotSent means that the change never went out, hence 409. With the other
                    // failing outcomes it may have reached the unit, so 504 tells the client that
                    // the unit's state is uncertain.
                    const bool refused = result.outcome == ChangeOutcome::NotSent;
                    reply(error(refused ? 409 : 504, result.message));
                },
                self->settings.changeTimeout);
        });
}

void RemoteApi::identifyUnit(const ApiRequest& request, const Reply& reply)
{
    withUnit(request.target.segments[2], reply,
             [self = shared_from_this(), origin = request.origin, reply](const UnitView& view)
             {
                 // Published before the hub is asked, so live clients see the command even when
                 // the unit then fails to answer.
                 self->command(origin, "identify " + view.label());
                 // The unit's JSON is built now and stored in the callback, which receives only a
                 // flag and a message and has no view of its own.
                 self->hub->identify(
                     view.key, origin, self->strand,
                     [reply, unit = UnitJson::unit(view.found)](bool done, const std::string& message)
                     {
                         if (!done)
                             return reply(error(504, message));
                         reply(ok(Json{{"unit", unit}, {"identify", "sent"}}));
                     });
             });
}

// Checks everything about the name before looking for the unit, so a bad name gives 400 whether or
// not the MAC is known.
void RemoteApi::renameUnit(const ApiRequest& request, const Reply& reply)
{
    const auto body = ApiValues::objectBody(request.body);
    if (!body)
        return reply(error(400, body.error()));
    if (const auto unknown = ApiValues::unknownKey(body.value(), {"name"}))
        return reply(error(400, *unknown));
    // contains has to come before at, which throws on a missing key; the client would then get a
    // 500 instead of this 400.
    if (!body.value().contains("name") || !body.value().at("name").is_string())
        return reply(error(400, "'name' takes the new name as a string"));
    const std::string name = body.value().at("name").get<std::string>();
    if (const auto why = UnitNameRules::whyNotAllowed(name))
        return reply(error(400, *why));
    withUnit(request.target.segments[2], reply,
             [self = shared_from_this(), name, origin = request.origin, reply](const UnitView& view)
             {
                 const std::string previous = view.name();
                 // A unit that already has the name is answered at once: nothing is sent and no
                 // command event is published. The reply has the same shape as after a real
                 // rename, with previousName equal to the current name.
                 if (previous == name)
                 {
                     Json json{{"unit", UnitJson::unit(view.found)}, {"previousName", previous}};
                     return reply(ok(json));
                 }
                 self->command(origin, "rename " + view.label() + " to '" + name + "'");
                 // previous is kept by value, because the view handed to the callback already
                 // shows the unit after the rename.
                 self->hub->rename(
                     view.key, name, origin, self->strand,
                     [reply, previous](bool done, const std::string& message, const UnitView& after)
                     {
                         if (!done)
                             return reply(error(504, message));
                         reply(ok(Json{{"unit", UnitJson::unit(after.found)}, {"previousName", previous}}));
                     });
             });
}

// Returns true after sending the 503 itself, so a caller only has to return. It does not reserve a
// place: the caller raises pendingFileJobs next.
bool RemoteApi::fileThreadFull(const Reply& reply)
{
    // A show file held by another program makes each request wait up to the lock time-out; beyond a
    // few waiting, more are answered at once instead of piling up behind it.
    if (pendingFileJobs.load() < maxPendingFileJobs)
        return false;
    ApiReply busy = error(503, "the show file is busy; try again in a moment");
    reply(busy);
    return true;
}

// Loads the show on files, so that waiting for the file does not hold up the strand, then runs
// then on the strand. A full queue (503) and a failed load (500) are answered here and then is not
// called.
void RemoteApi::withShow(const Reply& reply, std::function<void(Show)> then)
{
    if (fileThreadFull(reply))
        return;
    ++pendingFileJobs;
    boost::asio::post(files,
                      [self = shared_from_this(), reply, then = std::move(then)]
                      {
                          auto loaded = ShowStore(self->settings.showFile).load();
                          // Counted down as soon as the file work ends, before the way back to the
                          // strand, so the count covers jobs waiting for the file or using it and
                          // not the requests still being answered.
                          --self->pendingFileJobs;
                          boost::asio::post(self->strand,
                                            [self, loaded = std::move(loaded), reply, then]
                                            {
                                                if (!loaded)
                                                    return reply(error(500, loaded.error()));
                                                // Comes before then, so group states already follow
                                                // this show when the request goes on to command
                                                // units.
                                                self->followGroups(loaded.value());
                                                then(loaded.value());
                                            });
                      });
}

// Changes the stored show and runs then on the strand with the show as saved. change runs on
// files, not on the strand, so it must not touch this object's strand state; the callers give it a
// name by value or a shared_ptr. It returns a text to refuse the change, or nullopt to have it
// saved.
void RemoteApi::updateShow(std::function<std::optional<std::string>(Show&)> change, const Reply& reply,
                           std::function<void(Show)> then)
{
    if (fileThreadFull(reply))
        return;
    ++pendingFileJobs;
    boost::asio::post(files,
                      [self = shared_from_this(), change = std::move(change), reply, then = std::move(then)]
                      {
                          // A starting value that update or the catch block replaces.
                          ValueResult<Show> saved = ValueResult<Show>::refused("not saved");
                          ShowStore store(self->settings.showFile);
                          try
                          {
                              saved = store.update(change);
                          }
                          catch (const std::exception& failure)
                          {
                              // An exception thrown in change or in the store becomes a refusal,
                              // so the count below still goes down and the request is still
                              // answered.
                              saved = ValueResult<Show>::refused(failure.what());
                          }
                          // Read here, while the store exists. It separates a file held by someone
                          // else (503, worth trying again) from a change that was refused or
                          // failed (409).
                          const bool locked = store.lastFailure() == ShowStore::Failure::Locked;
                          --self->pendingFileJobs;
                          boost::asio::post(self->strand,
                                            [self, saved = std::move(saved), locked, reply, then]
                                            {
                                                if (!saved)
                                                    return reply(error(locked ? 503 : 409, saved.error()));
                                                // Published only after a successful save, so a
                                                // client that reads the show again on this event
                                                // finds the new content.
                                                self->feed->publish(Json{{"event", "show"}});
                                                self->followGroups(saved.value());
                                                then(saved.value());
                                            });
                      });
}

// Tells live clients who did what. It is no part of the reply: callers publish it before sending
// to units, but for a save or a scan only once that has succeeded or started.
void RemoteApi::command(const std::string& origin, const std::string& message)
{
    feed->publish(Json{{"event", "command"}, {"origin", origin}, {"message", message}});
}

// Joins two sources: the list comes from the show file, and which snapshot is active and whether
// it was modified come from the feed. The show is captured by value, because the feed answers
// later.
void RemoteApi::getSnapshots(const Reply& reply)
{
    withShow(reply,
             [self = shared_from_this(), reply](const Show& show)
             {
                 self->feed->snapshotStatus(self->strand,
                                            [show, reply](const LiveFeed::SnapshotStatus& status)
                                            {
                                                // The feed's active name wins, and the name stored
                                                // in the show stands in when the feed has none. With
                                                // "" from the feed and "Evening" in the show,
                                                // "Evening" is listed as active and "modified" is
                                                // null.
                                                const std::string active =
                                                    status.active.empty() ? show.active : status.active;
                                                Json list = Json::array();
                                                for (const auto& [name, snapshot] : show.snapshots)
                                                {
                                                    Json units = Json::array();
                                                    for (const auto& [mac, state] : snapshot.units)
                                                        units.push_back(mac);
                                                    list.push_back(Json{{"snapshot", name},
                                                                        {"taken", snapshot.taken},
                                                                        {"note", snapshot.note},
                                                                        {"units", units},
                                                                        {"active", name == active}});
                                                }
                                                Json body{{"active", active}};
                                                // Null means unknown, not unmodified. A name taken
                                                // from the show alone has no live comparison behind
                                                // it, so no true or false is given for it.
                                                body["modified"] = status.modified && !status.active.empty()
                                                                       ? Json(*status.modified)
                                                                       : Json(nullptr);
                                                body["snapshots"] = list;
                                                reply(ok(body));
                                            });
             });
}

// Works in two passes over the show. The first read supplies the units to take and what they
// report now; the second, in updateShow, merges the result into the file as it is by then, so
// edits made in between are not overwritten by the older copy.
void RemoteApi::saveSnapshot(const ApiRequest& request, const Reply& reply)
{
    const auto body = ApiValues::objectBody(request.body);
    if (!body)
        return reply(error(400, body.error()));
    if (const auto unknown = ApiValues::unknownKey(body.value(), {"name", "note", "allowMissing"}))
        return reply(error(400, *unknown));
    const auto name = ApiValues::optionalString(body.value(), "name");
    const auto note = ApiValues::optionalString(body.value(), "note");
    const auto allowMissing = ApiValues::optionalBool(body.value(), "allowMissing");
    // Reports one error, in the order name, note, allowMissing. value() may be used below only
    // because all three have passed here.
    if (!name || !note || !allowMissing)
        return reply(error(400, !name ? name.error() : !note ? note.error() : allowMissing.error()));
    // An absent name has to be refused as well as an empty one.
    if (name.value().empty())
        return reply(error(400, "'name' takes the snapshot's name"));
    withShow(
        reply,
        [self = shared_from_this(), name = name.value(), note = note.value(),
         allowMissing = allowMissing.value(), origin = request.origin, reply](const Show& show)
        {
            self->feed->units(
                self->strand,
                [self, show, name, note, allowMissing, origin, reply](const std::vector<UnitView>& views)
                {
                    // The show's units and every unit the server links: what they report now.
                    auto taking = std::make_shared<SnapshotTaking>(
                        show,
                        SnapshotTaking::Request{name, note,
                                                UnitJson::timestampUtc(std::chrono::system_clock::now()),
                                                allowMissing, "allowMissing", true},
                        [&](const std::string& mac)
                        {
                            const UnitView* view = byMac(views, mac);
                            const std::string why = whyNotLive(show, mac, view);
                            // An empty why guarantees a view that is not null and a reported
                            // state, which the first branch dereferences. Otherwise the reading
                            // carries no state, zero channels and the reason.
                            return why.empty() ? SnapshotTaking::Reading{&*view->reported, view->channels, {}}
                                               : SnapshotTaking::Reading{nullptr, 0, why};
                        });
                    for (const auto& view : views)
                    {
                        // Units of the show are left out here because the reading function above
                        // covers them. A unit outside the show that is unconnected or has not
                        // reported is passed over silently; it neither blocks the snapshot nor
                        // counts as missing.
                        if (show.units.count(view.key.mac) != 0 || !view.connected() || !view.reported)
                            continue;
                        // Describes the unit for the show from its present view, as the show has
                        // no entry for it yet.
                        ShowUnit unit;
                        unit.label = view.name();
                        unit.deviceType = view.key.deviceType;
                        unit.channels = view.channels;
                        unit.address = view.found.address;
                        taking->addUnit(view.key.mac, unit, *view.reported);
                    }
                    // Asked only after the linked units were added, and before the file is
                    // touched, so a refused snapshot leaves the show as it was.
                    if (const auto refused = taking->refusal())
                        return reply(error(409, *refused));
                    // taking is shared because the merge runs on files and the reply is made later
                    // on the strand, both after this callback has returned.
                    self->updateShow([taking](Show& latest) { return taking->mergeInto(latest); }, reply,
                                     [self, taking, origin, reply](const Show& saved)
                                     {
                                         self->command(origin, "saved snapshot '" + taking->name() + "'");
                                         // The units are worked out from the show that was saved,
                                         // not from the copy read at the start, which may be
                                         // older.
                                         reply(ok(Json{{"snapshot", taking->name()},
                                                       {"taken", taking->taken()},
                                                       {"units", taking->unitsSaved(saved)},
                                                       {"missing", taking->missing()}},
                                                  201));
                                     });
                });
        });
}

// Sends the plans to the units and passes on one JSON line for each result and two flags: whether
// all succeeded, and whether some unit did not confirm. It does not reply itself; its callers turn
// the second flag into 504. The views are fetched afresh here, so reachability is judged right
// before sending. Recalls pass true for skipWhenShown, group commands false.
void RemoteApi::applyPlans(const Show& show, std::vector<ShowPlan::UnitPlan> plans, const std::string& origin,
                           bool skipWhenShown,
                           std::function<void(Json results, bool ok, bool notConfirmed)> then)
{
    feed->units(strand,
                [self = shared_from_this(), show, plans = std::move(plans), origin, skipWhenShown,
                 then = std::move(then)](const std::vector<UnitView>& views)
                {
                    // The lookup refers to show and views of this callback. Units that cannot be
                    // reached are not filtered out beforehand: their reason goes in through
                    // reachOf.
                    PlanApplying::apply(
                        *self->hub, plans, [&](const std::string& mac) { return reachOf(show, views, mac); },
                        {origin, self->settings.changeTimeout, skipWhenShown}, self->strand, nullptr,
                        [then](const std::vector<PlanApplying::UnitResult>& results)
                        {
                            Json lines = Json::array();
                            for (const auto& result : results)
                                lines.push_back(resultLine(result));
                            then(lines, PlanApplying::allSucceeded(results),
                                 PlanApplying::anyResult(results, "notConfirmed"));
                        });
                });
}

// Compares or applies a snapshot, depending on dryRun. An unknown snapshot is 404, while one that
// exists but yields no plans is 400 with the planner's reason.
void RemoteApi::recallSnapshot(const ApiRequest& request, const Reply& reply)
{
    const auto body = ApiValues::objectBody(request.body);
    if (!body)
        return reply(error(400, body.error()));
    if (const auto unknown = ApiValues::unknownKey(body.value(), {"dryRun"}))
        return reply(error(400, *unknown));
    const auto dryRun = ApiValues::optionalBool(body.value(), "dryRun");
    if (!dryRun)
        return reply(error(400, dryRun.error()));
    // Copied out of the request, since the callbacks below run after the request may be gone.
    const std::string name = request.target.segments[2];
    withShow(reply,
             [self = shared_from_this(), name, dryRun = dryRun.value(), origin = request.origin,
              reply](const Show& show)
             {
                 if (show.snapshots.count(name) == 0)
                     return reply(error(404, "no snapshot named '" + name + "'"));
                 const auto plans = ShowPlan::recall(show, name);
                 if (!plans)
                     return reply(error(400, plans.error()));
                 // Leaves before the command event, the active snapshot and the units are touched,
                 // so a dry run changes nothing.
                 if (dryRun)
                 {
                     return self->feed->units(
                         self->strand,
                         [show, name, plans = plans.value(), reply](const std::vector<UnitView>& views)
                         {
                             Json results = Json::array();
                             bool everyUnitLive = true;
                             for (const auto& plan : plans)
                             {
                                 const auto reach = reachOf(show, views, plan.mac);
                                 Json line = reach.unit ? LiveFeed::unitJson(*reach.unit)
                                                        : Json{{"unit", Json{{"mac", plan.mac}}}};
                                 // One unit out of reach makes "ok" false for the whole dry run,
                                 // though the status stays 200. With three plans and one unit not
                                 // connected, two lines say "dryRun", one says "missing", and "ok"
                                 // is false.
                                 everyUnitLive = everyUnitLive && reach.whyMissing.empty();
                                 if (!reach.whyMissing.empty())
                                 {
                                     line["result"] = "missing";
                                     line["message"] = reach.whyMissing;
                                 }
                                 else
                                 {
                                     line["result"] = "dryRun";
                                     // Reads reach.unit and its report without testing them, which
                                     // holds because an empty whyMissing implies both.
                                     const Json changes = ShowPlan::differenceJson(ShowPlan::difference(
                                         plan.change, *reach.unit->reported, reach.unit->channels));
                                     // Puts the differences directly into the unit's line, beside
                                     // "result", instead of in an object of their own.
                                     for (const auto& [key, value] : changes.items())
                                         line[key] = value;
                                 }
                                 results.push_back(line);
                             }
                             reply(ok(Json{{"snapshot", name},
                                           {"dryRun", true},
                                           {"ok", everyUnitLive},
                                           {"results", results}}));
                         });
                 }
                 self->command(origin, "recall snapshot '" + name + "'");
                 // The hub gets the snapshot's expected state before applyPlans sends the first
                 // change. This happens even if some units then fail.
                 self->hub->setActiveSnapshot(name, PlanApplying::snapshotExpectation(show, plans.value()));
                 self->applyPlans(show, plans.value(), origin, true,
                                  [self, name, reply](Json results, bool allSucceeded, bool notConfirmed)
                                  {
                                      // Built before the show is saved, and sent by both callbacks
                                      // of updateShow. A busy or failing show file therefore does
                                      // not hide what the units did, and the status depends only
                                      // on notConfirmed.
                                      Json answer{{"snapshot", name},
                                                  {"dryRun", false},
                                                  {"ok", allSucceeded},
                                                  {"results", results}};
                                      // The show remembers the snapshot recalled last, whatever the units
                                      // did.
                                      self->updateShow(
                                          [name](Show& latest) -> std::optional<std::string>
                                          {
                                              // Works on the file's present content, where the
                                              // snapshot may have been deleted since the recall
                                              // began. In that case active stays as it is and does
                                              // not name a snapshot that no longer exists.
                                              if (latest.snapshots.count(name) != 0)
                                                  latest.active = name;
                                              // No text means no objection, so the store goes on
                                              // to save.
                                              return std::nullopt;
                                          },
                                          [reply, answer, notConfirmed](const ApiReply&)
                                          { reply(ok(answer, notConfirmed ? 504 : 200)); },
                                          [reply, answer, notConfirmed](const Show&)
                                          { reply(ok(answer, notConfirmed ? 504 : 200)); });
                                  });
             });
}

// Reads the show first and the units second, then works out each group's state from the two,
// independently of the states kept for live events.
void RemoteApi::getGroups(const Reply& reply)
{
    withShow(reply,
             [self = shared_from_this(), reply](const Show& show)
             {
                 self->feed->units(
                     self->strand,
                     [show, reply](const std::vector<UnitView>& views)
                     {
                         // Null stands both for a unit the model does not know and for one that
                         // has not reported. The pointers lead into views, so the function is used
                         // only inside this callback.
                         const ReportOf reportOf = [&](const std::string& mac) -> const UnitStateReport*
                         {
                             const UnitView* view = byMac(views, mac);
                             return view != nullptr && view->reported ? &*view->reported : nullptr;
                         };
                         Json groups = Json::array();
                         for (const auto& [name, group] : show.groups)
                         {
                             Json members = Json::array();
                             for (const auto& member : group.members)
                             {
                                 // A group can name a MAC that the show's units lack; the MAC then
                                 // serves as the label.
                                 const auto unit = show.units.find(member.mac);
                                 // An empty channel list means the whole unit: "channels" then
                                 // says "all" while "channelList" stays empty.
                                 members.push_back(Json{
                                     {"unit", member.mac},
                                     {"label", unit == show.units.end() ? member.mac : unit->second.label},
                                     {"channels", member.channels.empty()
                                                      ? std::string("all")
                                                      : ShowFormat::channelsText(member.channels)},
                                     {"channelList", member.channels}});
                             }
                             const GroupState state = groupState(show, group, reportOf);
                             Json json{{"group", name}, {"note", group.note}};
                             // ordered_json keeps keys in the order of insertion. Setting the
                             // state here puts it before "members"; addGroupState later assigns
                             // the same key, which keeps its place.
                             json["state"] = groupMuteName(state.mute);
                             json["members"] = members;
                             addGroupState(json, state);
                             groups.push_back(json);
                         }
                         reply(ok(groups));
                     });
             });
}

// Validates the whole body before reading the show, so a bad request never waits for the file.
void RemoteApi::commandGroup(const ApiRequest& request, const Reply& reply)
{
    const auto body = ApiValues::objectBody(request.body);
    if (!body)
        return reply(error(400, body.error()));
    if (const auto unknown = ApiValues::unknownKey(body.value(), {"mute", "attenuationDb"}))
        return reply(error(400, *unknown));
    const bool mute = body.value().contains("mute");
    const bool attenuate = body.value().contains("attenuationDb");
    // Equal flags mean neither or both. {} gives false and false, both keys give true and true,
    // and each is refused; exactly one key makes them differ.
    if (mute == attenuate)
        return reply(error(400, "give either \"mute\": true|false or \"attenuationDb\""));
    std::optional<bool> muted;
    std::optional<uint8_t> code;
    if (mute)
    {
        // Tested before get, which would throw on another type and turn the client's mistake into
        // a 500.
        if (!body.value().at("mute").is_boolean())
            return reply(error(400, "'mute' takes true or false"));
        muted = body.value().at("mute").get<bool>();
    }
    else
    {
        const auto& value = body.value().at("attenuationDb");
        if (!value.is_number())
            return reply(error(400, "'attenuationDb' takes a number of dB, 0 to -127.5 in 0.5 dB steps"));
        // A number without an exact code is refused with the converter's message and is not
        // rounded to a neighbour.
        const auto exact = Attenuation::exactCode(value.get<double>());
        if (!exact)
            return reply(error(400, exact.error()));
        // From here on exactly one of muted and code is set. The callbacks test muted alone and
        // dereference code otherwise.
        code = exact.value();
    }
    const std::string name = request.target.segments[2];
    withShow(
        reply,
        [self = shared_from_this(), name, muted, code, origin = request.origin, reply](const Show& show)
        {
            if (show.groups.count(name) == 0)
                return reply(error(404, "no group named '" + name + "'"));
            // The dereference of muted gives the direction, so false is a valid command (unmute)
            // and not the absence of one.
            const auto plans =
                muted ? ShowPlan::groupMute(show, name, *muted) : ShowPlan::groupAttenuate(show, name, *code);
            if (!plans)
                return reply(error(400, plans.error()));
            self->command(origin,
                          "group '" + name + "': " +
                              (muted ? (*muted ? "mute" : "unmute")
                                     : "attenuation " + std::to_string(Attenuation::toDb(*code)) + " dB"));
            // Unlike a recall, this does not skip units that already show the wanted state.
            self->applyPlans(show, plans.value(), origin, false,
                             [name, reply](Json results, bool allSucceeded, bool notConfirmed) {
                                 // "ok" and the status say different things: a unit that was out
                                 // of reach makes "ok" false, but 504 is kept for a change that
                                 // was not confirmed.
                                 reply(ok(Json{{"group", name}, {"ok", allSucceeded}, {"results", results}},
                                          notConfirmed ? 504 : 200));
                             });
        });
}

// Starts a scan and answers as soon as the hub says whether it has begun, not when it ends; hence
// 202 on success.
void RemoteApi::scan(const ApiRequest& request, const Reply& reply)
{
    if (settings.scanAddresses.empty())
        return reply(error(409, "there is nothing to scan: the server was started without targets"));
    // The model runs one scan at a time, whoever asked for it (this API, or the server's own rescans):
    // only the model can say whether this one started.
    hub->scan(
        settings.scanAddresses, settings.scanOptions, strand, nullptr,
        [self = shared_from_this(), origin = request.origin, reply](bool started, const std::string& why)
        {
            // The hub's reason "stopping" is matched as text; any other reason is reported as a
            // scan already running.
            if (!started)
                return reply(error(409, why == "stopping" ? "the server is stopping" : "a scan is running"));
            // Published only for a scan that really started, so refused requests do not appear in
            // the live feed.
            self->command(origin, "scan");
            reply(ok(Json{{"scan", "started"}}, 202));
        });
}

void RemoteApi::metrics(const Reply& reply)
{
    // With no page function set, the path looks like any other unknown resource.
    if (!settings.metrics)
        return reply(error(404, "no such resource: /metrics"));
    settings.metrics(strand,
                     [reply](std::string page)
                     {
                         ApiReply answer;
                         // The page goes into text with its own content type, not into body, which
                         // holds JSON for the other replies.
                         answer.contentType = MetricsText::contentType;
                         answer.text = std::move(page);
                         reply(std::move(answer));
                     });
}

// Takes up the snapshot the show names as active, without a request behind it: the reply does
// nothing, so a show that cannot be read is passed over silently. It sends no plans to the units.
// Through withShow it also starts following the groups.
void RemoteApi::restoreActiveSnapshot()
{
    withShow([](const ApiReply&) {},
             [self = shared_from_this()](const Show& show)
             {
                 if (show.active.empty())
                     return;
                 const auto plans = ShowPlan::recall(show, show.active);
                 // If the snapshot no longer yields plans, the hub's active snapshot stays as it
                 // is.
                 if (plans)
                     self->hub->setActiveSnapshot(show.active,
                                                  PlanApplying::snapshotExpectation(show, plans.value()));
             });
}

// Called on the strand with each show read or saved. Until the units' reports are known it just
// keeps the show, and onUnitEvent makes up for it when the first Overflow arrives; publishing
// earlier would describe groups as if no unit had reported.
void RemoteApi::followGroups(const Show& show)
{
    if (!subscription)
    {
        // From the first show read on: every report the model receives, and the units as they are now
        // (an Overflow in the stream itself, so no report can be older than them).
        std::weak_ptr<RemoteApi> weak = shared_from_this();
        // The callback holds a weak pointer because this object owns the subscription. A shared
        // one would close a circle, and neither would ever be freed.
        subscription = hub->subscribe(
            strand,
            [weak](const UnitEvent& event)
            {
                if (auto self = weak.lock())
                    self->onUnitEvent(event);
            },
            UnitHub::kindBit(UnitEvent::Kind::StateReported) | UnitHub::kindBit(UnitEvent::Kind::Overflow));
        // Asks for the full picture right after subscribing; without it, reportsKnown would stay
        // false until an Overflow came for another reason.
        subscription->resync("the web API follows the groups");
    }
    // Kept even when nothing can be published yet, as the first Overflow needs it.
    latestShow = show;
    if (reportsKnown)
        publishGroups(groupStates.takeShow(show, reportOf()));
}

// Keeps reports in step with the model and publishes the groups this alters. An Overflow replaces
// everything that is known, while a StateReported event updates a single unit.
void RemoteApi::onUnitEvent(const UnitEvent& event)
{
    if (event.kind == UnitEvent::Kind::Overflow)
    {
        // Cleared first, so that units missing from the event, or listed without a report, do not
        // keep an old one.
        reports.clear();
        for (const auto& view : event.units)
            if (view.reported)
                reports[view.key.mac] = *view.reported;
        // The first full picture has to introduce the show to the tracker, which followGroups
        // could not do before. Later ones only have the known groups worked out again.
        const bool first = !reportsKnown;
        reportsKnown = true;
        if (first && latestShow)
            return publishGroups(groupStates.takeShow(*latestShow, reportOf()));
        return publishGroups(groupStates.allUnitsChanged(reportOf()));
    }
    if (!event.unit.reported)
        return;
    // Stored before the tracker is asked, because unitChanged reads the new state through
    // reportOf. A report that comes before the first Overflow is stored but not published.
    reports[event.unit.key.mac] = *event.unit.reported;
    if (reportsKnown)
        publishGroups(groupStates.unitChanged(event.unit.key.mac, reportOf()));
}

// The function reads reports through a plain this pointer and returns pointers into the map, null
// for a unit without a report. Callers make a new one for each call on the strand, so it sees the
// current entries.
ReportOf RemoteApi::reportOf() const
{
    return [this](const std::string& mac) -> const UnitStateReport*
    {
        const auto report = reports.find(mac);
        return report == reports.end() ? nullptr : &report->second;
    };
}

void RemoteApi::publishGroups(const GroupStateTracker::Changes& changes)
{
    // No changes means no events, so a report that alters no group stays silent on the feed.
    for (const auto& [name, state] : changes)
    {
        // Adds the same three state keys that the group list has, so clients can read both with
        // the same code.
        Json event{{"event", "group"}, {"group", name}};
        addGroupState(event, state);
        feed->publish(std::move(event));
    }
}

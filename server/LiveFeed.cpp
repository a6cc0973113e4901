/*
 * Turns the hub's events and the server's own into numbered JSON lines and sends them to the
 * attached clients. A hub event first updates the mirror and the snapshot status, then goes out,
 * so a state line made at any moment matches the current sequence number. Public calls that touch
 * the state move to the strand first, which makes each of them one step that no event can
 * interrupt. Results and lines leave by a post to the receiver's executor, so a slow receiver does
 * not hold the feed.
 */
#include "server/LiveFeed.h"

#include "server/AccessControl.h"
#include "unit/UnitJson.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

// The feed takes shared pointers to itself, so it has to be owned by one from the start.
std::shared_ptr<LiveFeed> LiveFeed::create(boost::asio::io_context& io, std::shared_ptr<UnitHub> hub,
                                           std::size_t historyLimit)
{
    return std::make_shared<LiveFeed>(io, std::move(hub), historyLimit);
}

// The run's id is drawn at random, so a client can tell whether the numbers it remembers were
// counted by this run.
LiveFeed::LiveFeed(boost::asio::io_context& io, std::shared_ptr<UnitHub> unitHub, std::size_t linesKept)
    : strand(boost::asio::make_strand(io)), hub(std::move(unitHub)), historyLimit(linesKept),
      runId(AccessControl::randomToken(8))
{
}

// "missing" is added after the state's own fields, and the ordered JSON type keeps it there.
LiveFeed::Json LiveFeed::unitJson(const UnitView& view)
{
    Json json = UnitJson::state(view);
    json["missing"] = view.missing;
    return json;
}

// Call once the feed is owned by a shared pointer. The feed holds the subscription, so the
// callback holds the feed weakly; a strong pointer would let the two keep each other alive.
void LiveFeed::start()
{
    auto weak = std::weak_ptr<LiveFeed>(shared_from_this());
    subscription = hub->subscribe(strand,
                                  [weak](const UnitEvent& event)
                                  {
                                      if (auto self = weak.lock())
                                          self->onEvent(event);
                                  });
    // The units come as an Overflow in the stream itself, so no event of it can be older than them.
    subscription->resync("the live feed starts");
}

// `stopped` is set first, so events, publishes and attaches that reach the strand later are
// dropped. Lines already posted to clients may still arrive after `then` has run.
void LiveFeed::stop(std::function<void()> then)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), then = std::move(then)]
                          {
                              self->stopped = true;
                              if (self->subscription)
                                  self->subscription->reset();
                              self->subscription.reset();
                              self->clients.clear();
                              self->clientsNow = 0;
                              if (then)
                                  then();
                          });
}

void LiveFeed::onEvent(const UnitEvent& event)
{
    if (stopped)
        return;
    if (event.kind == UnitEvent::Kind::Overflow)
    {
        // Events were lost on the way here: the units as they are now take their place. The history is
        // cut, so a client that resumes from before this gets the whole state too.
        mirror.reset(event.units);
        // With no snapshot active, "modified" has no meaning, so it becomes null rather than
        // false.
        snapshot.active = event.snapshot;
        snapshot.modified = event.snapshot.empty() ? std::nullopt : std::optional<bool>(event.modified);
        // The gap takes a number of its own. If the last event was 41, this state is 42: a client
        // that saw 41 finds no history and gets a sync, while one that got this state resumes from
        // 42 with nothing missed.
        ++sequence;
        history.clear();
        const Line line = syncLine();
        for (const auto& [id, client] : clients)
            deliverTo(client, line, true);
        return;
    }
    // Applied before the line goes out, so a sync made afterwards with this event's number already
    // contains its effect.
    mirror.apply(event);
    if (event.kind == UnitEvent::Kind::Snapshot)
    {
        snapshot.active = event.snapshot;
        snapshot.modified = event.snapshot.empty() ? std::nullopt : std::optional<bool>(event.modified);
    }
    send(UnitJson::event(event, false));
}

void LiveFeed::publish(Json event)
{
    // May be called from any thread; the number is given on the strand, in the order in which the
    // events get there.
    boost::asio::dispatch(
        strand,
        [self = shared_from_this(), event = std::move(event)]() mutable
        {
            if (self->stopped)
                return;
            // The JSON type keeps insertion order, so the object is built anew to put the time
            // first, as in the sync line. An event that brings its own time is left as it is.
            if (!event.contains("time"))
            {
                Json timed{{"time", UnitJson::timestampUtc(std::chrono::system_clock::now())}};
                for (const auto& [key, value] : event.items())
                    timed[key] = value;
                event = std::move(timed);
            }
            self->send(std::move(event));
        });
}

void LiveFeed::send(Json event)
{
    // Numbers, keeps and sends in one go on the strand, so clients see the numbers rise without
    // gaps between syncs.
    event["sequence"] = ++sequence;
    const Line line = std::make_shared<const std::string>(UnitJson::dumpLine(event));
    history.emplace_back(sequence, line);
    while (history.size() > historyLimit)
        history.pop_front();
    for (const auto& [id, client] : clients)
        deliverTo(client, line);
}

// `deliver` is copied into the post, so the call stays valid if the client is detached before it
// runs. That also means a line can still arrive shortly after detach().
void LiveFeed::deliverTo(const Client& client, Line line, bool isSync) const
{
    boost::asio::post(client.executor,
                      [deliver = client.deliver, line = std::move(line), isSync] { deliver(line, isSync); });
}

// Carries the current number without using up a new one: the client may resume from it, and the
// next event is one higher.
LiveFeed::Line LiveFeed::syncLine() const
{
    Json units = Json::array();
    for (const auto& view : mirror.units())
        units.push_back(unitJson(view));
    Json status{{"active", snapshot.active}};
    status["modified"] = snapshot.modified ? Json(*snapshot.modified) : Json(nullptr);
    const Json sync{{"time", UnitJson::timestampUtc(std::chrono::system_clock::now())},
                    {"event", "sync"},
                    {"units", units},
                    {"snapshot", status},
                    {"sequence", sequence}};
    return std::make_shared<const std::string>(UnitJson::dumpLine(sync));
}

void LiveFeed::attach(uint64_t clientId, boost::asio::any_io_executor executor, Deliver deliver,
                      std::optional<uint64_t> since, const std::string& sinceInstance,
                      const std::string& role)
{
    boost::asio::dispatch(
        strand,
        [self = shared_from_this(), clientId, executor = std::move(executor), deliver = std::move(deliver),
         since, sinceInstance, role]() mutable
        {
            if (self->stopped)
                return;
            Client client{executor, std::move(deliver)};
            const Json hello{
                {"event", "hello"}, {"instance", self->runId}, {"sequence", self->sequence}, {"role", role}};
            // Goes out before anything else, so the client knows the run and the number before the
            // first event arrives.
            self->deliverTo(client, std::make_shared<const std::string>(UnitJson::dumpLine(hello)));
            // What it missed is still here when the oldest kept event directly follows its last one.
            const bool resumable = since && sinceInstance == self->runId && *since <= self->sequence &&
                                   (*since == self->sequence ||
                                    (!self->history.empty() && self->history.front().first <= *since + 1));
            // With events 3, 4 and 5 kept, a client that saw 2 gets all three, since 3 <= 2 + 1.
            // One that saw 1 has lost event 2 for good and gets a sync. One that saw 5 gets
            // nothing, and one that claims 6 gets a sync.
            if (resumable)
            {
                for (const auto& [number, line] : self->history)
                    if (number > *since)
                        self->deliverTo(client, line);
            }
            else
                self->deliverTo(client, self->syncLine(), true);
            // Added only after the catch-up, in the same strand step: no event falls between the
            // two or is sent twice.
            self->clients[clientId] = std::move(client);
            // A copy of the map's size that clientCount() can read from any thread without
            // touching the map.
            self->clientsNow = self->clients.size();
        });
}

void LiveFeed::detach(uint64_t clientId)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), clientId]
                          {
                              self->clients.erase(clientId);
                              self->clientsNow = self->clients.size();
                          });
}

void LiveFeed::resync(uint64_t clientId)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), clientId]
                          {
                              // The client may have detached before this runs; then there is
                              // nobody to send to.
                              const auto client = self->clients.find(clientId);
                              if (client != self->clients.end())
                                  self->deliverTo(client->second, self->syncLine(), true);
                          });
}

void LiveFeed::units(boost::asio::any_io_executor executor,
                     std::function<void(std::vector<UnitView>)> handler)
{
    // The units are copied on the strand, and the handler gets that copy, so it never reads the
    // mirror while an event changes it.
    boost::asio::dispatch(
        strand, [self = shared_from_this(), executor = std::move(executor), handler = std::move(handler)]
        { boost::asio::post(executor, [handler, views = self->mirror.units()] { handler(views); }); });
}

void LiveFeed::unit(std::string mac, boost::asio::any_io_executor executor,
                    std::function<void(std::optional<UnitView>)> handler)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), mac = std::move(mac), executor = std::move(executor),
                           handler = std::move(handler)]
                          {
                              // Stays empty when no unit matches, and the handler is called all
                              // the same, so the caller always gets an answer.
                              std::optional<UnitView> found;
                              for (const auto& view : self->mirror.units())
                                  if (view.key.mac == mac)
                                  {
                                      found = view;
                                      break;
                                  }
                              boost::asio::post(executor,
                                                [handler, found = std::move(found)] { handler(found); });
                          });
}

void LiveFeed::snapshotStatus(boost::asio::any_io_executor executor,
                              std::function<void(SnapshotStatus)> handler)
{
    // Copied on the strand, so the name and its modified flag belong together.
    boost::asio::dispatch(
        strand, [self = shared_from_this(), executor = std::move(executor), handler = std::move(handler)]
        { boost::asio::post(executor, [handler, status = self->snapshot] { handler(status); }); });
}

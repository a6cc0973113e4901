/*
 * Publishes what happens to units, snapshots and the live feed to an MQTT broker, and turns
 * messages on the command topics into API requests whose answers go back as results. The hub,
 * feed, API and client are all given one strand for their callbacks, and the queues, the mirror
 * and the flags belong to it. Producers queue a message or mark a unit and call drain(), which
 * feeds the client by priority until its window is full; the client's ready handler or a new
 * connection resumes it. Call start() once, then stop(), and join() after stop() has finished.
 */
#include "mqtt/MqttBridge.h"

#include "protocol/DeviceModel.h"
#include "show/ShowStore.h"
#include "unit/UnitJson.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <variant>

namespace
{
using Json = UnitJson::Json;

constexpr const char* online = "online";
constexpr const char* offline = "offline";

// Live-feed clients of the bridge take numbers from the top of the range, which the web server's
// sessions (numbered from 1) never reach.
uint64_t nextFeedClient()
{
    static std::atomic<uint64_t> next{0};
    // The first bridge of the process gets 2^63, the next 2^63 + 1; the atomic counter keeps
    // bridges made on different threads apart.
    return (uint64_t{1} << 63) | next++;
}

std::string secondsText(std::chrono::milliseconds time)
{
    // Tenths are cut off, not rounded: 1500 ms gives 15 tenths and "1.5 s", 1999 ms gives "1.9 s",
    // and 2000 ms gives "2 s" without a decimal.
    const auto tenths = time.count() / 100;
    return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

MqttClientSettings clientSettings(MqttClientSettings client, const SiteTopics& topics)
{
    // The client id depends on the site alone, so two bridges for one site must not share a
    // broker: an MQTT broker closes the older connection when a second one arrives with the same
    // id. The will goes to the topic where onConnected() says "online", so a connection that
    // breaks is announced in the same place.
    client.clientId = "oru-" + topics.site();
    client.willTopic = topics.status();
    client.willPayload = offline;
    client.subscriptions = topics.commandFilters();
    return client;
}
} // namespace

// Members are initialised in the order of their declaration: settings must be declared before
// siteTopics, origin and the two rate limits, and strand before the timers. Nothing is subscribed
// here, because shared_from_this() works only once a shared_ptr owns the bridge; start() does
// that. refusalRate uses its rate as its burst too, so at most one second's worth of refusals goes
// out at once.
MqttBridge::MqttBridge(boost::asio::io_context& ioContext, std::shared_ptr<UnitHub> unitHub,
                       std::shared_ptr<LiveFeed> liveFeed, std::shared_ptr<RemoteApi> remoteApi,
                       MqttBridgeSettings bridgeSettings, LogSink logSink)
    : strand(boost::asio::make_strand(ioContext)), hub(std::move(unitHub)), feed(std::move(liveFeed)),
      api(std::move(remoteApi)), settings(std::move(bridgeSettings)), siteTopics(settings.site),
      origin("mqtt " + settings.client.broker.text()), feedClient(nextFeedClient()), log(std::move(logSink)),
      showTimer(strand), offlineTimer(strand), commandRate(settings.commandsPerSecond, settings.commandBurst),
      refusalRate(settings.refusalsPerSecond, settings.refusalsPerSecond)
{
}

MqttBridge::~MqttBridge()
{
    // Normally joined by the owner already; otherwise no handler of the client may outlive the bridge.
    if (client)
        client->join(std::chrono::milliseconds(0));
    if (showReader)
    {
        // stop() abandons the reads still queued, so join() waits for no more than the one in
        // progress.
        showReader->stop();
        showReader->join();
    }
}

void MqttBridge::start()
{
    // The hub, the feed and the client keep these callbacks for long, so they hold the bridge
    // weakly. A strong pointer in the client's handlers would make a cycle, as the bridge owns the
    // client, and the bridge would never be destroyed.
    std::weak_ptr<MqttBridge> weak = shared_from_this();
    using Kind = UnitEvent::Kind;
    // Overflow has to be among the kinds: onEvent() relies on it to learn that others were lost
    // and that the mirror must be read afresh.
    const uint32_t kinds = UnitHub::kindBit(Kind::Found) | UnitHub::kindBit(Kind::Changed) |
                           UnitHub::kindBit(Kind::Missing) | UnitHub::kindBit(Kind::LinkUp) |
                           UnitHub::kindBit(Kind::LinkDown) | UnitHub::kindBit(Kind::StateReported) |
                           UnitHub::kindBit(Kind::Snapshot) | UnitHub::kindBit(Kind::Overflow);
    subscription = hub->subscribe(
        strand,
        [weak](const UnitEvent& event)
        {
            if (auto self = weak.lock(); self && !self->stopped)
                self->onEvent(event);
        },
        kinds);
    // The units the model holds already; an event that also shows in the list only updates the mirror again.
    hub->units(strand,
               [weak](const std::vector<UnitView>& views)
               {
                   auto self = weak.lock();
                   if (!self || self->stopped)
                       return;
                   // The subscription came before this request for the list, so a unit found
                   // between the two arrives as an event and none falls into a gap.
                   for (const auto& key : self->mirror.addUnknown(views))
                       self->markUnit(key, true);
               });
    feed->attach(
        feedClient, strand,
        [weak](const LiveFeed::Line& line, bool isSync)
        {
            if (auto self = weak.lock(); self && !self->stopped)
                self->onLine(line, isSync);
        },
        std::nullopt, "", "viewer");
    // Events tell only of later changes, so the snapshot active right now is asked for once. If
    // the answer comes before the broker is reached, it is stored and onConnected() sends it.
    feed->snapshotStatus(strand,
                         [weak](const LiveFeed::SnapshotStatus& status)
                         {
                             if (auto self = weak.lock(); self && !self->stopped)
                                 self->setActiveSnapshot(status.active, status.modified);
                         });
    if (!settings.showFile.empty() && !settings.discoveryPrefix.empty())
    {
        // The show is read only for the snapshot select, which is part of discovery, so without a
        // show file or a prefix there is no reader, and a null showReader switches the select off
        // elsewhere. A single thread also keeps the reads, and so their results, in order.
        showReader = std::make_unique<boost::asio::thread_pool>(1);
        boost::asio::dispatch(strand,
                              [self = shared_from_this()]
                              {
                                  self->readShow();
                                  self->armShowCheck();
                              });
    }

    MqttClient::Handlers handlers;
    handlers.connected = [weak]
    {
        if (auto self = weak.lock(); self && !self->stopped)
            self->onConnected();
    };
    handlers.disconnected =
        [weak](const std::string& why, std::chrono::milliseconds retryIn, bool wasConnected)
    {
        // onDisconnected() looks at `stopped` itself, after it has reset the flags and queues, so
        // it is called even then.
        if (auto self = weak.lock())
            self->onDisconnected(why, retryIn, wasConnected);
    };
    handlers.message = [weak](const MqttClient::Message& message)
    {
        // onMessage() must report the message back to the client even when the bridge has stopped,
        // so there is no check here.
        if (auto self = weak.lock())
            self->onMessage(message);
    };
    handlers.ready = [weak]
    {
        if (auto self = weak.lock())
            self->drain();
    };
    handlers.refused = [weak](const std::string& why)
    {
        if (auto self = weak.lock())
            self->log.log("MQTT: " + why + "; commands there are not heard");
    };
    // `client` is assigned before it is started because the handlers, onMessage() for one, use it
    // without a null check.
    client = std::make_shared<MqttClient>(clientSettings(settings.client, siteTopics), strand, handlers);
    client->start();
}

// May be called from any thread, as the work moves to the strand, and `then` runs there. A second
// call runs its `then` at once, even while the first is still waiting for the broker. The strong
// pointer keeps the bridge alive until leaving is done.
void MqttBridge::stop(std::function<void()> then)
{
    boost::asio::dispatch(
        strand,
        [self = shared_from_this(), then = std::move(then)]
        {
            if (self->stopped)
            {
                if (then)
                    then();
                return;
            }
            // Set before anything is torn down, so callbacks already waiting on the strand find it
            // and do nothing.
            self->stopped = true;
            if (self->subscription)
                self->subscription->reset();
            self->feed->detach(self->feedClient);
            self->showTimer.cancel();
            self->control.clear();
            self->results.clear();
            self->unitMessages.clear();
            self->unitsToPublish.clear();
            self->events.clear();
            self->discoveryMessages.clear();
            self->discoveryToPublish.clear();
            // The broker keeps the will for a connection that just drops: say "offline" ourselves,
            // and leave once it has taken it (or after a while).
            const bool sayOffline = self->connected && self->client &&
                                    self->client->publish(self->siteTopics.status(), offline, 1, true) ==
                                        MqttClient::Publish::Sent;
            // "offline" was given straight to the client, past the queues, because drain() sends
            // nothing once `stopped` is set. If the client did not take it, there is nothing to
            // wait for and leave() closes at once.
            self->leave(sayOffline, std::chrono::steady_clock::now() + self->settings.offlineTimeout, then);
        });
}

void MqttBridge::leave(bool waitForBroker, std::chrono::steady_clock::time_point deadline,
                       std::function<void()> then)
{
    // Looks again every 10 ms until nothing is in flight, the connection is gone or the deadline
    // has passed. inFlight() is a total, so messages sent before "offline" are waited for as well.
    // A cancelled wait merely looks once more, which is why the error is ignored.
    if (waitForBroker && client->connected() && client->inFlight() > 0 &&
        std::chrono::steady_clock::now() < deadline)
    {
        offlineTimer.expires_after(std::chrono::milliseconds(10));
        offlineTimer.async_wait([self = shared_from_this(), deadline, then = std::move(then)](
                                    const boost::system::error_code&) { self->leave(true, deadline, then); });
        return;
    }
    if (client)
        client->stop();
    connected = false;
    connectedNow = false;
    if (then)
        then();
}

// Belongs after stop(), which is what tells the client to end. Unlike the destructor, this does
// not stop the reader's pool first, so show reads already queued still finish.
void MqttBridge::join()
{
    if (client)
        client->join();
    if (showReader)
        showReader->join();
}

MqttBridge::Counters MqttBridge::counters() const
{
    Counters counters;
    // Uses connectedNow, the copy that can be read from any thread, since `connected` belongs to
    // the strand. Each value is loaded on its own, so a set of counters read during traffic need
    // not belong to one instant.
    counters.connected = connectedNow.load();
    if (client)
    {
        counters.connections = client->connections();
        counters.published = client->published();
        counters.messagesDropped = client->droppedMessages();
    }
    counters.commands = commandCount.load();
    counters.refused = refusedCount.load();
    counters.dropped = droppedCount.load();
    counters.eventsDropped = eventsDroppedCount.load();
    return counters;
}

void MqttBridge::writeMetrics(MetricsText& text) const
{
    const Counters now = counters();
    text.family("oru_mqtt_connected", "gauge", "Whether the MQTT bridge is connected to its broker.");
    text.sample("oru_mqtt_connected", {}, now.connected ? 1 : 0);
    text.family("oru_mqtt_connections_total", "counter", "Connections the MQTT bridge made to its broker.");
    text.sample("oru_mqtt_connections_total", {}, static_cast<double>(now.connections));
    text.family("oru_mqtt_messages_published_total", "counter",
                "Messages the MQTT bridge handed to its broker.");
    text.sample("oru_mqtt_messages_published_total", {}, static_cast<double>(now.published));
    text.family("oru_mqtt_commands_total", "counter",
                "MQTT commands by what became of them: handled by the API, refused on arrival, or dropped "
                "over the bounds.");
    text.sample("oru_mqtt_commands_total", {{"result", "handled"}}, static_cast<double>(now.commands));
    text.sample("oru_mqtt_commands_total", {{"result", "refused"}}, static_cast<double>(now.refused));
    // Messages the client dropped itself never reached handleCommand(), so its count is added: 3
    // dropped here and 2 there are shown as 5.
    text.sample("oru_mqtt_commands_total", {{"result", "dropped"}},
                static_cast<double>(now.dropped + now.messagesDropped));
    text.family("oru_mqtt_events_dropped_total", "counter", "Events the broker could not take in time.");
    text.sample("oru_mqtt_events_dropped_total", {}, static_cast<double>(now.eventsDropped));
}

void MqttBridge::onEvent(const UnitEvent& event)
{
    switch (event.kind)
    {
    case UnitEvent::Kind::Overflow:
        // Events were lost on the way here: read the units again.
        hub->units(strand,
                   [weak = weak_from_this()](const std::vector<UnitView>& views)
                   {
                       auto self = weak.lock();
                       if (!self || self->stopped)
                           return;
                       self->mirror.reset(views);
                       // Marking every unit does not resend every unit: stageUnit() and
                       // stageDiscovery() queue only what differs from what was last sent on this
                       // connection.
                       self->markEverything();
                   });
        return;
    case UnitEvent::Kind::Snapshot:
        // An empty name means that no snapshot is active; "modified" then has no meaning and is
        // published as null.
        setActiveSnapshot(event.snapshot,
                          event.snapshot.empty() ? std::nullopt : std::optional<bool>(event.modified));
        return;
    default:
        break;
    }
    if (!event.hasUnit())
        return;
    mirror.apply(event);
    // A new unit, a new name or a move changes what its discovery says.
    markUnit(event.unit.key, event.kind == UnitEvent::Kind::Found || event.kind == UnitEvent::Kind::Changed);
}

void MqttBridge::onLine(const LiveFeed::Line& line, bool isSync)
{
    // The feed greets a new client and hands it the whole state: the broker gets neither, only what happens.
    if (isSync || line->rfind("{\"event\":\"hello\"", 0) == 0)
        return;
    // The show was saved through the web API: its snapshots may have changed.
    if (line->find("\"event\":\"show\"") != std::string::npos && showReader)
        readShow();
    // Comes after the show check, so the snapshot names stay current without a broker. The events
    // themselves are not kept for a later connection.
    if (!connected)
        return;
    // Sent with QoS 0 and not retained, as an event is of use only when it happens. Over the limit
    // the oldest goes first: with a limit of 100, the 101st line pushes out the first.
    events.push_back({siteTopics.events(), *line, 0, false, std::nullopt});
    while (events.size() > settings.eventQueueLimit)
    {
        events.pop_front();
        ++eventsDroppedCount;
    }
    drain();
}

void MqttBridge::onConnected()
{
    connected = true;
    connectedNow = true;
    log.log("MQTT: connected to " + settings.client.broker.text() + " as site '" + siteTopics.site() + "' (" +
            siteTopics.root() + "/)");
    lastFailure.clear();
    // A new connection starts from what is, never from what was waiting for the last one.
    published.clear();
    control.clear();
    results.clear();
    unitMessages.clear();
    events.clear();
    discoveryMessages.clear();
    selectPublished.clear();
    // With `published` and selectPublished both emptied, no comparison with earlier messages can
    // hold anything back, so the broker gets the full state again even if it lost what it had
    // retained.
    selectWanted = true;
    // The control queue is served first and this is its first entry, so "online" leaves before
    // everything else. Nothing is sent until markEverything() drains at the end.
    control.push_back({siteTopics.status(), online, 1, true, std::nullopt});
    if (!activeSnapshot.empty())
        control.push_back({siteTopics.activeSnapshot(), activeSnapshot, 1, true, std::nullopt});
    markEverything();
}

void MqttBridge::onDisconnected(const std::string& why, std::chrono::milliseconds retryIn, bool wasConnected)
{
    connected = false;
    connectedNow = false;
    control.clear();
    results.clear();
    unitMessages.clear();
    events.clear();
    discoveryMessages.clear();
    if (stopped)
        return;
    // A lost connection is logged each time, a failed attempt only when its reason differs from
    // the last one. A broker that refuses ten attempts in the same way therefore gives one line,
    // and onConnected() forgets the reason so that it can be logged again.
    if (wasConnected)
        log.log("MQTT: lost " + settings.client.broker.text() + ": " + why + "; trying again in " +
                secondsText(retryIn));
    else if (why != lastFailure)
        log.log("MQTT: " + why + "; trying again in " + secondsText(retryIn));
    lastFailure = why;
}

void MqttBridge::onMessage(const MqttClient::Message& message)
{
    // Done before any return, so each message handed over is reported back exactly once.
    client->messageTaken();
    if (stopped)
        return;
    handleCommand(message);
}

// A command passes three gates: how it arrived, how many there are, and whether its payload makes
// a request. The order matters for the rate limit: one refused on arrival costs no token, while
// one with a bad payload does. Whatever passes all three goes to the API.
void MqttBridge::handleCommand(const MqttClient::Message& message)
{
    const auto command = siteTopics.command(message.topic);
    if (!command)
        return; // nothing outside the command topics is subscribed
    // An empty retained message clears a retained command: nothing to do.
    if (message.retain && message.payload.empty())
        return;
    CommandRequests::Arrival arrival;
    arrival.retained = message.retain;
    arrival.bytes = message.payload.size();
    // Measured from receipt, so time spent waiting for the strand counts. With the default limit
    // of 5000 ms, a command taken up 6 s after it came in is refused instead of being applied
    // late.
    arrival.age = MqttClient::Clock::now() - message.received;
    if (const auto refused = CommandRequests::refusedOnArrival(arrival, settings.commandLimits))
    {
        ++refusedCount;
        log.log("MQTT: dropped a command on " + message.topic + ": " + refused->body.value("error", ""));
        // A retained command would reach every later subscriber: clear it at the broker.
        if (message.retain && connected)
            control.push_back({message.topic, "", 1, true, std::nullopt});
        // reply() also drains, which sends the clearing message queued just above.
        return reply(message, *refused);
    }
    const auto now = TokenBucket::Clock::now();
    // Two separate bounds: commands the API has not answered yet, and commands over time. Because
    // of the order, one turned away by the first bound takes no token from the second.
    if (commandsWaiting >= settings.commandsInProgress || !commandRate.take(now))
    {
        ++droppedCount;
        log.log("MQTT: dropped a command on " + message.topic + ": too many commands at once");
        // Refusals have a bucket of their own, so a flood of commands is not answered by an equal
        // flood of results. Beyond it a command is still counted and passed to the log, but its
        // sender hears nothing.
        if (refusalRate.take(now))
            reply(message, CommandRequests::refusal(429, "too many commands at once; this one was dropped"));
        return;
    }
    auto request = CommandRequests::toRequest(*command, message.payload, origin);
    if (const auto* refused = std::get_if<ApiReply>(&request))
    {
        ++refusedCount;
        return reply(message, *refused);
    }
    ++commandCount;
    // Raised before handle() so that the count is right even if the answer comes at once. The
    // callback lowers it before it looks at `stopped`; every path that skipped this would use up
    // one of the commandsInProgress places for good.
    ++commandsWaiting;
    // The callback keeps its own copy of the message, since reply() needs its topic, response
    // topic and correlation data after this method has returned.
    api->handle(std::get<ApiRequest>(std::move(request)), strand,
                [weak = weak_from_this(), message](const ApiReply& answer)
                {
                    auto self = weak.lock();
                    if (!self)
                        return;
                    --self->commandsWaiting;
                    if (!self->stopped)
                        self->reply(message, answer);
                });
}

void MqttBridge::reply(const MqttClient::Message& message, const ApiReply& answer)
{
    // An answer that comes without a connection is lost; it is not saved, because onConnected()
    // starts with empty queues.
    if (!connected)
        return;
    // The sender may choose the topic of the answer only if responseTopicAllowed() accepts it;
    // otherwise the answer goes to the topic derived from the command's own. The correlation data
    // goes along either way, so the sender can match answer and command.
    const bool ownTopic = message.responseTopic &&
                          SiteTopics::responseTopicAllowed(*message.responseTopic, settings.discoveryPrefix);
    results.push_back({ownTopic ? *message.responseTopic : SiteTopics::resultTopic(message.topic),
                       CommandRequests::resultPayload(answer), 1, false, message.correlationData});
    drain();
}

void MqttBridge::markUnit(const UnitKey& key, bool discovery)
{
    // Only the key is queued, and the state is read from the mirror when its turn comes. If a unit
    // changes five times while the window is full, one message with the newest state goes out.
    // Keys marked without a connection simply wait.
    unitsToPublish.push(key);
    if (discovery && !settings.discoveryPrefix.empty())
        discoveryToPublish.push(key);
    drain();
}

void MqttBridge::markEverything()
{
    for (const auto& view : mirror.units())
    {
        unitsToPublish.push(view.key);
        if (!settings.discoveryPrefix.empty())
            discoveryToPublish.push(view.key);
    }
    // Before drain(), so that a select that is wanted leaves in the same pass.
    publishSelect();
    drain();
}

void MqttBridge::setActiveSnapshot(const std::string& name, std::optional<bool> modified)
{
    const std::string payload =
        UnitJson::dumpLine(Json{{"active", name}, {"modified", modified ? Json(*modified) : Json(nullptr)}});
    if (payload == activeSnapshot)
        return;
    // Stored even without a connection, since onConnected() sends this text again. Comparing the
    // finished text covers the name and the flag in one step.
    activeSnapshot = payload;
    if (!connected)
        return;
    control.push_back({siteTopics.activeSnapshot(), activeSnapshot, 1, true, std::nullopt});
    drain();
}

void MqttBridge::readShow()
{
    // The reader holds no reference to the bridge, so the bridge never ends on the reader's thread.
    boost::asio::post(*showReader,
                      [weak = weak_from_this(), bridgeStrand = strand, file = settings.showFile]
                      {
                          // Loaded on the reader's thread so that a slow disk never holds up the
                          // strand, then handed back to the strand, where snapshotNames may be
                          // touched. The shared_ptr lets the handler be copied without copying the
                          // show.
                          auto loaded = std::make_shared<ValueResult<Show>>(ShowStore(file).load());
                          boost::asio::post(bridgeStrand,
                                            [weak, loaded]
                                            {
                                                auto self = weak.lock();
                                                // A show that cannot be loaded leaves the known
                                                // names alone, so a failed read does not remove the
                                                // select.
                                                if (!self || self->stopped || !*loaded)
                                                    return;
                                                std::vector<std::string> names;
                                                for (const auto& [name, snapshot] : loaded->value().snapshots)
                                                    names.push_back(name);
                                                // Ends most of the regular checks: the same names in
                                                // the same order publish nothing.
                                                if (names == self->snapshotNames)
                                                    return;
                                                self->snapshotNames = std::move(names);
                                                self->selectWanted = true;
                                                self->publishSelect();
                                                self->drain();
                                            });
                      });
}

void MqttBridge::armShowCheck()
{
    // Catches changes to the file that no "show" event announces. Each check arms the next one.
    // stop() ends the chain by cancelling the timer, and the test of `stopped` covers a handler
    // that was already queued by then.
    showTimer.expires_after(settings.showCheckInterval);
    showTimer.async_wait(
        [weak = weak_from_this()](const boost::system::error_code& error)
        {
            auto self = weak.lock();
            if (!self || error || self->stopped)
                return;
            self->readShow();
            self->armShowCheck();
        });
}

void MqttBridge::publishSelect()
{
    // selectWanted stays set when there is no connection, so the request is not forgotten.
    if (!selectWanted || !connected || !showReader)
        return;
    auto message =
        HomeAssistantDiscovery::snapshotSelect(siteTopics, settings.discoveryPrefix, snapshotNames);
    selectWanted = false;
    // Without snapshots the payload is empty, and selectPublished is empty too when nothing was
    // sent on this connection. The second condition tells these apart, so the message that removes
    // an old select still goes out.
    if (message.payload == selectPublished && !selectPublished.empty())
        return;
    selectPublished = message.payload;
    control.push_back({std::move(message.topic), std::move(message.payload), 1, true, std::nullopt});
}

void MqttBridge::stageUnit(const UnitKey& key)
{
    const UnitView* view = mirror.find(key);
    if (view == nullptr)
        return;
    // A unit not sent before gets an entry of empty strings, which differ from any payload, so
    // both messages are queued. The entry is updated on queueing, not on sending; that holds
    // because a new connection clears it along with the queues.
    auto& sent = published[key];
    std::string state = UnitJson::dumpLine(LiveFeed::unitJson(*view));
    if (sent.state != state)
    {
        unitMessages.push_back({siteTopics.unitState(key.mac), state, 1, true, std::nullopt});
        sent.state = std::move(state);
    }
    // Online when it can take a change: linked, and its state known.
    const std::string availability = view->connected() && view->reported ? online : offline;
    // Queued after the state, so whoever sees the unit come online can already have its state.
    if (sent.availability != availability)
    {
        unitMessages.push_back({siteTopics.unitAvailability(key.mac), availability, 1, true, std::nullopt});
        sent.availability = availability;
    }
}

void MqttBridge::stageDiscovery(const UnitKey& key)
{
    const UnitView* view = mirror.find(key);
    if (view == nullptr)
        return;
    HomeAssistantDiscovery::Unit unit{key.mac, view->name(), DeviceModel::modelName(key.deviceType),
                                      view->channels};
    // Compares what the messages are made from, so they need not be built just to find them
    // unchanged. The line breaks keep the fields apart: name "Left", model "M" and 4 channels give
    // "Left\nM\n4".
    const std::string madeFrom = unit.name + "\n" + unit.model + "\n" + std::to_string(unit.channels);
    auto& sent = published[key];
    if (sent.discovery == madeFrom)
        return;
    sent.discovery = madeFrom;
    for (auto& message : HomeAssistantDiscovery::unitEntities(siteTopics, settings.discoveryPrefix, unit))
        discoveryMessages.push_back(
            {std::move(message.topic), std::move(message.payload), 1, true, std::nullopt});
}

// Chooses by priority: control, results, units, events, discovery. The pointer leads into the
// queue itself and is valid until taken() removes that entry, so nothing may pop in between.
std::optional<std::pair<MqttBridge::Source, const MqttBridge::Outgoing*>> MqttBridge::nextOutgoing()
{
    if (!control.empty())
        return std::make_pair(Source::Control, &control.front());
    if (!results.empty())
        return std::make_pair(Source::Results, &results.front());
    // A loop, because a unit that is unknown or unchanged stages nothing and the next must be
    // tried. It stops at the first that does, so a long backlog holds keys and not finished
    // payloads.
    while (unitMessages.empty() && !unitsToPublish.empty())
        stageUnit(unitsToPublish.pop());
    if (!unitMessages.empty())
        return std::make_pair(Source::Units, &unitMessages.front());
    if (!events.empty())
        return std::make_pair(Source::Events, &events.front());
    // Reached only when all else is empty, so answers and events never wait behind a large batch
    // of discovery messages.
    while (discoveryMessages.empty() && !discoveryToPublish.empty())
        stageDiscovery(discoveryToPublish.pop());
    if (!discoveryMessages.empty())
        return std::make_pair(Source::Discovery, &discoveryMessages.front());
    return std::nullopt;
}

void MqttBridge::taken(Source source)
{
    // Expects the source that came with the message just handled, whose entry is still at the
    // front because producers add only at the back.
    switch (source)
    {
    case Source::Control:
        control.pop_front();
        break;
    case Source::Results:
        results.pop_front();
        break;
    case Source::Units:
        unitMessages.pop_front();
        break;
    case Source::Events:
        events.pop_front();
        break;
    case Source::Discovery:
        discoveryMessages.pop_front();
        break;
    }
}

void MqttBridge::drain()
{
    if (!connected || stopped)
        return;
    while (const auto next = nextOutgoing())
    {
        const auto& [source, message] = *next;
        const auto result = client->publish(message->topic, message->payload, message->qos, message->retain,
                                            message->correlationData);
        // The message stays at the front of its queue and is tried again later, though one of
        // higher priority may then go before it.
        if (result == MqttClient::Publish::WindowFull || result == MqttClient::Publish::NotConnected)
            return; // ready() or the next connection drains again
        if (result == MqttClient::Publish::Refused)
            log.log("MQTT: the client library refused a message to " + message->topic);
        // A refused message is removed too, as it would otherwise block its queue for ever. This
        // must follow the log line, because `message` points to the entry that is removed here.
        taken(source);
    }
}

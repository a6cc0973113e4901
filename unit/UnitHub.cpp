/*
 * Keeps the model of known units and ties together their links, scans, changes, snapshot state and
 * subscribers. Public calls may come from other threads: they dispatch to one strand, where the
 * entries are read and changed, and answers are posted to the caller's executor. Scans feed
 * onFound() and markMissing(), while link workers feed onConnection() and onPacket(), which drop
 * what belongs to a connection that no longer counts. Each step updates the entry first and then
 * emits an event with a copy of it. To shut down, stop() ends the work on the strand and
 * stopLinks() then ends the links.
 */
#include "unit/UnitHub.h"

#include "protocol/DeviceModel.h"
#include "protocol/MessageCatalogue.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

// May be called repeatedly, or after the subscriber is gone: once the weak pointer is empty
// nothing happens.
void UnitHub::Subscription::reset()
{
    if (auto locked = subscriber.lock())
        locked->close();
    subscriber.reset();
}

// Does nothing when the hub no longer exists. Otherwise the hub is kept alive until the strand has
// handled the request, while the subscriber is held weakly and may still vanish before then.
void UnitHub::Subscription::resync(const std::string& why)
{
    auto locked = hub.lock();
    if (!locked)
        return;
    boost::asio::dispatch(locked->strand,
                          [self = locked, weak = subscriber, why]
                          {
                              if (auto target = weak.lock(); target && !self->stopped)
                                  self->subscribers.resync(*target, why);
                          });
}

// The callbacks are set here and not in the constructor, because a weak pointer to the hub exists
// only once a shared pointer owns it.
std::shared_ptr<UnitHub> UnitHub::create(boost::asio::io_context& io, UnitHubSettings settings)
{
    auto hub = std::make_shared<UnitHub>(io, std::move(settings));
    // The links' workers only post to the hub's strand; the hub is looked up there, so a worker never
    // ends up owning (and destroying) it.
    std::weak_ptr<UnitHub> weak = hub;
    // Copied so that a worker can post without touching the hub, which may already be gone.
    auto strand = hub->strand;
    hub->manager->setNumberedCallbacks(
        [weak, strand](VornDeviceTypes deviceType, const std::string& unitId, uint64_t connection,
                       bool connected)
        {
            boost::asio::post(strand,
                              [weak, key = UnitKey{deviceType, unitId}, connection, connected]
                              {
                                  if (auto self = weak.lock())
                                      self->onConnection(key, connection, connected);
                              });
        },
        [weak, strand](VornDeviceTypes deviceType, const std::string& unitId, uint64_t connection,
                       const std::vector<uint8_t>& bytes)
        {
            // The bytes travel with the post, so packets and connection changes reach the strand in
            // the order the link saw them.
            boost::asio::post(strand,
                              [weak, key = UnitKey{deviceType, unitId}, connection, bytes]
                              {
                                  if (auto self = weak.lock())
                                      self->onPacket(key, connection, bytes);
                              });
        });
    return hub;
}

// Uses the link timings from the settings when given, else the manager's defaults. The subscribers
// get a function instead of a stored event, so an Overflow describes the model at the moment it is
// made.
UnitHub::UnitHub(boost::asio::io_context& ioContext, UnitHubSettings hubSettings)
    : io(ioContext), strand(boost::asio::make_strand(ioContext)), settings(std::move(hubSettings)),
      manager(settings.linkTimings ? std::make_shared<CommunicationThreadManager>(
                                         *settings.linkTimings, std::thread::hardware_concurrency())
                                   : std::make_shared<CommunicationThreadManager>()),
      subscribers([this] { return everythingNow(); }),
      changes(*this, *manager, subscribers, strand, settings), exchanges(*this, ioContext, strand, settings)
{
}

UnitHub::~UnitHub()
{
    manager->stopAll(); // normally done by stopLinks() already; then it returns at once
}

// Called off the strand, this may return before the subscriber has been added, and events emitted
// in between do not reach it. After a stop it is not added at all. The returned subscription
// refers to the hub weakly and so does not keep the model alive.
std::shared_ptr<UnitHub::Subscription> UnitHub::subscribe(boost::asio::any_io_executor executor,
                                                          EventHandler handler, uint32_t kinds)
{
    auto subscriber = std::make_shared<UnitSubscribers::Subscriber>(std::move(executor), std::move(handler),
                                                                    settings.subscriberQueueLimit, kinds);
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), subscriber]
                          {
                              if (!self->stopped)
                                  self->subscribers.add(subscriber);
                          });
    return std::make_shared<Subscription>(subscriber, weak_from_this());
}

// The units join or refresh first, and only then are the others marked missing.
void UnitHub::applyScan(std::vector<FoundUnit> found, bool complete)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), found = std::move(found), complete]
                          {
                              if (self->stopped)
                                  return;
                              for (const auto& unit : found)
                                  self->onFound(unit);
                              // An incomplete list says nothing about units that are not in it, so
                              // they keep their state.
                              if (complete)
                                  self->markMissing(found);
                          });
}

// One scan runs at a time. Units join the model as they answer, but missing units are worked out
// only at the end, when the full list is there.
void UnitHub::scan(std::vector<boost::asio::ip::address_v4> addresses, AsyncScanner::Options options,
                   boost::asio::any_io_executor executor, std::function<void(const ScanSummary&)> done,
                   ScanStartHandler started)
{
    boost::asio::dispatch(
        strand,
        [self = shared_from_this(), addresses = std::move(addresses), options, executor = std::move(executor),
         done = std::move(done), started = std::move(started)]() mutable
        {
            // A refused scan still answers both handlers: `started` gets false with the reason and
            // `done` gets a default summary. Subscribers see an Error event, unless the model has
            // stopped and closed them.
            if (self->stopped || self->scanner)
            {
                const std::string why = self->stopped ? "stopping" : "a scan is running";
                UnitEvent event = self->eventFor(UnitEvent::Kind::Error, nullptr);
                event.message = "scan request dropped: " + why;
                self->subscribers.emit(event);
                if (started)
                    boost::asio::post(executor, [started, why] { started(false, why); });
                if (done)
                    boost::asio::post(executor, [done] { done(ScanSummary{}); });
                return;
            }
            if (started)
                boost::asio::post(executor, [started] { started(true, {}); });
            self->subscribers.emit(self->eventFor(UnitEvent::Kind::ScanStarted, nullptr));
            // A set scanner is also the mark that a scan is running; it is cleared only in the
            // finish callback.
            self->scanner = AsyncScanner::create(self->io, std::move(addresses), options);
            // Shared by both callbacks: the first collects the units, and the second hands the
            // list to markMissing().
            auto found = std::make_shared<std::vector<FoundUnit>>();
            // Weak because the hub holds the scanner and the scanner holds these callbacks; an
            // owning pointer would close a circle.
            std::weak_ptr<UnitHub> weak = self;
            // The scanner's callbacks run on its own strand; each unit joins the model as it answers.
            self->scanner->start(
                [weak, found, strand = self->strand](const FoundUnit& unit)
                {
                    found->push_back(unit);
                    boost::asio::post(strand,
                                      [weak, unit]
                                      {
                                          if (auto hub = weak.lock(); hub && !hub->stopped)
                                              hub->onFound(unit);
                                      });
                },
                [weak, found, strand = self->strand, executor, done](const ScanSummary& summary)
                {
                    boost::asio::post(strand,
                                      [weak, found, summary, executor, done]
                                      {
                                          auto hub = weak.lock();
                                          if (!hub)
                                              return;
                                          // Cleared before `done` is posted, so that a new scan
                                          // requested from that handler is not refused because of
                                          // this one.
                                          hub->scanner.reset();
                                          // A scan cut short did not try every address, so a unit
                                          // it did not see may well be there.
                                          if (!hub->stopped && !summary.stoppedEarly)
                                              hub->markMissing(*found);
                                          UnitEvent event =
                                              hub->eventFor(UnitEvent::Kind::ScanFinished, nullptr);
                                          event.message = std::to_string(summary.units) + " units found, " +
                                                          std::to_string(summary.probes) +
                                                          " addresses probed";
                                          hub->subscribers.emit(event);
                                          if (done)
                                              boost::asio::post(executor, [done, summary] { done(summary); });
                                          // Functions given to stop() while the scan was running.
                                          // The list is emptied as it is taken, so each runs once.
                                          for (auto& then : std::exchange(hub->afterScanStops, {}))
                                              then();
                                      });
                });
        });
}

// Only asks the scanner to stop. Until its finish callback has reached the strand the scan still
// counts as running, and a new one is refused.
void UnitHub::stopScan()
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this()]
                          {
                              if (self->scanner)
                                  self->scanner->stop();
                          });
}

// The views are copied on the strand, so the handler gets one consistent moment and may keep the
// list as long as it likes.
void UnitHub::units(boost::asio::any_io_executor executor, UnitsHandler handler)
{
    boost::asio::dispatch(
        strand, [self = shared_from_this(), executor = std::move(executor), handler = std::move(handler)]
        { boost::asio::post(executor, [handler, views = self->viewsInOrder()] { handler(views); }); });
}

// Units for which the manager has no figures are left out of the map, and after a stop the map is
// empty.
void UnitHub::linkStats(boost::asio::any_io_executor executor, LinkStatsHandler handler)
{
    boost::asio::dispatch(
        strand,
        [self = shared_from_this(), executor = std::move(executor), handler = std::move(handler)]
        {
            std::map<UnitKey, LinkStats> stats;
            if (!self->stopped) // else the links may be going on another thread
                for (const auto& [key, entry] : self->entries)
                    if (auto linkStats = self->manager->linkStats(key.deviceType, key.mac))
                        stats.emplace(key, *linkStats);
            boost::asio::post(executor, [handler, stats = std::move(stats)] { handler(stats); });
        });
}

// Checks on the strand whether the unit can take a change now, and answers NotSent with a reason
// if not. What passes is handed to the change tracker, which then owns the handler and the
// time-out.
void UnitHub::change(const UnitKey& key, UnitChange change, std::string origin,
                     boost::asio::any_io_executor executor, ChangeHandler handler,
                     std::chrono::milliseconds timeout, bool skipWhenShown)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), key, change, origin = std::move(origin), executor,
                           handler = std::move(handler), timeout, skipWhenShown]() mutable
                          {
                              Entry* entry = self->find(key);
                              // Reads the executor and handler by reference, so it may be used
                              // only before they are moved into the tracker below. For an unknown
                              // unit the result carries an empty view.
                              auto refuse = [&](const std::string& why)
                              {
                                  ChangeResult result;
                                  result.outcome = ChangeOutcome::NotSent;
                                  result.message = why;
                                  if (entry != nullptr)
                                      result.unit = entry->view;
                                  if (handler)
                                      boost::asio::post(executor, [handler, result] { handler(result); });
                              };
                              if (self->stopped)
                                  return refuse("the model is stopping");
                              if (entry == nullptr)
                                  return refuse("no unit " + key.mac + " is known");
                              if (!entry->view.connected() || entry->connection == 0)
                                  return refuse(entry->view.label() + " is not connected");
                              // A change applies on top of a reported state, so that state must
                              // come from the present connection. After a drop and reconnect the
                              // old report is still in the view but `fresh` is false, and changes
                              // are refused until the first new report arrives.
                              if (!entry->view.reported || !entry->fresh)
                                  return refuse(entry->view.label() + " has not reported its state yet");
                              self->changes.add(key, change, std::move(origin), std::move(executor),
                                                std::move(handler), timeout, skipWhenShown);
                          });
}

// A request for a unit that is unknown or not connected is dropped silently, as is one made after
// a stop.
void UnitHub::requestStatus(const UnitKey& key)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), key]
                          {
                              Entry* entry = self->find(key);
                              if (entry != nullptr && !self->stopped && entry->view.connected())
                                  self->changes.requestStatus(key);
                          });
}

void UnitHub::requestStatusAll()
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this()]
                          {
                              if (self->stopped)
                                  return;
                              for (auto& [key, entry] : self->entries)
                                  if (entry.view.connected())
                                      self->changes.requestStatus(key);
                          });
}

// Has no check for a stopped or unknown unit of its own, since the pool refuses both and answers
// the handler.
void UnitHub::identify(const UnitKey& key, std::string origin, boost::asio::any_io_executor executor,
                       DoneHandler handler)
{
    boost::asio::dispatch(
        strand, [self = shared_from_this(), key, origin = std::move(origin), executor = std::move(executor),
                 handler = std::move(handler)]() mutable
        { self->exchanges.identify(key, std::move(origin), std::move(executor), std::move(handler)); });
}

void UnitHub::rename(const UnitKey& key, std::string name, std::string origin,
                     boost::asio::any_io_executor executor, RenameHandler handler)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), key, name = std::move(name), origin = std::move(origin),
                           executor = std::move(executor), handler = std::move(handler)]() mutable
                          {
                              self->exchanges.rename(key, std::move(name), std::move(origin),
                                                     std::move(executor), std::move(handler));
                          });
}

// Replaces the name and the expected values together, then compares them with the units at once.
void UnitHub::setActiveSnapshot(std::string name, std::map<UnitKey, UnitChange> expected)
{
    boost::asio::dispatch(
        strand,
        [self = shared_from_this(), name = std::move(name), expected = std::move(expected)]() mutable
        {
            if (self->stopped)
                return;
            const bool renamed = self->activeSnapshot != name;
            self->activeSnapshot = std::move(name);
            self->snapshotExpected = std::move(expected);
            // Forgetting the last result makes the next check emit even if the answer is the same.
            // Going from an unmodified 'A' to an unmodified 'B' would otherwise go unannounced.
            // Recalling 'A' again emits only if its modified state changes.
            if (renamed)
                self->snapshotModified.reset();
            self->checkSnapshot();
        });
}

// Emits a Snapshot event only when the result differs from the last one. One unit that is unknown,
// has not reported or shows another value is enough to make the snapshot modified, so the loop
// ends at the first.
void UnitHub::checkSnapshot()
{
    bool modified = false;
    for (const auto& [key, expected] : snapshotExpected)
    {
        const Entry* entry = find(key);
        if (entry == nullptr || !entry->view.reported || !expected.shownBy(*entry->view.reported))
        {
            modified = true;
            break;
        }
    }
    // Without an active snapshot there is nothing to differ from, whatever the expected values
    // say.
    if (activeSnapshot.empty())
        modified = false;
    // An empty optional equals neither true nor false, so the first check after a reset always
    // goes on to emit.
    if (snapshotModified == modified)
        return;
    snapshotModified = modified;
    UnitEvent event = eventFor(UnitEvent::Kind::Snapshot, nullptr);
    event.snapshot = activeSnapshot;
    event.modified = modified;
    subscribers.emit(event);
}

// The shutdown work runs once, but each call's `then` is honoured: at once on the strand, or after
// the running scan has finished.
void UnitHub::stop(std::function<void()> then)
{
    // Set on the calling thread, before the strand gets its turn, so that a stopLinks() call right
    // after this one knows there is a stop to wait for.
    stopRequested = true;
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), then = std::move(then)]() mutable
                          {
                              if (!self->stopped)
                              {
                                  // Comes first, so that handlers which run on the strand later
                                  // see it and leave the links alone.
                                  self->stopped = true;
                                  if (self->scanner)
                                      self->scanner->stop();
                                  // Empty callbacks replace the ones from create(); calls already
                                  // posted to the strand are turned away by the stopped flag.
                                  self->manager->setNumberedCallbacks({}, {});
                                  self->changes.stop("the model is stopping");
                                  self->exchanges.stop();
                                  // Closed after the changes and exchanges have been stopped, so
                                  // events emitted while those end are not cut off.
                                  self->subscribers.closeAll();
                                  {
                                      // Written under the mutex that stopLinks() waits with;
                                      // otherwise the wake could fall between its test and its
                                      // sleep and be lost.
                                      const std::lock_guard<std::mutex> lock(self->stopRanMutex);
                                      self->stopRan = true;
                                  }
                                  self->stopRanChanged.notify_all();
                              }
                              // A scan's probes hold the scan, and its callbacks those who hold the model:
                              // they must end before the io_context does.
                              if (self->scanner && then)
                                  self->afterScanStops.push_back(std::move(then));
                              else if (then)
                                  then();
                          });
}

// Call it from outside the strand: a handler there that waited for a stop queued behind it would
// block that stop for the full two seconds. If no stop was requested, there is no wait.
void UnitHub::stopLinks()
{
    // A handler already queued on the strand may still reach the links until the stop has run there;
    // after that every handler sees `stopped` first. The wait is bounded: an io_context that no longer
    // runs has no handler in flight either.
    if (stopRequested)
    {
        std::unique_lock<std::mutex> lock(stopRanMutex);
        stopRanChanged.wait_for(lock, std::chrono::seconds(2), [this] { return stopRan; });
    }
    manager->stopAll();
}

// Adds a new unit and starts its link, or refreshes a known one. A known unit seen again with
// nothing different causes no event, so repeated scans stay quiet.
void UnitHub::onFound(const FoundUnit& unit)
{
    const int32_t deviceType = unit.record.deviceType();
    if (!DeviceModel::isOru(deviceType) || controlPortFor(deviceType) == 0)
        return;
    const UnitKey key = UnitKey::of(unit);
    auto existing = entries.find(key);
    if (existing == entries.end())
    {
        Entry entry;
        entry.view.key = key;
        entry.view.found = unit;
        entry.view.channels = DeviceModel::channelCount(deviceType);
        // Numbers the units as they join; viewsInOrder() sorts by this.
        entry.order = nextOrder++;
        auto& added = entries.emplace(key, std::move(entry)).first->second;
        manager->manageCommunicationThread(key.deviceType, key.mac, unit.address, key.mac, Start);
        subscribers.emit(eventFor(UnitEvent::Kind::Found, &added));
        return;
    }
    Entry& entry = existing->second;
    // A copy, because the entry is overwritten below while the comparison and the event text still
    // need the old address and record.
    const FoundUnit before = entry.view.found;
    const bool moved = before.address != unit.address;
    const bool cameBack = entry.view.missing;
    const bool recordChanged = before.record.unitName() != unit.record.unitName() ||
                               before.record.updateRequired() != unit.record.updateRequired() ||
                               before.record.ipText() != unit.record.ipText();
    entry.view.found = unit;
    entry.view.missing = false;
    if (moved)
    {
        // Its link must connect to the new address; nothing in flight on the old one is confirmed. The
        // old link closes on its own strand: nothing here waits for it.
        forgetConnection(entry, entry.view.label() + " moved from " + before.address);
        manager->restartCommunicationThread(key.deviceType, key.mac, unit.address, key.mac);
        // With no state announced, the first word from the new link counts as news, even if it
        // repeats the last state of the old one.
        entry.announced.reset();
        entry.view.link = LinkState::Connecting;
    }
    if (moved || cameBack || recordChanged)
    {
        UnitEvent event = eventFor(UnitEvent::Kind::Changed, &entry);
        // One event covers everything that changed, and the message names the weightiest: a move
        // before a return, a return before a record change. A missing unit that answers at a new
        // address is reported as moved, not as found again.
        event.message = moved      ? "moved from " + before.address + " to " + unit.address
                        : cameBack ? "found again"
                                   : "record changed";
        subscribers.emit(event);
    }
}

// Marks units absent from a complete scan. They stay in the model with their links, and onFound()
// clears the mark when they answer again.
void UnitHub::markMissing(const std::vector<FoundUnit>& found)
{
    std::set<UnitKey> seen;
    for (const auto& unit : found)
        seen.insert(UnitKey::of(unit));
    for (auto& [key, entry] : entries)
    {
        // A unit already marked is skipped, so several scans without it give one Missing event,
        // not one each.
        if (seen.count(key) != 0 || entry.view.missing)
            continue;
        entry.view.missing = true;
        subscribers.emit(eventFor(UnitEvent::Kind::Missing, &entry));
    }
}

// Decides whether a link's word is news, then moves the entry to the new state. Connections are
// told apart by number, since words from an earlier one can still be queued on the strand.
void UnitHub::onConnection(const UnitKey& key, uint64_t connection, bool connected)
{
    Entry* entry = find(key);
    if (stopped || entry == nullptr)
        return;
    // Only the end of the connection that counts is news (a late word from a link replaced after a move
    // is not), or a failed connect while none counts.
    if (!connected && entry->connection != 0 && connection != entry->connection)
        return;
    if (entry->announced == connected && (!connected || connection == entry->connection))
        return; // a link repeats "not connected" on every failed attempt; only changes are news
    // Needed for a new connection as well as a lost one. If connection 5 comes up while 4 still
    // counts, what was in flight on 4 is ended before 5 takes over.
    forgetConnection(*entry, "the link to " + entry->view.label() + " dropped");
    entry->announced = connected;
    entry->view.link = connected ? LinkState::Up : LinkState::Down;
    // Must follow forgetConnection(), which sets the number to 0.
    entry->connection = connected ? connection : 0;
    subscribers.emit(eventFor(connected ? UnitEvent::Kind::LinkUp : UnitEvent::Kind::LinkDown, entry));
    // Asks for the state at once, because changes are refused until this connection has brought a
    // report.
    if (connected)
        changes.requestStatus(key);
}

// Ends the changes in flight and makes the last report stale. The report itself stays in the view
// for display, and the link state is left for the caller to set.
void UnitHub::forgetConnection(Entry& entry, const std::string& why)
{
    changes.connectionEnded(entry.view.key, why);
    entry.connection = 0;
    entry.fresh = false;
}

void UnitHub::onPacket(const UnitKey& key, uint64_t connection, const std::vector<uint8_t>& bytes)
{
    if (stopped)
        return; // the links may be going on another thread (stopLinks)
    Entry* entry = find(key);
    // The link also keeps what it delivers for readers that poll; this one takes the bytes it was given.
    CommunicationThread::RawRxPacket packet;
    // Taken even if the packet is ignored below, so the link's own store does not fill up with
    // packets nobody reads. What it returns is not used.
    manager->popReceivedPacket(key.deviceType, key.mac, packet);
    if (entry == nullptr || connection == 0 || connection != entry->connection)
        return; // from a connection that no longer counts
    packet = CommunicationThread::RawRxPacket();
    // Never copies more than the packet's fixed array holds; longer input is cut at its end.
    packet.length = std::min(bytes.size(), packet.data.size());
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(packet.length), packet.data.begin());
    // Bytes that do not parse as a state report for this device type are ignored.
    if (const auto report = UnitStateReport::fromPacket(packet, key.deviceType))
        onReport(*entry, *report);
}

// The view is updated before the event goes out, so subscribers see the new state in it. The
// change tracker comes last, when the view and the snapshot result already match this report.
void UnitHub::onReport(Entry& entry, const UnitStateReport& report)
{
    ++receivedReports;
    entry.view.reported = report;
    entry.fresh = true;
    subscribers.emit(eventFor(UnitEvent::Kind::StateReported, &entry));
    // Units the snapshot does not cover cannot alter its result, so their reports skip the
    // comparison.
    if (snapshotExpected.count(entry.view.key) != 0)
        checkSnapshot();
    changes.reported(entry.view.key, report);
}

UnitEvent UnitHub::eventFor(UnitEvent::Kind kind, const Entry* entry) const
{
    return UnitEvent::make(kind, entry != nullptr ? &entry->view : nullptr);
}

// Fills in for lost events, so it carries the whole model instead of one unit. Before the first
// snapshot check the modified flag reads false.
UnitEvent UnitHub::everythingNow() const
{
    UnitEvent event = eventFor(UnitEvent::Kind::Overflow, nullptr);
    event.units = viewsInOrder();
    event.snapshot = activeSnapshot;
    event.modified = snapshotModified.value_or(false);
    return event;
}

// The pointer leads into the model's own entry, not to a copy, so it is for use on the strand
// only.
UnitHub::Entry* UnitHub::find(const UnitKey& key)
{
    const auto found = entries.find(key);
    return found == entries.end() ? nullptr : &found->second;
}

// The entries are kept by key, so they are sorted here into the order in which the units joined.
// Pointers are sorted instead of views, which are copied only once, at the end.
std::vector<UnitView> UnitHub::viewsInOrder() const
{
    std::vector<const Entry*> ordered;
    for (const auto& [key, entry] : entries)
        ordered.push_back(&entry);
    std::sort(ordered.begin(), ordered.end(),
              [](const Entry* a, const Entry* b) { return a->order < b->order; });
    std::vector<UnitView> views;
    views.reserve(ordered.size());
    for (const auto* entry : ordered)
        views.push_back(entry->view);
    return views;
}

// For keys known to be in the model: an unknown one throws std::out_of_range, where findUnit()
// returns nullptr.
const UnitView& UnitHub::unitView(const UnitKey& key) const
{
    return entries.at(key).view;
}

// Returns 0 both for an unknown unit and for one without a counting connection; onPacket() accepts
// no packet under that number.
uint64_t UnitHub::countingConnection(const UnitKey& key) const
{
    const auto found = entries.find(key);
    return found == entries.end() ? 0 : found->second.connection;
}

const UnitView* UnitHub::findUnit(const UnitKey& key) const
{
    const auto found = entries.find(key);
    return found == entries.end() ? nullptr : &found->second.view;
}

// Sends the answered record through onFound() as if a scan had seen it, with the address
// unchanged, so a new name gives the usual Changed event. If the unit was marked missing, the
// answer also clears that, and the message is "found again".
void UnitHub::recordAnswered(const UnitKey& key, const UnitRecord& record)
{
    const Entry* entry = find(key);
    if (entry == nullptr)
        return;
    FoundUnit found = entry->view.found;
    found.record = record;
    onFound(found);
}

// Lets the exchange pool test whether the model still exists without keeping it alive.
std::weak_ptr<void> UnitHub::lifetime()
{
    return weak_from_this();
}

#include "unit/UnitHub.h"

#include "discovery/DiscoveryExchange.h"
#include "protocol/DeviceModel.h"
#include "protocol/DiscoveryRequests.h"
#include "protocol/MessageCatalogue.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

namespace
{
constexpr auto sweepPeriod = std::chrono::milliseconds(100);

std::string unitLabel(const UnitView& view)
{
    return view.name() + " (" + view.found.address + ")";
}

std::string exchangeErrorText(const boost::system::error_code& error)
{
    return error == boost::asio::error::timed_out ? std::string("no answer in time") : error.message();
}

std::string notShownMessage(const UnitView& view)
{
    return unitLabel(view) + " reports a state without the requested change";
}
} // namespace

UnitKey UnitKey::of(const FoundUnit& unit)
{
    return UnitKey{static_cast<VornDeviceTypes>(unit.record.deviceType()), unit.record.macText()};
}

const char* outcomeName(ChangeOutcome outcome)
{
    switch (outcome)
    {
    case ChangeOutcome::Applied:
        return "applied";
    case ChangeOutcome::Superseded:
        return "superseded";
    case ChangeOutcome::NotShown:
        return "notShown";
    case ChangeOutcome::NoReport:
        return "noReport";
    case ChangeOutcome::LinkLost:
        return "linkLost";
    case ChangeOutcome::NotSent:
        return "notSent";
    case ChangeOutcome::Unchanged:
        return "unchanged";
    }
    return "unknown";
}

const char* eventKindName(UnitEvent::Kind kind)
{
    switch (kind)
    {
    case UnitEvent::Kind::Found:
        return "found";
    case UnitEvent::Kind::Changed:
        return "changed";
    case UnitEvent::Kind::Missing:
        return "missing";
    case UnitEvent::Kind::LinkUp:
    case UnitEvent::Kind::LinkDown:
        return "connection";
    case UnitEvent::Kind::StateReported:
        return "state";
    case UnitEvent::Kind::ChangeSent:
        return "changeSent";
    case UnitEvent::Kind::ChangeConfirmed:
        return "changeConfirmed";
    case UnitEvent::Kind::ChangeNotConfirmed:
        return "changeNotConfirmed";
    case UnitEvent::Kind::ScanStarted:
        return "scanStarted";
    case UnitEvent::Kind::ScanFinished:
        return "scanFinished";
    case UnitEvent::Kind::Error:
        return "error";
    case UnitEvent::Kind::Snapshot:
        return "snapshot";
    case UnitEvent::Kind::Overflow:
        return "overflow";
    }
    return "unknown";
}

// One subscriber's queue: the hub pushes on its strand, the subscriber's executor drains. One drain
// is scheduled at a time, so the handler sees the events in order and never twice at once.
class UnitHub::Subscriber : public std::enable_shared_from_this<UnitHub::Subscriber>
{
public:
    Subscriber(boost::asio::any_io_executor executor, EventHandler handler, std::size_t limit, uint32_t kinds)
        : executor(std::move(executor)), handler(std::move(handler)), limit(std::max<std::size_t>(limit, 2)),
          kinds(kinds)
    {
    }

    bool wants(UnitEvent::Kind kind) const { return (kinds & UnitHub::kindBit(kind)) != 0; }

    // False when the queue is full: the hub then replaces it with overflow().
    bool push(const UnitEvent& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return true;
        if (queue.size() >= limit)
            return false;
        queue.push_back(event);
        scheduleDrain();
        return true;
    }

    // Falling behind costs memory no more: what waits is dropped, and the subscriber reads every unit
    // from the overflow event instead, at its place in the sequence.
    void overflow(UnitEvent event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        queue.clear();
        queue.push_back(std::move(event));
        scheduleDrain();
    }

    // Lets go of the executor at once: it must not outlive its execution context, and the hub may
    // keep this object a while longer.
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        queue.clear();
        executor.reset();
    }

    bool isClosed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }

private:
    void scheduleDrain()
    {
        if (!scheduled && executor)
        {
            scheduled = true;
            boost::asio::post(*executor, [self = shared_from_this()] { self->drain(); });
        }
    }

    void drain()
    {
        for (;;)
        {
            std::deque<UnitEvent> batch;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (closed || queue.empty())
                {
                    scheduled = false;
                    return;
                }
                batch.swap(queue);
            }
            for (const auto& event : batch)
            {
                if (isClosed())
                    break;
                handler(event);
            }
        }
    }

    std::optional<boost::asio::any_io_executor> executor;
    const EventHandler handler;
    const std::size_t limit;
    const uint32_t kinds;
    std::mutex mutex;
    std::deque<UnitEvent> queue;
    bool scheduled = false;
    bool closed = false;
};

void UnitHub::Subscription::reset()
{
    if (auto locked = subscriber.lock())
        locked->close();
    subscriber.reset();
}

void UnitHub::Subscription::resync(const std::string& why)
{
    auto locked = hub.lock();
    if (!locked)
        return;
    boost::asio::dispatch(locked->strand,
                          [self = locked, weak = subscriber, why]
                          {
                              if (auto target = weak.lock(); target && !self->stopped)
                                  target->overflow(self->overflowEvent(why));
                          });
}

std::shared_ptr<UnitHub> UnitHub::create(boost::asio::io_context& io, UnitHubSettings settings)
{
    auto hub = std::make_shared<UnitHub>(io, std::move(settings));
    // The links' workers only post to the hub's strand; the hub is looked up there, so a worker never
    // ends up owning (and destroying) it.
    std::weak_ptr<UnitHub> weak = hub;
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

UnitHub::UnitHub(boost::asio::io_context& ioContext, UnitHubSettings hubSettings)
    : io(ioContext), strand(boost::asio::make_strand(ioContext)), settings(std::move(hubSettings)),
      manager(settings.linkTimings ? std::make_shared<CommunicationThreadManager>(
                                         *settings.linkTimings, std::thread::hardware_concurrency())
                                   : std::make_shared<CommunicationThreadManager>()),
      sweepTimer(strand)
{
}

UnitHub::~UnitHub()
{
    manager->stopAll(); // normally done by stopLinks() already; then it returns at once
}

std::shared_ptr<UnitHub::Subscription> UnitHub::subscribe(boost::asio::any_io_executor executor,
                                                          EventHandler handler, uint32_t kinds)
{
    // Overflow always reaches a subscriber: it must read the units again.
    auto subscriber =
        std::make_shared<Subscriber>(std::move(executor), std::move(handler), settings.subscriberQueueLimit,
                                     kinds | kindBit(UnitEvent::Kind::Overflow));
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), subscriber]
                          {
                              if (!self->stopped)
                                  self->subscribers.push_back(subscriber);
                          });
    return std::make_shared<Subscription>(subscriber, weak_from_this());
}

void UnitHub::applyScan(std::vector<FoundUnit> found, bool complete)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), found = std::move(found), complete]
                          {
                              if (self->stopped)
                                  return;
                              for (const auto& unit : found)
                                  self->onFound(unit);
                              if (complete)
                                  self->markMissing(found);
                          });
}

void UnitHub::scan(std::vector<boost::asio::ip::address_v4> addresses, AsyncScanner::Options options,
                   boost::asio::any_io_executor executor, std::function<void(const ScanSummary&)> done,
                   ScanStartHandler started)
{
    boost::asio::dispatch(
        strand,
        [self = shared_from_this(), addresses = std::move(addresses), options, executor, done,
         started]() mutable
        {
            if (self->stopped || self->scanner)
            {
                const std::string why = self->stopped ? "stopping" : "a scan is running";
                UnitEvent event = self->eventFor(UnitEvent::Kind::Error, nullptr);
                event.message = "scan request dropped: " + why;
                self->emit(event);
                if (started)
                    boost::asio::post(executor, [started, why] { started(false, why); });
                if (done)
                    boost::asio::post(executor, [done] { done(ScanSummary{}); });
                return;
            }
            if (started)
                boost::asio::post(executor, [started] { started(true, {}); });
            self->emit(self->eventFor(UnitEvent::Kind::ScanStarted, nullptr));
            self->scanner = AsyncScanner::create(self->io, std::move(addresses), options);
            auto found = std::make_shared<std::vector<FoundUnit>>();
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
                                          hub->scanner.reset();
                                          if (!hub->stopped && !summary.stoppedEarly)
                                              hub->markMissing(*found);
                                          UnitEvent event =
                                              hub->eventFor(UnitEvent::Kind::ScanFinished, nullptr);
                                          event.message = std::to_string(summary.units) + " units found, " +
                                                          std::to_string(summary.probes) +
                                                          " addresses probed";
                                          hub->emit(event);
                                          if (done)
                                              boost::asio::post(executor, [done, summary] { done(summary); });
                                          for (auto& then : std::exchange(hub->afterScanStops, {}))
                                              then();
                                      });
                });
        });
}

void UnitHub::stopScan()
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this()]
                          {
                              if (self->scanner)
                                  self->scanner->stop();
                          });
}

void UnitHub::units(boost::asio::any_io_executor executor, UnitsHandler handler)
{
    boost::asio::dispatch(
        strand, [self = shared_from_this(), executor, handler = std::move(handler)]
        { boost::asio::post(executor, [handler, views = self->viewsInOrder()] { handler(views); }); });
}

void UnitHub::linkStats(boost::asio::any_io_executor executor, LinkStatsHandler handler)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), executor, handler = std::move(handler)]
                          {
                              std::map<UnitKey, LinkStats> stats;
                              for (const auto& [key, entry] : self->entries)
                                  if (auto linkStats = self->manager->linkStats(key.deviceType, key.mac))
                                      stats.emplace(key, *linkStats);
                              boost::asio::post(executor,
                                                [handler, stats = std::move(stats)] { handler(stats); });
                          });
}

void UnitHub::change(const UnitKey& key, UnitChange change, std::string origin,
                     boost::asio::any_io_executor executor, ChangeHandler handler,
                     std::chrono::milliseconds timeout, bool skipWhenShown)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), key, change, origin = std::move(origin), executor,
                           handler = std::move(handler), timeout, skipWhenShown]() mutable
                          {
                              Entry* entry = self->find(key);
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
                                  return refuse(unitLabel(entry->view) + " is not connected");
                              if (!entry->view.reported || !entry->fresh)
                                  return refuse(unitLabel(entry->view) + " has not reported its state yet");
                              Pending pending;
                              pending.id = ++self->nextChangeId;
                              pending.change = change;
                              pending.timeout = timeout.count() > 0 ? timeout : self->settings.confirmTimeout;
                              pending.deadline = std::chrono::steady_clock::now() + pending.timeout;
                              pending.origin = std::move(origin);
                              pending.executor = std::move(executor);
                              pending.handler = std::move(handler);
                              pending.skipWhenShown = skipWhenShown;
                              entry->waiting.push_back(std::move(pending));
                              self->requestBase(*entry);
                              self->armSweep();
                          });
}

void UnitHub::requestBase(Entry& entry)
{
    if (entry.cycleArmed)
        return; // the request after the last set is due soon and will do
    if (std::chrono::steady_clock::now() < entry.lastSetAt + settings.writeInterval)
        return armCycle(entry);
    sendStatusRequest(entry); // unless one is outstanding: its answer will do
}

void UnitHub::sendStatusRequest(Entry& entry)
{
    const auto now = std::chrono::steady_clock::now();
    // A request whose answer never came (a lost reply) stops blocking the next one after a while;
    // a reply later than that is taken for the answer to the next one.
    if (entry.statusOutstanding > 0 && now - entry.statusSentTime < settings.confirmTimeout)
        return;
    OruPacketTxItem item;
    item.messageType = StatusRequest;
    if (!manager->sendPacketOn(entry.view.key.deviceType, entry.view.key.mac, entry.connection, item, false))
        return; // the connection is gone; its end is on the way here
    ++statusRequests;
    entry.statusOutstanding = 1;
    entry.statusSentTime = now;
}

void UnitHub::armCycle(Entry& entry)
{
    entry.cycleArmed = true;
    const uint64_t wait = ++entry.cycleWait;
    if (!entry.cycleTimer)
        entry.cycleTimer = std::make_shared<boost::asio::steady_timer>(strand);
    entry.cycleTimer->expires_at(entry.lastSetAt + settings.writeInterval);
    entry.cycleTimer->async_wait(
        [weak = std::weak_ptr<UnitHub>(shared_from_this()), key = entry.view.key,
         wait](const boost::system::error_code& error)
        {
            auto self = weak.lock();
            if (!self || error || self->stopped)
                return;
            Entry* due = self->find(key);
            if (due == nullptr || due->cycleWait != wait || !due->cycleArmed)
                return;
            due->cycleArmed = false;
            if (due->connection != 0 && (!due->waiting.empty() || !due->inFlight.empty()))
                self->sendStatusRequest(*due);
        });
}

void UnitHub::settle(Entry& entry, const UnitStateReport& report)
{
    std::vector<Pending> changes = std::move(entry.inFlight);
    entry.inFlight.clear();
    // Newest first: a field that a later change of the set sets again is that change's to show, and
    // a superseded change takes its fate from the later changes that overlap it.
    std::vector<std::pair<ChangeOutcome, std::string>> fates(changes.size());
    uint32_t covered = 0;
    bool attenuationCovered = false;
    for (std::size_t index = changes.size(); index-- > 0;)
    {
        const UnitChange& change = changes[index].change;
        if (!changes[index].superseded)
            fates[index] = change.shownBy(report, covered, attenuationCovered)
                               ? std::make_pair(ChangeOutcome::Applied, std::string())
                               : std::make_pair(ChangeOutcome::NotShown, notShownMessage(entry.view));
        else
        {
            fates[index] = {ChangeOutcome::Superseded, "superseded by a later change"};
            for (std::size_t later = index + 1; later < changes.size(); ++later)
            {
                const UnitChange& other = changes[later].change;
                const bool overlaps = (other.muteMask & change.muteMask) != 0 ||
                                      (other.attenuationCode && change.attenuationCode);
                if (overlaps && !succeeded(fates[later].first))
                {
                    fates[index] = {fates[later].first, "superseded by change " +
                                                            std::to_string(changes[later].id) +
                                                            ", which failed: " + fates[later].second};
                    break;
                }
            }
        }
        covered |= change.muteMask;
        attenuationCovered = attenuationCovered || change.attenuationCode.has_value();
    }
    for (std::size_t index = 0; index < changes.size(); ++index)
        resolve(entry, std::move(changes[index]), fates[index].first, fates[index].second);
}

void UnitHub::sendSet(Entry& entry, const UnitStateReport& base)
{
    // A change asked only if needed, that the base shows and no later change touches, is left out.
    for (std::size_t index = 0; index < entry.waiting.size();)
    {
        const Pending& pending = entry.waiting[index];
        bool touchedLater = false;
        for (std::size_t later = index + 1; later < entry.waiting.size(); ++later)
        {
            const UnitChange& other = entry.waiting[later].change;
            touchedLater = touchedLater || (other.muteMask & pending.change.muteMask) != 0 ||
                           (other.attenuationCode && pending.change.attenuationCode);
        }
        if (pending.skipWhenShown && !touchedLater && pending.change.shownBy(base))
        {
            Pending unchanged = std::move(entry.waiting[index]);
            entry.waiting.erase(entry.waiting.begin() + static_cast<std::ptrdiff_t>(index));
            resolve(entry, std::move(unchanged), ChangeOutcome::Unchanged, {});
            continue;
        }
        ++index;
    }
    if (entry.waiting.empty())
        return;

    UnitStateReport next = base;
    for (const auto& pending : entry.waiting)
        next = pending.change.appliedTo(next);
    if (!manager->sendPacketOn(entry.view.key.deviceType, entry.view.key.mac, entry.connection,
                               next.toTxItem(), true))
        return failAll(entry, ChangeOutcome::LinkLost, "the link to " + unitLabel(entry.view) + " dropped");
    ++sentSets;
    entry.lastSetAt = std::chrono::steady_clock::now();

    // Changes that later ones of the set cover entirely take their fate from those.
    uint32_t covered = 0;
    bool attenuationCovered = false;
    for (std::size_t index = entry.waiting.size(); index-- > 0;)
    {
        Pending& pending = entry.waiting[index];
        pending.superseded = (pending.change.muteMask & ~covered) == 0 &&
                             (!pending.change.attenuationCode || attenuationCovered);
        covered |= pending.change.muteMask;
        attenuationCovered = attenuationCovered || pending.change.attenuationCode.has_value();
    }
    const bool tell = wanted(UnitEvent::Kind::ChangeSent);
    for (auto& pending : entry.waiting)
    {
        if (tell)
        {
            UnitEvent event = eventFor(UnitEvent::Kind::ChangeSent, &entry);
            event.changeId = pending.id;
            event.origin = pending.origin;
            emit(event);
        }
        entry.inFlight.push_back(std::move(pending));
    }
    entry.waiting.clear();
    armCycle(entry);
}

void UnitHub::requestStatus(const UnitKey& key)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), key]
                          {
                              Entry* entry = self->find(key);
                              if (entry != nullptr && !self->stopped && entry->view.connected())
                                  self->sendStatusRequest(*entry);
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
                                      self->sendStatusRequest(entry);
                          });
}

void UnitHub::identify(const UnitKey& key, std::string origin, boost::asio::any_io_executor executor,
                       DoneHandler handler)
{
    IdentifyRequest request{key,    std::move(origin), std::move(executor), std::move(handler), std::nullopt,
                            nullptr};
    queueExchange(std::move(request));
}

void UnitHub::rename(const UnitKey& key, std::string name, std::string origin,
                     boost::asio::any_io_executor executor, RenameHandler handler)
{
    IdentifyRequest request{key,     std::move(origin), std::move(executor),
                            nullptr, std::move(name),   std::move(handler)};
    queueExchange(std::move(request));
}

void UnitHub::queueExchange(IdentifyRequest request)
{
    boost::asio::dispatch(
        strand,
        [self = shared_from_this(), request = std::move(request)]() mutable
        {
            const std::string what = request.newName ? "rename" : "identify";
            auto refuse = [&](const std::string& why)
            {
                if (request.handler)
                    boost::asio::post(request.executor,
                                      [handler = request.handler, why] { handler(false, why); });
                if (request.renameHandler)
                    boost::asio::post(request.executor, [handler = request.renameHandler, why]
                                      { handler(false, why, UnitView{}); });
            };
            if (self->stopped)
                return refuse("the model is stopping");
            if (self->find(request.key) == nullptr)
                return refuse("no unit " + request.key.mac + " is known");
            if (self->identifyQueue.size() >= self->settings.identifyQueueLimit)
                return refuse(what + " dropped: " + std::to_string(self->identifyQueue.size()) +
                              " requests are waiting");
            self->identifyQueue.push_back(std::move(request));
            self->startIdentifies();
        });
}

void UnitHub::startIdentifies()
{
    while (!stopped && identifiesRunning < settings.identifyConcurrency && !identifyQueue.empty())
    {
        IdentifyRequest request = std::move(identifyQueue.front());
        identifyQueue.pop_front();
        const Entry* entry = find(request.key);
        if (entry == nullptr)
        {
            if (request.handler)
                boost::asio::post(request.executor, [handler = request.handler]
                                  { handler(false, "the unit is no longer known"); });
            if (request.renameHandler)
                boost::asio::post(request.executor, [handler = request.renameHandler]
                                  { handler(false, "the unit is no longer known", UnitView{}); });
            continue;
        }
        boost::system::error_code badAddress;
        const auto address = boost::asio::ip::make_address_v4(entry->view.found.address, badAddress);
        std::vector<uint8_t> bytes;
        if (request.newName)
        {
            const auto setName = makeSetNameRequest(*request.newName, entry->view.key.deviceType);
            bytes.assign(setName.begin(), setName.end());
        }
        else
        {
            const auto identifyBytes = makeIdentifyRequest(entry->view.key.deviceType);
            bytes.assign(identifyBytes.begin(), identifyBytes.end());
        }
        ++identifiesRunning;
        DiscoveryExchange::start(
            io, {address, DiscoveryPort}, std::move(bytes),
            request.newName ? DiscoveryExchange::Reply::Record : DiscoveryExchange::Reply::None,
            settings.identifyTimeout,
            [weak = std::weak_ptr<UnitHub>(shared_from_this()), strand = strand, request,
             label = unitLabel(entry->view)](const boost::system::error_code& error,
                                             std::optional<UnitRecord> record)
            {
                boost::asio::post(strand,
                                  [weak, request, error, label, record = std::move(record)]
                                  {
                                      auto self = weak.lock();
                                      if (!self)
                                          return;
                                      --self->identifiesRunning;
                                      if (request.newName)
                                          self->finishRename(request, error, record, label);
                                      else if (request.handler)
                                      {
                                          const std::string message =
                                              error ? "identify " + label +
                                                          " failed: " + exchangeErrorText(error)
                                                    : "identify sent to " + label;
                                          boost::asio::post(request.executor,
                                                            [handler = request.handler, ok = !error, message]
                                                            { handler(ok, message); });
                                      }
                                      self->startIdentifies();
                                  });
            });
    }
}

void UnitHub::finishRename(const IdentifyRequest& request, const boost::system::error_code& error,
                           const std::optional<UnitRecord>& record, const std::string& label)
{
    Entry* entry = find(request.key);
    bool ok = false;
    std::string message;
    if (!record)
        message = label + " did not confirm the new name: " +
                  (error ? exchangeErrorText(error) : std::string("no record in its answer"));
    else if (record->unitName() != *request.newName)
        message = label + " answered with the name '" + record->unitName() + "' instead of '" +
                  *request.newName + "'";
    else
    {
        ok = true;
        message = "renamed " + label + " to '" + *request.newName + "'";
    }
    UnitView after;
    if (entry != nullptr)
    {
        if (record && !stopped)
        {
            // The record the unit answered with is what it holds now, whatever name it carries.
            FoundUnit found = entry->view.found;
            found.record = *record;
            onFound(found);
            entry = find(request.key);
        }
        if (entry != nullptr)
            after = entry->view;
    }
    if (request.renameHandler)
        boost::asio::post(request.executor, [handler = request.renameHandler, ok, message, after]
                          { handler(ok, message, after); });
}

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
            if (renamed)
                self->snapshotModified.reset();
            self->checkSnapshot();
        });
}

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
    if (activeSnapshot.empty())
        modified = false;
    if (snapshotModified == modified)
        return;
    snapshotModified = modified;
    UnitEvent event = eventFor(UnitEvent::Kind::Snapshot, nullptr);
    event.snapshot = activeSnapshot;
    event.modified = modified;
    emit(event);
}

void UnitHub::stop(std::function<void()> then)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), then = std::move(then)]
                          {
                              if (!self->stopped)
                              {
                                  self->stopped = true;
                                  self->sweepTimer.cancel();
                                  if (self->scanner)
                                      self->scanner->stop();
                                  self->manager->setNumberedCallbacks({}, {});
                                  for (auto& [key, entry] : self->entries)
                                  {
                                      self->failAll(entry, ChangeOutcome::LinkLost, "the model is stopping");
                                      entry.cycleArmed = false;
                                      if (entry.cycleTimer)
                                          entry.cycleTimer->cancel();
                                  }
                                  for (auto& request : self->identifyQueue)
                                      if (request.handler)
                                          boost::asio::post(request.executor, [handler = request.handler]
                                                            { handler(false, "the model is stopping"); });
                                  self->identifyQueue.clear();
                                  for (auto& subscriber : self->subscribers)
                                      subscriber->close();
                                  self->subscribers.clear();
                              }
                              // A scan's probes hold the scan, and its callbacks those who hold the model:
                              // they must end before the io_context does.
                              if (self->scanner && then)
                                  self->afterScanStops.push_back(std::move(then));
                              else if (then)
                                  then();
                          });
}

void UnitHub::stopLinks()
{
    manager->stopAll();
}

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
        entry.order = nextOrder++;
        auto& added = entries.emplace(key, std::move(entry)).first->second;
        manager->manageCommunicationThread(key.deviceType, key.mac, unit.address, key.mac, Start);
        emit(eventFor(UnitEvent::Kind::Found, &added));
        return;
    }
    Entry& entry = existing->second;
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
        forgetConnection(entry, unitLabel(entry.view) + " moved from " + before.address);
        manager->restartCommunicationThread(key.deviceType, key.mac, unit.address, key.mac);
        entry.announced.reset();
        entry.view.link = LinkState::Connecting;
    }
    if (moved || cameBack || recordChanged)
    {
        UnitEvent event = eventFor(UnitEvent::Kind::Changed, &entry);
        event.message = moved      ? "moved from " + before.address + " to " + unit.address
                        : cameBack ? "found again"
                                   : "record changed";
        emit(event);
    }
}

void UnitHub::markMissing(const std::vector<FoundUnit>& found)
{
    std::set<UnitKey> seen;
    for (const auto& unit : found)
        seen.insert(UnitKey::of(unit));
    for (auto& [key, entry] : entries)
    {
        if (seen.count(key) != 0 || entry.view.missing)
            continue;
        entry.view.missing = true;
        emit(eventFor(UnitEvent::Kind::Missing, &entry));
    }
}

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
    forgetConnection(*entry, "the link to " + unitLabel(entry->view) + " dropped");
    entry->announced = connected;
    entry->view.link = connected ? LinkState::Up : LinkState::Down;
    entry->connection = connected ? connection : 0;
    emit(eventFor(connected ? UnitEvent::Kind::LinkUp : UnitEvent::Kind::LinkDown, entry));
    if (connected)
        sendStatusRequest(*entry);
}

void UnitHub::forgetConnection(Entry& entry, const std::string& why)
{
    failAll(entry, ChangeOutcome::LinkLost, why);
    entry.connection = 0;
    entry.fresh = false;
    entry.statusOutstanding = 0;
    entry.lastSetAt = {};
    entry.cycleArmed = false;
    ++entry.cycleWait;
}

void UnitHub::onPacket(const UnitKey& key, uint64_t connection, const std::vector<uint8_t>& bytes)
{
    Entry* entry = find(key);
    // The link also keeps what it delivers for readers that poll; this one takes the bytes it was given.
    CommunicationThread::RawRxPacket packet;
    manager->popReceivedPacket(key.deviceType, key.mac, packet);
    if (stopped || entry == nullptr || connection == 0 || connection != entry->connection)
        return; // from a connection that no longer counts
    packet = CommunicationThread::RawRxPacket();
    packet.length = std::min(bytes.size(), packet.data.size());
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(packet.length), packet.data.begin());
    if (const auto report = UnitStateReport::fromPacket(packet, key.deviceType))
        onReport(*entry, *report);
}

void UnitHub::onReport(Entry& entry, const UnitStateReport& report)
{
    ++receivedReports;
    entry.view.reported = report;
    entry.fresh = true;
    // Replies come in the order of the requests and at most one is outstanding: a report with none
    // outstanding is one the unit sent on its own (or a second answer), which may have crossed a set.
    // It shows what the unit said, and neither confirms a set nor is the base of one.
    const bool answers = entry.statusOutstanding > 0;
    entry.statusOutstanding = 0;
    emit(eventFor(UnitEvent::Kind::StateReported, &entry));
    if (snapshotExpected.count(entry.view.key) != 0)
        checkSnapshot();
    if (!answers)
        return;
    settle(entry, report);
    if (!entry.waiting.empty())
    {
        if (std::chrono::steady_clock::now() < entry.lastSetAt + settings.writeInterval)
            armCycle(entry); // answered a request from elsewhere, sooner than a set may follow
        else
            sendSet(entry, report);
    }
}

void UnitHub::resolve(Entry& entry, Pending pending, ChangeOutcome outcome, const std::string& message)
{
    ChangeResult result;
    result.changeId = pending.id;
    result.outcome = outcome;
    result.message = message;
    result.unit = entry.view;
    if (pending.handler)
        boost::asio::post(pending.executor,
                          [handler = std::move(pending.handler), result] { handler(result); });
    const auto kind =
        succeeded(outcome) ? UnitEvent::Kind::ChangeConfirmed : UnitEvent::Kind::ChangeNotConfirmed;
    if (!wanted(kind))
        return;
    UnitEvent event = eventFor(kind, &entry);
    event.changeId = pending.id;
    event.outcome = outcome;
    event.origin = pending.origin;
    event.message = message;
    emit(event);
}

void UnitHub::failAll(Entry& entry, ChangeOutcome outcome, const std::string& message)
{
    std::vector<Pending> all = std::move(entry.inFlight);
    entry.inFlight.clear();
    for (auto& pending : entry.waiting)
        all.push_back(std::move(pending));
    entry.waiting.clear();
    for (auto& pending : all)
        resolve(entry, std::move(pending), outcome, message);
}

void UnitHub::armSweep()
{
    if (sweepArmed || stopped)
        return;
    sweepArmed = true;
    sweepTimer.expires_after(sweepPeriod);
    sweepTimer.async_wait(
        boost::asio::bind_executor(strand,
                                   [self = shared_from_this()](const boost::system::error_code& error)
                                   {
                                       self->sweepArmed = false;
                                       if (!error && !self->stopped)
                                           self->sweep();
                                   }));
}

void UnitHub::sweep()
{
    const auto now = std::chrono::steady_clock::now();
    bool anyLeft = false;
    for (auto& keyed : entries)
    {
        Entry& entry = keyed.second; // a structured binding cannot be captured in C++17
        auto expire = [&](auto& changes, const std::string& why)
        {
            for (std::size_t index = 0; index < changes.size();)
            {
                if (changes[index].deadline > now)
                {
                    ++index;
                    continue;
                }
                Pending expired = std::move(changes[index]);
                changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(index));
                const std::string message = why + std::to_string(expired.timeout.count()) + " ms";
                resolve(entry, std::move(expired), ChangeOutcome::NoReport, message);
            }
        };
        expire(entry.waiting, unitLabel(entry.view) + " did not report its state (nothing was sent) within ");
        expire(entry.inFlight, unitLabel(entry.view) + " did not report its state within ");
        anyLeft = anyLeft || !entry.waiting.empty() || !entry.inFlight.empty();
    }
    if (anyLeft)
        armSweep();
}

bool UnitHub::wanted(UnitEvent::Kind kind) const
{
    return std::any_of(subscribers.begin(), subscribers.end(),
                       [kind](const std::shared_ptr<Subscriber>& subscriber)
                       { return subscriber->wants(kind); });
}

void UnitHub::emit(UnitEvent event)
{
    event.sequence = ++nextSequence;
    subscribers.erase(std::remove_if(subscribers.begin(), subscribers.end(),
                                     [](const std::shared_ptr<Subscriber>& subscriber)
                                     { return subscriber->isClosed(); }),
                      subscribers.end());
    std::optional<UnitEvent> overflow; // made once, for every subscriber that is full
    for (auto& subscriber : subscribers)
    {
        if (!subscriber->wants(event.kind) || subscriber->push(event))
            continue;
        if (!overflow)
        {
            overflow = overflowEvent("events dropped: the subscriber fell behind");
            overflow->sequence = event.sequence;
            overflow->time = event.time;
        }
        subscriber->overflow(*overflow);
    }
}

UnitEvent UnitHub::overflowEvent(const std::string& message) const
{
    UnitEvent event = eventFor(UnitEvent::Kind::Overflow, nullptr);
    event.sequence = nextSequence;
    event.message = message;
    event.units = viewsInOrder();
    event.snapshot = activeSnapshot;
    event.modified = snapshotModified.value_or(false);
    return event;
}

UnitEvent UnitHub::eventFor(UnitEvent::Kind kind, const Entry* entry) const
{
    UnitEvent event;
    event.kind = kind;
    event.time = std::chrono::system_clock::now();
    if (entry != nullptr)
        event.unit = entry->view;
    return event;
}

UnitHub::Entry* UnitHub::find(const UnitKey& key)
{
    const auto found = entries.find(key);
    return found == entries.end() ? nullptr : &found->second;
}

std::vector<UnitView> UnitHub::viewsInOrder() const
{
    std::vector<const Entry*> ordered;
    for (const auto& [key, entry] : entries)
        ordered.push_back(&entry);
    std::sort(ordered.begin(), ordered.end(),
              [](const Entry* a, const Entry* b) { return a->order < b->order; });
    std::vector<UnitView> views;
    for (const auto* entry : ordered)
        views.push_back(entry->view);
    return views;
}

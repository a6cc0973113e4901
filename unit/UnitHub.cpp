#include "unit/UnitHub.h"

#include "discovery/DiscoveryExchange.h"
#include "protocol/DeviceModel.h"
#include "protocol/DiscoveryRequests.h"
#include "protocol/MessageCatalogue.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <set>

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
    case ChangeOutcome::Confirmed:
        return "confirmed";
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

    void push(const UnitEvent& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        if (queue.size() >= limit)
        {
            // Falling behind costs memory no more: the subscriber reads the units again instead.
            UnitEvent overflow;
            overflow.kind = UnitEvent::Kind::Overflow;
            overflow.sequence = event.sequence;
            overflow.time = event.time;
            overflow.message = std::to_string(queue.size() + 1) + " events dropped";
            queue.clear();
            queue.push_back(std::move(overflow));
            return;
        }
        queue.push_back(event);
        if (!scheduled && executor)
        {
            scheduled = true;
            boost::asio::post(*executor, [self = shared_from_this()] { self->drain(); });
        }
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

std::shared_ptr<UnitHub> UnitHub::create(boost::asio::io_context& io, UnitHubSettings settings)
{
    auto hub = std::make_shared<UnitHub>(io, std::move(settings));
    // The links' workers only post to the hub's strand; the hub is looked up there, so a worker never
    // ends up owning (and destroying) it.
    std::weak_ptr<UnitHub> weak = hub;
    auto strand = hub->strand;
    hub->manager->setConnectionStateCallback(
        [weak, strand](VornDeviceTypes deviceType, const std::string& unitId, bool connected)
        {
            boost::asio::post(strand,
                              [weak, key = UnitKey{deviceType, unitId}, connected]
                              {
                                  if (auto self = weak.lock())
                                      self->onConnection(key, connected);
                              });
        });
    hub->manager->setPacketReceivedCallback(
        [weak, strand](VornDeviceTypes deviceType, const std::string& unitId, const std::vector<uint8_t>&)
        {
            boost::asio::post(strand,
                              [weak, key = UnitKey{deviceType, unitId}]
                              {
                                  if (auto self = weak.lock())
                                      self->drainReports(key);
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
    return std::make_shared<Subscription>(subscriber);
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
                   boost::asio::any_io_executor executor, std::function<void(const ScanSummary&)> done)
{
    boost::asio::dispatch(
        strand,
        [self = shared_from_this(), addresses = std::move(addresses), options, executor, done]() mutable
        {
            if (self->stopped || self->scanner)
            {
                UnitEvent event = self->eventFor(UnitEvent::Kind::Error, nullptr);
                event.message = self->stopped ? "scan request dropped: stopping"
                                              : "scan request dropped: a scan is running";
                self->emit(event);
                if (done)
                    boost::asio::post(executor, [done] { done(ScanSummary{}); });
                return;
            }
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
    boost::asio::dispatch(
        strand,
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
            if (!entry->view.connected())
                return refuse(unitLabel(entry->view) + " is not connected");
            if (!entry->view.reported || !entry->fresh || !entry->assumed)
                return refuse(unitLabel(entry->view) + " has not reported its state yet");
            if (skipWhenShown && entry->pending.empty() && change.shownBy(*entry->view.reported))
            {
                ChangeResult result;
                result.changeId = ++self->nextChangeId;
                result.outcome = ChangeOutcome::Unchanged;
                result.unit = entry->view;
                if (handler)
                    boost::asio::post(executor, [handler, result] { handler(result); });
                UnitEvent event = self->eventFor(UnitEvent::Kind::ChangeConfirmed, entry);
                event.changeId = result.changeId;
                event.outcome = ChangeOutcome::Unchanged;
                event.origin = origin;
                self->emit(event);
                return;
            }
            self->sendChange(*entry, change, std::move(origin), executor, std::move(handler),
                             timeout.count() > 0 ? timeout : self->settings.confirmTimeout);
        });
}

void UnitHub::sendChange(Entry& entry, const UnitChange& change, std::string origin,
                         boost::asio::any_io_executor executor, ChangeHandler handler,
                         std::chrono::milliseconds timeout)
{
    const UnitStateReport next = change.appliedTo(*entry.assumed);
    manager->sendPacket(entry.view.key.deviceType, entry.view.key.mac, next.toTxItem());
    entry.assumed = next;
    // Bounded: in a long burst the oldest sent states go; the settled report stays first.
    constexpr std::size_t explainedLimit = 64;
    if (entry.explained.size() >= explainedLimit)
        entry.explained.erase(entry.explained.begin() + 1);
    entry.explained.push_back(next);
    ++entry.packetsSent;
    ++sentChanges;

    // Earlier changes that this one and later ones set again entirely take their outcome from them.
    uint32_t covered = change.muteMask;
    bool attenuationCovered = change.attenuationCode.has_value();
    for (std::size_t index = entry.pending.size(); index-- > 0;)
    {
        const auto& older = entry.pending[index].change;
        const bool muteCovered = (older.muteMask & ~covered) == 0;
        const bool attenuationDone = !older.attenuationCode || attenuationCovered;
        if (muteCovered && attenuationDone)
        {
            resolve(entry, index, ChangeOutcome::Superseded, {});
            continue;
        }
        covered |= older.muteMask;
        attenuationCovered = attenuationCovered || older.attenuationCode.has_value();
    }

    Pending pending;
    pending.id = ++nextChangeId;
    pending.change = change;
    pending.sentAt = entry.packetsSent;
    pending.deadline = std::chrono::steady_clock::now() + timeout;
    pending.timeout = timeout;
    pending.origin = std::move(origin);
    pending.executor = std::move(executor);
    pending.handler = std::move(handler);
    const uint64_t id = pending.id;
    entry.pending.push_back(std::move(pending));
    if (wanted(UnitEvent::Kind::ChangeSent))
    {
        UnitEvent event = eventFor(UnitEvent::Kind::ChangeSent, &entry);
        event.changeId = id;
        event.origin = entry.pending.back().origin;
        emit(event);
    }
    scheduleConfirm(entry);
    armSweep();
}

void UnitHub::scheduleConfirm(Entry& entry)
{
    if (entry.confirmScheduled)
        return;
    // The first change after a quiet spell is confirmed at once; the changes of a burst (a fader
    // move) share the requests that follow, one per interval, rather than one each.
    const auto now = std::chrono::steady_clock::now();
    const auto due = entry.lastConfirmRequest + settings.confirmInterval;
    if (settings.confirmInterval.count() <= 0 || due <= now)
    {
        entry.lastConfirmRequest = now;
        return sendStatusRequest(entry);
    }
    entry.confirmScheduled = true;
    if (!entry.confirmTimer)
        entry.confirmTimer = std::make_shared<boost::asio::steady_timer>(strand);
    entry.confirmTimer->expires_at(due);
    entry.confirmTimer->async_wait(
        [weak = std::weak_ptr<UnitHub>(shared_from_this()),
         key = entry.view.key](const boost::system::error_code& error)
        {
            auto self = weak.lock();
            if (!self || error || self->stopped)
                return;
            Entry* waiting = self->find(key);
            if (waiting == nullptr)
                return;
            waiting->confirmScheduled = false;
            if (!waiting->pending.empty() && waiting->view.connected())
            {
                waiting->lastConfirmRequest = std::chrono::steady_clock::now();
                self->sendStatusRequest(*waiting);
            }
        });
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
                                  self->manager->setConnectionStateCallback({});
                                  self->manager->setPacketReceivedCallback({});
                                  for (auto& [key, entry] : self->entries)
                                  {
                                      self->failAll(entry, ChangeOutcome::LinkLost, "the model is stopping");
                                      if (entry.confirmTimer)
                                          entry.confirmTimer->cancel();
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
                              if (then)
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
        // Its link must connect to the new address; nothing in flight on the old one is confirmed.
        failAll(entry, ChangeOutcome::LinkLost, unitLabel(entry.view) + " moved from " + before.address);
        manager->manageCommunicationThread(key.deviceType, key.mac, "", "", Stop);
        manager->manageCommunicationThread(key.deviceType, key.mac, unit.address, key.mac, Start);
        entry.announced.reset();
        entry.view.link = LinkState::Connecting;
        entry.fresh = false;
        entry.assumed.reset();
        entry.explained.clear();
        entry.statusOutstanding = false;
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

void UnitHub::onConnection(const UnitKey& key, bool connected)
{
    Entry* entry = find(key);
    if (stopped || entry == nullptr || entry->announced == connected)
        return; // a link repeats "not connected" on every failed attempt; only changes are news
    entry->announced = connected;
    entry->view.link = connected ? LinkState::Up : LinkState::Down;
    entry->statusOutstanding = false;
    entry->fresh = false;
    entry->assumed.reset();
    entry->explained.clear();
    if (!connected)
        failAll(*entry, ChangeOutcome::LinkLost, "the link to " + unitLabel(entry->view) + " dropped");
    emit(eventFor(connected ? UnitEvent::Kind::LinkUp : UnitEvent::Kind::LinkDown, entry));
    if (connected)
        sendStatusRequest(*entry);
}

void UnitHub::drainReports(const UnitKey& key)
{
    Entry* entry = find(key);
    CommunicationThread::RawRxPacket packet;
    while (manager->popReceivedPacket(key.deviceType, key.mac, packet))
    {
        if (entry == nullptr || stopped)
            continue;
        if (const auto report = UnitStateReport::fromPacket(packet, key.deviceType))
            onReport(*entry, *report);
    }
}

void UnitHub::onReport(Entry& entry, const UnitStateReport& report)
{
    ++receivedReports;
    entry.view.reported = report;
    entry.fresh = true;
    // Replies come in the order of the requests, so this report answers the outstanding request,
    // if any, and reflects every change sent before that request.
    const bool answersRequest = entry.statusOutstanding;
    const uint64_t answeredAt = entry.statusSentAt;
    entry.statusOutstanding = false;
    emit(eventFor(UnitEvent::Kind::StateReported, &entry));
    if (snapshotExpected.count(entry.view.key) != 0)
        checkSnapshot();
    if (!entry.assumed)
    {
        entry.assumed = report; // the first report on this connection
        entry.explained.assign(1, report);
    }

    // Newest first: a field that a later change sets again is that change's to show.
    uint32_t covered = 0;
    bool attenuationCovered = false;
    std::vector<std::pair<std::size_t, ChangeOutcome>> outcomes;
    for (std::size_t index = entry.pending.size(); index-- > 0;)
    {
        auto& pending = entry.pending[index];
        if (pending.change.shownBy(report, covered, attenuationCovered))
            outcomes.emplace_back(index, ChangeOutcome::Confirmed);
        else if (answersRequest && pending.sentAt < answeredAt && ++pending.misses >= 2)
            outcomes.emplace_back(index, ChangeOutcome::NotShown);
        covered |= pending.change.muteMask;
        attenuationCovered = attenuationCovered || pending.change.attenuationCode.has_value();
    }
    for (const auto& [index, outcome] : outcomes) // highest index first, so the others stay valid
        resolve(entry, index, outcome,
                outcome == ChangeOutcome::NotShown ? notShownMessage(entry.view) : std::string());
    if (entry.pending.empty())
    {
        // Nothing in flight: the report is the unit's state.
        entry.assumed = report;
        entry.explained.assign(1, report);
        return;
    }
    mergeCrossingReport(entry, report);
    scheduleConfirm(entry);
}

void UnitHub::mergeCrossingReport(Entry& entry, const UnitStateReport& report)
{
    uint32_t setInFlight = 0;
    bool attenuationInFlight = false;
    for (const auto& pending : entry.pending)
    {
        setInFlight |= pending.change.muteMask;
        attenuationInFlight = attenuationInFlight || pending.change.attenuationCode.has_value();
    }
    auto explainedBy = [&](const std::function<bool(const UnitStateReport&)>& same)
    { return std::any_of(entry.explained.begin(), entry.explained.end(), same); };
    for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
    {
        if ((setInFlight >> channel) & 1u)
            continue;
        const bool muted = report.mutes[channel];
        if (!explainedBy([&](const UnitStateReport& state) { return state.mutes[channel] == muted; }))
            entry.assumed->mutes[channel] = muted;
    }
    const uint8_t code = report.attenuationCode;
    if (!attenuationInFlight &&
        !explainedBy([&](const UnitStateReport& state) { return state.attenuationCode == code; }))
        entry.assumed->attenuationCode = code;
}

void UnitHub::sendStatusRequest(Entry& entry)
{
    const auto now = std::chrono::steady_clock::now();
    // A request whose answer never came (a lost reply) stops blocking the next one after a while.
    if (entry.statusOutstanding && now - entry.statusSentTime < settings.confirmTimeout)
        return;
    OruPacketTxItem item;
    item.messageType = StatusRequest;
    manager->sendPacket(entry.view.key.deviceType, entry.view.key.mac, item);
    ++entry.packetsSent;
    ++statusRequests;
    entry.statusOutstanding = true;
    entry.statusSentAt = entry.packetsSent;
    entry.statusSentTime = now;
}

void UnitHub::resolve(Entry& entry, std::size_t index, ChangeOutcome outcome, const std::string& message)
{
    Pending pending = std::move(entry.pending[index]);
    entry.pending.erase(entry.pending.begin() + static_cast<std::ptrdiff_t>(index));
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
    while (!entry.pending.empty())
        resolve(entry, entry.pending.size() - 1, outcome, message);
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
    for (auto& [key, entry] : entries)
    {
        for (std::size_t index = entry.pending.size(); index-- > 0;)
        {
            const auto& pending = entry.pending[index];
            if (pending.deadline > now)
                continue;
            const auto outcome = pending.misses > 0 ? ChangeOutcome::NotShown : ChangeOutcome::NoReport;
            resolve(entry, index, outcome,
                    outcome == ChangeOutcome::NotShown
                        ? notShownMessage(entry.view)
                        : unitLabel(entry.view) + " did not report its state within " +
                              std::to_string(pending.timeout.count()) + " ms");
        }
        anyLeft = anyLeft || !entry.pending.empty();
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
    for (auto& subscriber : subscribers)
        if (subscriber->wants(event.kind))
            subscriber->push(event);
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

#pragma once

#include "discovery/AsyncScanner.h"
#include "link/CommunicationThreadManager.h"
#include "unit/ChangeLedger.h"
#include "unit/DiscoveryExchangePool.h"
#include "unit/UnitChange.h"
#include "unit/UnitEvent.h"
#include "unit/UnitHubSettings.h"
#include "unit/UnitSubscribers.h"
#include "unit/UnitView.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The one live model of the units that every front end but the app's panel shares: who was found
// where, each unit's control link and its state, the last report, and the changes in flight.
//
// Thread-safe by design: every operation posts its work to the hub's strand, and only there are the
// units and the link manager touched. Results and events go to each caller's or subscriber's own
// executor, so a slow front end never holds up the links, and nothing here waits on a future.
//
// Read before write: the protocol sets the whole state at once and has no version, so a set holds
// every field, and a field no change asks for carries what the unit reported. Changes wait until a
// status request is answered; the set is then made from that report and the waiting changes alone,
// and leaves at once, so the unit gets it a round trip after the report was made. A field no front
// end of this process asked to change is thus only ever sent with the value of the report received
// just before, and once a report shows a value the old one is never sent again unless asked for.
// A change made elsewhere (at the unit, by another controller) is lost only when it reaches the unit
// in the moment between that report and the set. Changes that come faster than one set per
// writeInterval share a set. A change is applied when the answer to the status request sent after
// its set shows it, not shown when that answer does not (someone changed it back, or the unit
// refused), superseded when later changes of its set set everything it set and were applied; it
// fails when its time runs out or the link drops. Only reports on the current connection count,
// only the answer to the latest status request is a base or a confirmation, and nothing is sent
// again by itself.
//
// Its parts: the changes in flight and their cycle (ChangeLedger), the subscribers and their bounded
// inboxes (UnitSubscribers), and the identify and rename exchanges (DiscoveryExchangePool). The hub
// keeps the units, their links and the scan, and is the model each part asks about them.
class UnitHub final : public std::enable_shared_from_this<UnitHub>,
                      private ChangeLedger::Model,
                      private DiscoveryExchangePool::Model
{
public:
    using EventHandler = UnitSubscribers::EventHandler;
    using ChangeResult = ::ChangeResult;
    using ChangeHandler = ChangeLedger::ChangeHandler;
    using UnitsHandler = std::function<void(const std::vector<UnitView>&)>;
    using DoneHandler = DiscoveryExchangePool::DoneHandler;

    // A subscriber's handle: events stop once it is reset or destroyed. Destroy it on the
    // subscriber's executor, or after that executor has stopped, so no handler runs past it.
    class Subscription;

    // The hub runs on `io`, which must outlive it; the link manager's workers are its own.
    static std::shared_ptr<UnitHub> create(boost::asio::io_context& io, UnitHubSettings settings = {});
    ~UnitHub();
    UnitHub(const UnitHub&) = delete;
    UnitHub& operator=(const UnitHub&) = delete;

    // Every event from now on goes to `handler`, in order, on `executor`.
    // `kinds` (a mask of kindBit(kind)) picks the events the subscriber wants; all by default.
    static constexpr uint32_t kindBit(UnitEvent::Kind kind) { return eventKindBit(kind); }
    static constexpr uint32_t allKinds = ~0u;
    std::shared_ptr<Subscription> subscribe(boost::asio::any_io_executor executor, EventHandler handler,
                                            uint32_t kinds = allKinds);

    // Takes units found by a scan: a new unit gets a link, a moved unit a new link to its new
    // address. With `complete`, units not among them are marked missing and keep their links.
    void applyScan(std::vector<FoundUnit> found, bool complete);
    // Scans the addresses and applies what it finds (units join as they answer); one scan at a time.
    // `started` learns at once whether the scan started, or why not (one is running, or stopping);
    // `done` gets the summary at its end, or an empty one when it did not start.
    using ScanStartHandler = std::function<void(bool started, const std::string& why)>;
    void scan(std::vector<boost::asio::ip::address_v4> addresses, AsyncScanner::Options options,
              boost::asio::any_io_executor executor, std::function<void(const ScanSummary&)> done,
              ScanStartHandler started = nullptr);
    void stopScan();

    // The units now, in the order they were found, to `handler` on `executor`.
    void units(boost::asio::any_io_executor executor, UnitsHandler handler);

    // The heartbeat figures of every unit's link (for monitoring), to `handler` on `executor`.
    using LinkStatsHandler = std::function<void(const std::map<UnitKey, LinkStats>&)>;
    void linkStats(boost::asio::any_io_executor executor, LinkStatsHandler handler);

    // A change to one unit (see the read-before-write rule above); the result goes to `handler` on
    // `executor` once known. `timeout` 0 takes the hub's confirmTimeout.
    // With skipWhenShown, a change the report its set would be made from already shows (and that no
    // later change touches) is not sent and ends as Unchanged.
    void change(const UnitKey& key, UnitChange change, std::string origin,
                boost::asio::any_io_executor executor, ChangeHandler handler,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(0), bool skipWhenShown = false);
    // Asks for a report unless a request is outstanding; `all` asks every connected unit.
    void requestStatus(const UnitKey& key);
    void requestStatusAll();
    // Asks the unit to make itself known, through a small bounded pool of discovery exchanges.
    void identify(const UnitKey& key, std::string origin, boost::asio::any_io_executor executor,
                  DoneHandler handler);
    // Gives the unit a new name (checked by the caller against UnitNameRules) through the same pool.
    // The unit answers with its record, which must carry the new name; subscribers then see the
    // unit Changed. `handler` gets the unit as it is afterwards.
    using RenameHandler = DiscoveryExchangePool::RenameHandler;
    void rename(const UnitKey& key, std::string name, std::string origin,
                boost::asio::any_io_executor executor, RenameHandler handler);

    // The snapshot recalled last and what it sets on each unit it covers ("" clears it). From then on
    // a Snapshot event tells whenever the units stop (or start again) to match it.
    void setActiveSnapshot(std::string name, std::map<UnitKey, UnitChange> expected);

    // Ends the scan, the timers and the links' callbacks; `then` runs on the hub's strand once they have
    // ended (a running scan first finishes its probes, so nothing of it is left for the io_context).
    void stop(std::function<void()> then = nullptr);
    // Stops every link and its workers. Blocks: call it from the owner's thread once `io` no longer
    // runs the hub's handlers, or once stop() was called, never from an io thread. After a stop() it
    // first waits (a bounded time) until the stop has run on the strand: from then on no handler there
    // reaches a link, even while a scan is still ending.
    void stopLinks();

    // Counters for tests and benchmarks (any thread).
    uint64_t statusRequestsSent() const { return changes.statusRequestsSent(); }
    uint64_t setsSent() const { return changes.setsSent(); }
    uint64_t reportsReceived() const { return receivedReports.load(); }

    UnitHub(boost::asio::io_context& io, UnitHubSettings settings);

private:
    struct Entry
    {
        UnitView view;
        std::optional<bool> announced; // the last link state told to subscribers
        uint64_t connection = 0;       // the link's connection whose reports count (0: none)
        bool fresh = false;            // a report arrived on it
        uint64_t order = 0;            // when it was found
    };

    void onFound(const FoundUnit& unit);
    void markMissing(const std::vector<FoundUnit>& found);
    void onConnection(const UnitKey& key, uint64_t connection, bool connected);
    void onPacket(const UnitKey& key, uint64_t connection, const std::vector<uint8_t>& bytes);
    void onReport(Entry& entry, const UnitStateReport& report);
    void forgetConnection(Entry& entry, const std::string& why);
    void checkSnapshot();
    UnitEvent eventFor(UnitEvent::Kind kind, const Entry* entry) const;
    // An Overflow event that carries every unit and the snapshot status as they are now.
    UnitEvent everythingNow() const;
    Entry* find(const UnitKey& key);
    std::vector<UnitView> viewsInOrder() const;

    // The model its parts see.
    const UnitView& unitView(const UnitKey& key) const override;
    uint64_t countingConnection(const UnitKey& key) const override;
    const UnitView* findUnit(const UnitKey& key) const override;
    void recordAnswered(const UnitKey& key, const UnitRecord& record) override;
    std::weak_ptr<void> lifetime() override;

    boost::asio::io_context& io;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    const UnitHubSettings settings;
    std::shared_ptr<CommunicationThreadManager> manager;

    // Touched on the strand only.
    std::map<UnitKey, Entry> entries;
    uint64_t nextOrder = 0;
    UnitSubscribers subscribers;
    ChangeLedger changes;
    DiscoveryExchangePool exchanges;
    std::shared_ptr<AsyncScanner> scanner;
    std::vector<std::function<void()>> afterScanStops; // what stop() runs once the running scan has ended
    bool stopped = false;
    // Whether stop() was called, and whether it has run on the strand (stopLinks() waits for that).
    std::atomic<bool> stopRequested{false};
    std::mutex stopRanMutex;
    std::condition_variable stopRanChanged;
    bool stopRan = false;
    std::string activeSnapshot;
    std::map<UnitKey, UnitChange> snapshotExpected;
    std::optional<bool> snapshotModified; // as last told

    std::atomic<uint64_t> receivedReports{0};
};

class UnitHub::Subscription
{
public:
    Subscription(std::weak_ptr<UnitSubscribers::Subscriber> subscribed, std::weak_ptr<UnitHub> model)
        : subscriber(std::move(subscribed)), hub(std::move(model))
    {
    }
    ~Subscription() { reset(); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // No event is handed to the handler after this returns, unless one is being handled right now
    // on another thread of the subscriber's executor.
    void reset();
    // For a subscriber that dropped events of its own: what waits for it is replaced by one Overflow
    // event that carries every unit as it is at that point of the sequence, so it reads them in order.
    void resync(const std::string& why);

private:
    std::weak_ptr<UnitSubscribers::Subscriber> subscriber;
    std::weak_ptr<UnitHub> hub;
};

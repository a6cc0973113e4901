#pragma once

#include "discovery/AsyncScanner.h"
#include "link/CommunicationThreadManager.h"
#include "unit/UnitChange.h"
#include "unit/UnitEvent.h"
#include "unit/UnitView.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct UnitHubSettings
{
    // How long a change may wait for a report that shows it.
    std::chrono::milliseconds confirmTimeout{3000};
    // At most one status request that confirms changes per unit in this time: the first change after
    // a quiet spell is confirmed at once, the changes of a burst share requests. 0: one per report.
    std::chrono::milliseconds confirmInterval{200};
    // Identify exchanges at once; more wait in a queue of identifyQueueLimit, beyond that refused.
    std::size_t identifyConcurrency = 4;
    std::size_t identifyQueueLimit = 64;
    std::chrono::milliseconds identifyTimeout{2500};
    // Events waiting for one subscriber; beyond this it gets one Overflow event instead.
    std::size_t subscriberQueueLimit = 4096;
    // Link timings (tests shorten them); the link manager's own when not set.
    std::optional<LinkTimings> linkTimings;
};

// The one live model of the units that every front end but the app's panel shares: who was found
// where, each unit's control link and its state, the last report, and the changes in flight.
//
// Thread-safe by design: every operation posts its work to the hub's strand, and only there are the
// units and the link manager touched. Results and events go to each caller's or subscriber's own
// executor, so a slow front end never holds up the links, and nothing here waits on a future.
//
// Read-modify-write: a change applies on top of the unit's last report plus the changes sent since,
// and goes out as one UnitState with the whole state. A change is confirmed by the first report
// that shows it. A report that crosses changes in flight (one the unit sends on its own, or the
// answer to a request sent before the latest change) adds to the base only the values that neither
// the last settled report nor any state sent since explains, in fields no change in flight sets:
// the unit's own changes are kept, and nothing in flight is undone. A change is not confirmed when two
// reports answering status requests sent after it do not show it, when its time runs out, or when the link
// drops. Confirming status requests go out at most once per confirmInterval, and at most one per
// unit is outstanding, so a burst of changes is confirmed by a few
// reports.
class UnitHub : public std::enable_shared_from_this<UnitHub>
{
public:
    using EventHandler = std::function<void(const UnitEvent&)>;

    struct ChangeResult
    {
        uint64_t changeId = 0;
        ChangeOutcome outcome = ChangeOutcome::NotSent;
        std::string message; // why, for anything but Confirmed and Superseded
        UnitView unit;       // the unit when the outcome was known (its report, if any)
    };
    using ChangeHandler = std::function<void(const ChangeResult&)>;
    using UnitsHandler = std::function<void(const std::vector<UnitView>&)>;
    using DoneHandler = std::function<void(bool ok, const std::string& message)>;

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
    static constexpr uint32_t kindBit(UnitEvent::Kind kind) { return 1u << static_cast<unsigned>(kind); }
    static constexpr uint32_t allKinds = ~0u;
    std::shared_ptr<Subscription> subscribe(boost::asio::any_io_executor executor, EventHandler handler,
                                            uint32_t kinds = allKinds);

    // Takes units found by a scan: a new unit gets a link, a moved unit a new link to its new
    // address. With `complete`, units not among them are marked missing and keep their links.
    void applyScan(std::vector<FoundUnit> found, bool complete);
    // Scans the addresses and applies what it finds (units join as they answer); one scan at a time.
    // `done` gets an empty summary when the scan could not start (one is running, or stopping).
    void scan(std::vector<boost::asio::ip::address_v4> addresses, AsyncScanner::Options options,
              boost::asio::any_io_executor executor, std::function<void(const ScanSummary&)> done);
    void stopScan();

    // The units now, in the order they were found, to `handler` on `executor`.
    void units(boost::asio::any_io_executor executor, UnitsHandler handler);

    // The heartbeat figures of every unit's link (for monitoring), to `handler` on `executor`.
    using LinkStatsHandler = std::function<void(const std::map<UnitKey, LinkStats>&)>;
    void linkStats(boost::asio::any_io_executor executor, LinkStatsHandler handler);

    // A change to one unit (see the read-modify-write rule above); the result goes to `handler` on
    // `executor` once known. `timeout` 0 takes the hub's confirmTimeout.
    // With skipWhenShown, a change the unit's last report already shows (with nothing in flight) is
    // not sent and ends as Unchanged.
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
    using RenameHandler = std::function<void(bool ok, const std::string& message, const UnitView& unit)>;
    void rename(const UnitKey& key, std::string name, std::string origin,
                boost::asio::any_io_executor executor, RenameHandler handler);

    // The snapshot recalled last and what it sets on each unit it covers ("" clears it). From then on
    // a Snapshot event tells whenever the units stop (or start again) to match it.
    void setActiveSnapshot(std::string name, std::map<UnitKey, UnitChange> expected);

    // Ends the scan, the timers and the links' callbacks; `then` runs on the hub's strand afterwards.
    void stop(std::function<void()> then = nullptr);
    // Stops every link and its workers. Blocks: call it from the owner's thread once `io` no longer
    // runs the hub's handlers (or after stop()), never from an io thread.
    void stopLinks();

    // Counters for tests and benchmarks (any thread).
    uint64_t statusRequestsSent() const { return statusRequests.load(); }
    uint64_t changesSent() const { return sentChanges.load(); }
    uint64_t reportsReceived() const { return receivedReports.load(); }

    UnitHub(boost::asio::io_context& io, UnitHubSettings settings);

private:
    struct Pending
    {
        uint64_t id = 0;
        UnitChange change;
        uint64_t sentAt = 0; // the unit's packet count when it went out
        int misses = 0;      // answers to later status requests that did not show it
        std::chrono::steady_clock::time_point deadline;
        std::chrono::milliseconds timeout{0};
        std::string origin;
        boost::asio::any_io_executor executor;
        ChangeHandler handler;
    };
    struct Entry
    {
        UnitView view;
        std::optional<bool> announced; // the last link state told to subscribers
        bool fresh = false;            // a report arrived on the current connection
        // What the unit will hold once it has applied every change sent: the base of the next one.
        std::optional<UnitStateReport> assumed;
        // The states that explain a report while changes are in flight: the last settled report,
        // then every state sent since. A report value none of them explains is someone else's change.
        std::vector<UnitStateReport> explained;
        std::deque<Pending> pending;
        uint64_t packetsSent = 0;
        bool statusOutstanding = false;
        bool confirmScheduled = false;
        std::chrono::steady_clock::time_point lastConfirmRequest;
        std::shared_ptr<boost::asio::steady_timer> confirmTimer; // made on first use
        uint64_t statusSentAt = 0;
        std::chrono::steady_clock::time_point statusSentTime;
        uint64_t order = 0; // when it was found
    };
    // An identify, or a rename when newName is set (then renameHandler answers).
    struct IdentifyRequest
    {
        UnitKey key;
        std::string origin;
        boost::asio::any_io_executor executor;
        DoneHandler handler;
        std::optional<std::string> newName;
        RenameHandler renameHandler;
    };
    class Subscriber;

    void onFound(const FoundUnit& unit);
    void markMissing(const std::vector<FoundUnit>& found);
    void onConnection(const UnitKey& key, bool connected);
    void drainReports(const UnitKey& key);
    void onReport(Entry& entry, const UnitStateReport& report);
    void mergeCrossingReport(Entry& entry, const UnitStateReport& report);
    void sendChange(Entry& entry, const UnitChange& change, std::string origin,
                    boost::asio::any_io_executor executor, ChangeHandler handler,
                    std::chrono::milliseconds timeout);
    void sendStatusRequest(Entry& entry);
    void scheduleConfirm(Entry& entry);
    void resolve(Entry& entry, std::size_t index, ChangeOutcome outcome, const std::string& message);
    void failAll(Entry& entry, ChangeOutcome outcome, const std::string& message);
    void armSweep();
    void sweep();
    void startIdentifies();
    void queueExchange(IdentifyRequest request);
    void finishRename(const IdentifyRequest& request, const boost::system::error_code& error,
                      const std::optional<UnitRecord>& record, const std::string& label);
    void emit(UnitEvent event);
    // Whether any subscriber takes events of this kind: events nobody takes are not even made.
    bool wanted(UnitEvent::Kind kind) const;
    void checkSnapshot();
    UnitEvent eventFor(UnitEvent::Kind kind, const Entry* entry) const;
    Entry* find(const UnitKey& key);
    std::vector<UnitView> viewsInOrder() const;

    boost::asio::io_context& io;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    const UnitHubSettings settings;
    std::shared_ptr<CommunicationThreadManager> manager;

    // Touched on the strand only.
    std::map<UnitKey, Entry> entries;
    uint64_t nextOrder = 0;
    uint64_t nextChangeId = 0;
    uint64_t nextSequence = 0;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    std::shared_ptr<AsyncScanner> scanner;
    boost::asio::steady_timer sweepTimer;
    bool sweepArmed = false;
    std::deque<IdentifyRequest> identifyQueue;
    std::size_t identifiesRunning = 0;
    bool stopped = false;
    std::string activeSnapshot;
    std::map<UnitKey, UnitChange> snapshotExpected;
    std::optional<bool> snapshotModified; // as last told

    std::atomic<uint64_t> statusRequests{0};
    std::atomic<uint64_t> sentChanges{0};
    std::atomic<uint64_t> receivedReports{0};
};

class UnitHub::Subscription
{
public:
    explicit Subscription(std::weak_ptr<Subscriber> subscriber) : subscriber(std::move(subscriber)) {}
    ~Subscription() { reset(); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // No event is handed to the handler after this returns, unless one is being handled right now
    // on another thread of the subscriber's executor.
    void reset();

private:
    std::weak_ptr<Subscriber> subscriber;
};

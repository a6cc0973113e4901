#pragma once

#include "link/CommunicationThreadManager.h"
#include "unit/UnitChange.h"
#include "unit/UnitEvent.h"
#include "unit/UnitHubSettings.h"
#include "unit/UnitSubscribers.h"
#include "unit/UnitView.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// How a change ended, as the one who asked for it hears it.
struct ChangeResult
{
    uint64_t changeId = 0;
    ChangeOutcome outcome = ChangeOutcome::NotSent;
    std::string message; // why, for anything but Applied and Unchanged; what superseded it
    UnitView unit;       // the unit when the outcome was known (its report, if any)
};

// The changes in flight to a model's units, and the read-before-write cycle that carries them (the
// rule is told at UnitHub): per unit, the changes that wait for the answer to a status request, the
// one set made from that answer and those changes alone, at most one set per writeInterval, and the
// answer to the request after it, which gives each change of the set its outcome. Changes that no
// report confirms in time fail as noReport, those on a connection that ends as linkLost.
// Used on the model's strand only.
class ChangeLedger
{
public:
    using ChangeHandler = std::function<void(const ChangeResult&)>;

    // What the ledger needs of the model that keeps it.
    class Model
    {
    public:
        // A unit the ledger holds changes for, as the model shows it now (a model forgets no unit).
        virtual const UnitView& unitView(const UnitKey& key) const = 0;
        // The connection of the unit's link whose reports count (0: none).
        virtual uint64_t countingConnection(const UnitKey& key) const = 0;
        // The model while it lives: a timer of the ledger that expires after it does nothing.
        virtual std::weak_ptr<void> lifetime() = 0;

    protected:
        ~Model() = default;
    };

    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    ChangeLedger(Model& model, CommunicationThreadManager& links, UnitSubscribers& subscribers, Strand strand,
                 const UnitHubSettings& settings);
    ChangeLedger(const ChangeLedger&) = delete;
    ChangeLedger& operator=(const ChangeLedger&) = delete;

    // A change to a unit that is connected and has reported on the connection that counts. It waits
    // for the answer to a status request, asked for now unless the request after the last set is due.
    // `timeout` 0 takes confirmTimeout; with skipWhenShown, a change its base already shows (and that
    // no later change touches) is not sent and ends as Unchanged.
    void add(const UnitKey& key, UnitChange change, std::string origin, boost::asio::any_io_executor executor,
             ChangeHandler handler, std::chrono::milliseconds timeout, bool skipWhenShown);
    // Asks the unit for a report unless a request is outstanding.
    void requestStatus(const UnitKey& key);
    // A report on the connection that counts. Only the answer to the request outstanding settles the
    // last set and is the base of the next; a report the unit sent on its own (or a second answer) is
    // neither.
    void reported(const UnitKey& key, const UnitStateReport& report);
    // The connection that counted is gone: its changes fail as linkLost with `why`, and nothing that
    // waited for it goes out on the next one.
    void connectionEnded(const UnitKey& key, const std::string& why);
    // Fails every change as linkLost and ends the timers; nothing goes out from then on.
    void stop(const std::string& why);

    // Counters for tests and benchmarks (any thread).
    uint64_t statusRequestsSent() const { return statusRequests.load(); }
    uint64_t setsSent() const { return sentSets.load(); }

private:
    struct Pending
    {
        uint64_t id = 0;
        UnitChange change;
        std::chrono::steady_clock::time_point deadline;
        std::chrono::milliseconds timeout{0};
        std::string origin;
        boost::asio::any_io_executor executor;
        ChangeHandler handler;
        bool skipWhenShown = false;
        bool superseded = false; // later changes of its set set everything it sets
    };
    // One unit's changes and where its cycle stands.
    struct UnitChanges
    {
        std::deque<Pending> waiting;   // for the next answer: the next set holds them
        std::vector<Pending> inFlight; // the last set's, until the answer to the request after it
        int statusOutstanding = 0;     // status requests sent and not answered yet (at most one)
        std::chrono::steady_clock::time_point statusSentTime;
        std::chrono::steady_clock::time_point lastSetAt;
        bool cycleArmed = false; // the request after a set waits for writeInterval
        uint64_t cycleWait = 0;  // numbers the waits: an expiry of an earlier one does nothing
        std::shared_ptr<boost::asio::steady_timer> cycleTimer; // made on first use
    };

    // Asks for the report the waiting changes need, now or once the interval after the last set ends.
    void requestBase(const UnitKey& key, UnitChanges& unit);
    void sendStatusRequest(const UnitKey& key, UnitChanges& unit);
    void armCycle(const UnitKey& key, UnitChanges& unit);
    // Makes one set from the report and the waiting changes, and sends it at once.
    void sendSet(const UnitKey& key, UnitChanges& unit, const UnitStateReport& base);
    // The answer to the request after a set: the set's changes are applied or not shown.
    void settle(const UnitKey& key, UnitChanges& unit, const UnitStateReport& report);
    void resolve(const UnitKey& key, Pending pending, ChangeOutcome outcome, const std::string& message);
    void failAll(const UnitKey& key, UnitChanges& unit, ChangeOutcome outcome, const std::string& message);
    void armSweep();
    // Changes whose time ran out fail as noReport.
    void sweep();

    Model& model;
    CommunicationThreadManager& links;
    UnitSubscribers& subscribers;
    const Strand strand;
    const UnitHubSettings settings;

    std::map<UnitKey, UnitChanges> units;
    uint64_t nextChangeId = 0;
    boost::asio::steady_timer sweepTimer;
    bool sweepArmed = false;
    bool stopped = false;

    std::atomic<uint64_t> statusRequests{0};
    std::atomic<uint64_t> sentSets{0};
};

#pragma once

#include "unit/UnitHub.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// A hub's events and change results for a thread that waits for them, such as a command-line
// program's main thread. Its handlers only queue and wake; never wait on it from an io thread.
//
// Bounded: when the reader lets `eventLimit` events pile up (a watch whose output nobody reads), they
// are dropped, and the next event it gets is an Overflow that carries every unit as it is then; the
// events after it follow in order.
class EventInbox
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t DefaultEventLimit = 4096;

    // Subscribes at once; the handlers run on `executor` (the hub's io_context will do).
    EventInbox(UnitHub& hub, boost::asio::any_io_executor executor,
               std::size_t eventLimit = DefaultEventLimit);
    ~EventInbox();
    EventInbox(const EventInbox&) = delete;
    EventInbox& operator=(const EventInbox&) = delete;

    // The next event, waiting until the deadline; nothing on time-out or once interrupted.
    std::optional<UnitEvent> next(Clock::time_point deadline);
    // A handler for UnitHub::change whose result nextResult() returns.
    UnitHub::ChangeHandler resultHandler() const;
    std::optional<UnitHub::ChangeResult> nextResult(Clock::time_point deadline);

    // From any thread: every wait returns at once, now and from then on.
    void interrupt();
    bool interrupted() const;
    // The same, as a function that stays safe to call after the inbox is gone.
    std::function<void()> interrupter() const;

private:
    struct Shared
    {
        explicit Shared(std::size_t eventLimit) : limit(eventLimit) {}
        void take(const UnitEvent& event);

        const std::size_t limit;
        mutable std::mutex mutex;
        std::condition_variable wake;
        std::deque<UnitEvent> events;
        std::deque<UnitHub::ChangeResult> results;
        bool interrupted = false;
        bool awaitingResync = false; // events were dropped: everything up to the Overflow goes too
        std::weak_ptr<UnitHub::Subscription> subscription;
    };
    std::shared_ptr<Shared> shared;
    std::shared_ptr<UnitHub::Subscription> subscription;
};

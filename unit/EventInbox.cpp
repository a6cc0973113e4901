/*
 * Turns the hub's callbacks into blocking reads: handlers on the executor append events and change
 * results to a shared state, and next() and nextResult() sleep on its one condition variable until
 * an item, the deadline or an interrupt. The subscription's handler, the result handlers and the
 * interrupters each hold that state themselves, so a late callback still finds it after the inbox
 * is gone. A full event queue is emptied and then ignores events until the hub's Overflow arrives.
 */
#include "unit/EventInbox.h"

#include <algorithm>

EventInbox::EventInbox(UnitHub& hub, boost::asio::any_io_executor executor, std::size_t eventLimit)
    : shared(std::make_shared<Shared>(std::max<std::size_t>(eventLimit, 1)))
{
    subscription = hub.subscribe(std::move(executor),
                                 [shared = shared](const UnitEvent& event) { shared->take(event); });
    std::lock_guard<std::mutex> lock(shared->mutex);
    // Set under the lock because take() may already be running on the executor, and it reads this
    // to ask for a resync.
    shared->subscription = subscription;
}

void EventInbox::Shared::take(const UnitEvent& event)
{
    std::shared_ptr<UnitHub::Subscription> resync;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (event.kind == UnitEvent::Kind::Overflow)
        {
            // Everything as it is at this point: what waits is older, so it goes.
            events.clear();
            awaitingResync = false;
        }
        else if (awaitingResync)
            return;
        else if (events.size() >= limit)
        {
            // With a limit of 3, the fourth waiting event empties the queue and is lost itself;
            // later ones are ignored until the Overflow, which becomes the first item.
            events.clear();
            awaitingResync = true;
            resync = subscription.lock();
        }
        if (!awaitingResync)
        {
            events.push_back(event);
            wake.notify_all();
        }
    }
    // The hub puts the units in place of what was dropped, in order with the events after them.
    if (resync)
        resync->resync("events dropped: the reader fell behind");
}

EventInbox::~EventInbox()
{
    subscription->reset();
}

std::optional<UnitEvent> EventInbox::next(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->wake.wait_until(lock, deadline, [&] { return shared->interrupted || !shared->events.empty(); });
    // An interrupt wins over queued events: they stay in the queue, and as the flag is not cleared
    // again, later calls return nothing either.
    if (shared->interrupted || shared->events.empty())
        return std::nullopt;
    UnitEvent event = std::move(shared->events.front());
    shared->events.pop_front();
    return event;
}

UnitHub::ChangeHandler EventInbox::resultHandler() const
{
    return [shared = shared](const UnitHub::ChangeResult& result)
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->results.push_back(result);
        shared->wake.notify_all();
    };
}

std::optional<UnitHub::ChangeResult> EventInbox::nextResult(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->wake.wait_until(lock, deadline, [&] { return shared->interrupted || !shared->results.empty(); });
    if (shared->interrupted || shared->results.empty())
        return std::nullopt;
    UnitHub::ChangeResult result = std::move(shared->results.front());
    shared->results.pop_front();
    return result;
}

void EventInbox::interrupt()
{
    interrupter()();
}

bool EventInbox::interrupted() const
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->interrupted;
}

std::function<void()> EventInbox::interrupter() const
{
    return [shared = shared]
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->interrupted = true;
        shared->wake.notify_all();
    };
}

/*
 * Numbers each event and fans it out to bounded inboxes, one per subscriber, which are emptied on
 * that subscriber's own executor. emit() only queues under the inbox's mutex and posts a drain;
 * handlers run later in drain(), outside that mutex, so a slow handler does not block the emitter.
 * An inbox that is full loses its backlog to one event built by the everything callback. The
 * subscriber list and the sequence counter have no lock here, so calls that use them must be
 * serialized by the owner.
 */
#include "unit/UnitSubscribers.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

UnitSubscribers::UnitSubscribers(std::function<UnitEvent()> everythingNow)
    : everything(std::move(everythingNow))
{
}

void UnitSubscribers::add(std::shared_ptr<Subscriber> subscriber)
{
    subscribers.push_back(std::move(subscriber));
}

bool UnitSubscribers::wanted(UnitEvent::Kind kind) const
{
    return std::any_of(subscribers.begin(), subscribers.end(),
                       [kind](const std::shared_ptr<Subscriber>& subscriber)
                       { return subscriber->wants(kind); });
}

void UnitSubscribers::emit(UnitEvent event)
{
    // Counts events nobody wants too, so a subscriber with a narrow mask sees gaps in the numbers.
    event.sequence = ++lastSequence;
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

void UnitSubscribers::resync(Subscriber& subscriber, const std::string& why) const
{
    subscriber.overflow(overflowEvent(why));
}

void UnitSubscribers::closeAll()
{
    for (auto& subscriber : subscribers)
        subscriber->close();
    subscribers.clear();
}

UnitEvent UnitSubscribers::overflowEvent(const std::string& message) const
{
    // Takes no new number: after event 8, a resync carries 8 again.
    UnitEvent event = everything();
    event.sequence = lastSequence;
    event.message = message;
    return event;
}

UnitSubscribers::Subscriber::Subscriber(boost::asio::any_io_executor drainExecutor, EventHandler eventHandler,
                                        std::size_t inboxLimit, uint32_t kindMask)
    : executor(std::move(drainExecutor)), handler(std::move(eventHandler)),
      limit(std::max<std::size_t>(inboxLimit, 2)), kinds(kindMask | eventKindBit(UnitEvent::Kind::Overflow))
{
}

bool UnitSubscribers::Subscriber::push(const UnitEvent& event)
{
    std::lock_guard<std::mutex> lock(mutex);
    // True means "no overflow needed", not "queued"; emit() removes the closed subscriber on its
    // next call.
    if (closed)
        return true;
    if (queue.size() >= limit)
        return false;
    queue.push_back(event);
    scheduleDrain();
    return true;
}

void UnitSubscribers::Subscriber::overflow(UnitEvent event)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (closed)
        return;
    queue.clear();
    queue.push_back(std::move(event));
    scheduleDrain();
}

void UnitSubscribers::Subscriber::close()
{
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    queue.clear();
    executor.reset();
}

bool UnitSubscribers::Subscriber::isClosed()
{
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
}

// Call with the mutex held. The flag keeps at most one drain posted or running, so events stay in
// order even on an executor with several threads.
void UnitSubscribers::Subscriber::scheduleDrain()
{
    if (!scheduled && executor)
    {
        scheduled = true;
        boost::asio::post(*executor, [self = shared_from_this()] { self->drain(); });
    }
}

void UnitSubscribers::Subscriber::drain()
{
    for (;;)
    {
        std::deque<UnitEvent> batch;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed || queue.empty())
            {
                // Cleared under the same lock that saw the queue empty, so a later push posts a
                // new drain and no event is left waiting.
                scheduled = false;
                return;
            }
            // The swapped batch no longer counts against the limit, and an overflow arriving now
            // is handled after it.
            batch.swap(queue);
        }
        for (const auto& event : batch)
        {
            // close() empties the queue but cannot reach this batch, so it is checked before each
            // event.
            if (isClosed())
                break;
            handler(event);
        }
    }
}

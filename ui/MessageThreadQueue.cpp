/*
 * Carries work from the threads that push to the message thread through one deque guarded by the
 * mutex. A push appends an item and posts a drain unless one is pending. The drain swaps the whole
 * deque out and runs the handlers with the mutex released, so a handler may push again without
 * deadlock.
 */
#include "ui/MessageThreadQueue.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <string>

MessageThreadQueue::MessageThreadQueue(EventHandler handler, std::size_t limit)
    : events(std::move(handler)), eventLimit(std::max<std::size_t>(limit, 1))
{
}

void MessageThreadQueue::pushEvent(uint64_t itemGeneration, const UnitEvent& event)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (closed)
        return;
    if (queuedEvents >= eventLimit)
        dropEvents(itemGeneration);
    items.push_back({itemGeneration, event, nullptr});
    ++queuedEvents;
    schedule();
}

void MessageThreadQueue::pushCall(uint64_t itemGeneration, std::function<void()> call)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (closed)
        return;
    items.push_back({itemGeneration, std::nullopt, std::move(call)});
    schedule();
}

void MessageThreadQueue::close()
{
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    items.clear();
}

// Call with the mutex held. The posted lambda keeps only a weak pointer, so a drain that arrives
// after the queue is gone does nothing.
void MessageThreadQueue::schedule()
{
    if (scheduled)
        return;
    scheduled = true;
    juce::MessageManager::callAsync(
        [weak = std::weak_ptr<MessageThreadQueue>(shared_from_this())]
        {
            if (auto self = weak.lock())
                self->drain();
        });
}

void MessageThreadQueue::dropEvents(uint64_t newest)
{
    items.erase(
        std::remove_if(items.begin(), items.end(), [](const Item& item) { return item.event.has_value(); }),
        items.end());
    UnitEvent overflow;
    overflow.kind = UnitEvent::Kind::Overflow;
    overflow.message = std::to_string(queuedEvents) + " events dropped";
    // Goes behind the waiting calls and ahead of the event being pushed: with 4096 queued, the
    // next push leaves two, this one and its own.
    items.push_back({newest, overflow, nullptr});
    queuedEvents = 1;
}

void MessageThreadQueue::drain()
{
    std::deque<Item> batch;
    {
        std::lock_guard<std::mutex> lock(mutex);
        batch.swap(items);
        queuedEvents = 0;
        scheduled = false;
    }
    for (auto& item : batch)
    {
        // Tested for each item, because a handler run earlier in this batch may have closed the
        // queue or begun a generation.
        if (closed || item.generation != generation)
            continue;
        if (item.event)
            events(*item.event);
        else if (item.call)
            item.call();
    }
}

/*
 * Stamps events with the time since the log was created, stores them if keeping is on, wakes
 * waiting threads and passes each event to an optional sink. One mutex guards the stored state and
 * another lets one sink call run at a time, so slow output does not block readers.
 */
#include "tools/oru-unit-sim/SimEventLog.h"

SimEventLog::SimEventLog() : createdAt(std::chrono::steady_clock::now()) {}

void SimEventLog::add(SimEvent event)
{
    forward(store(std::move(event)));
}

SimEvent SimEventLog::store(SimEvent event)
{
    event.timeMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - createdAt).count();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (keeping)
            events.push_back(event);
    }
    added.notify_all();
    return event;
}

void SimEventLog::forward(const SimEvent& event)
{
    // The sink runs on a copy, outside the log's mutex, so it may call snapshot. It must not call
    // add, which would lock sinkMutex twice on one thread.
    Sink sinkCopy;
    {
        std::lock_guard<std::mutex> lock(mutex);
        sinkCopy = sink;
    }
    if (sinkCopy)
    {
        // Events come from the simulator's thread and, while units are added, the caller's.
        std::lock_guard<std::mutex> lock(sinkMutex);
        sinkCopy(event);
    }
}

std::vector<SimEvent> SimEventLog::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return events;
}

std::size_t SimEventLog::size() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
}

void SimEventLog::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
    ++clearCount;
}

std::optional<SimEvent> SimEventLog::waitFor(const Predicate& matches, std::chrono::milliseconds timeout,
                                             std::size_t fromIndex) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex);
    std::size_t next = fromIndex;
    uint64_t clearsSeen = clearCount;
    for (;;)
    {
        // Predicates run under the lock: they must not call back into the log.
        for (; next < events.size(); ++next)
            if (matches(events[next]))
                return events[next];
        if (added.wait_until(lock, deadline) == std::cv_status::timeout)
        {
            // Looks once more, because an event may have been added just as the time ran out.
            for (; next < events.size(); ++next)
                if (matches(events[next]))
                    return events[next];
            return std::nullopt;
        }
        // After a clear, next may point past the new events. The size alone would not show this,
        // as the log may have filled up again.
        if (clearCount != clearsSeen)
        {
            clearsSeen = clearCount;
            next = 0;
        }
    }
}

void SimEventLog::setSink(Sink newSink)
{
    std::lock_guard<std::mutex> lock(mutex);
    sink = std::move(newSink);
}

void SimEventLog::setKeeping(bool keep)
{
    std::lock_guard<std::mutex> lock(mutex);
    keeping = keep;
}

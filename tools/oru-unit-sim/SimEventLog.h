#pragma once

#include "tools/oru-unit-sim/SimEvent.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

// Thread-safe record of what the simulated units saw and did. The units add events on the
// simulator's thread; tests read and wait on any other thread.
class SimEventLog
{
public:
    using Predicate = std::function<bool(const SimEvent&)>;
    using Sink = std::function<void(const SimEvent&)>;

    SimEventLog();

    // Stamps the time, stores the event (unless keeping is off) and passes it to the sink.
    void add(SimEvent event);
    // The two halves of add(), for a caller that must store an event under a lock of its own (so that
    // the log orders it exactly) and call the sink, which may call back into the caller, after it.
    SimEvent store(SimEvent event);
    void forward(const SimEvent& event);

    std::vector<SimEvent> snapshot() const;
    // What an event's timeMs counts from.
    std::chrono::steady_clock::time_point origin() const { return createdAt; }
    std::size_t size() const;
    void clear();

    // The first stored event at index >= fromIndex that matches, waiting up to timeout for it.
    std::optional<SimEvent> waitFor(const Predicate& matches, std::chrono::milliseconds timeout,
                                    std::size_t fromIndex = 0) const;

    // Called for every event on the simulator's thread (the tool prints them). Set before start.
    void setSink(Sink sink);
    // A long-running tool only prints; tests keep everything.
    void setKeeping(bool keep);

private:
    const std::chrono::steady_clock::time_point createdAt;
    mutable std::mutex mutex;
    mutable std::condition_variable added;
    std::mutex sinkMutex;
    std::vector<SimEvent> events;
    uint64_t clearCount = 0; // lets a waiter notice that indices started again
    Sink sink;
    bool keeping = true;
};

#pragma once

#include "unit/UnitEvent.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// Hands a model's events and the answers to calls on it from the io thread to the message thread, in
// order, with one posted drain at a time. Events are bounded: when the message thread falls so far
// behind that `eventLimit` wait, they are dropped for one Overflow event that tells the receiver to
// read the units again; answers are never dropped. Items carry the generation of the model they come
// from, and only those of the current generation are handed over.
class MessageThreadQueue final : public std::enable_shared_from_this<MessageThreadQueue>
{
public:
    using EventHandler = std::function<void(const UnitEvent&)>;
    static constexpr std::size_t defaultEventLimit = 4096;

    explicit MessageThreadQueue(EventHandler events, std::size_t eventLimit = defaultEventLimit);

    // Any thread.
    void pushEvent(uint64_t generation, const UnitEvent& event);
    void pushCall(uint64_t generation, std::function<void()> call);

    // Message thread: from now on, items of earlier generations are dropped.
    void beginGeneration() { ++generation; }
    uint64_t currentGeneration() const { return generation; }
    // Message thread: nothing is handed over any more.
    void close();

private:
    struct Item
    {
        uint64_t generation = 0;
        std::optional<UnitEvent> event;
        std::function<void()> call;
    };

    void schedule();
    void dropEvents(uint64_t generation);
    void drain();

    const EventHandler events;
    const std::size_t eventLimit;
    std::mutex mutex;
    std::deque<Item> items;
    std::size_t queuedEvents = 0;
    bool scheduled = false;
    bool closed = false;     // written on the message thread, under the mutex
    uint64_t generation = 0; // the message thread's only
};

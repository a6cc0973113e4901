#pragma once

#include "unit/UnitEvent.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The subscribers of one live model: each gets the events of the kinds it asked for, numbered and in
// order, on its own executor, through a bounded inbox of its own. A subscriber that falls behind
// loses what waits for it, never memory: its inbox then holds one Overflow event that carries every
// unit as it is at that point of the sequence, and the events after it follow in order.
// Used on the model's strand only; a subscriber's inbox is also read on its executor.
class UnitSubscribers
{
public:
    using EventHandler = std::function<void(const UnitEvent&)>;
    class Subscriber;

    // `everything` makes an Overflow event that carries every unit and the snapshot status as they are now.
    explicit UnitSubscribers(std::function<UnitEvent()> everything);

    void add(std::shared_ptr<Subscriber> subscriber);
    // Whether any subscriber takes events of this kind: events nobody takes need not even be made.
    bool wanted(UnitEvent::Kind kind) const;
    // Numbers the event and hands it to every subscriber that takes its kind.
    void emit(UnitEvent event);
    // What waits for the subscriber is replaced by one Overflow event with this message.
    void resync(Subscriber& subscriber, const std::string& why) const;
    // Every subscriber stops getting events, and lets go of its executor.
    void closeAll();

private:
    UnitEvent overflowEvent(const std::string& message) const;

    const std::function<UnitEvent()> everything;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    uint64_t lastSequence = 0;
};

// One subscriber's inbox: the model pushes on its strand, the subscriber's executor drains. One drain
// is scheduled at a time, so the handler sees the events in order and never twice at once.
class UnitSubscribers::Subscriber : public std::enable_shared_from_this<UnitSubscribers::Subscriber>
{
public:
    // `kindMask` holds eventKindBit of each kind it takes; Overflow always reaches it, as it must read
    // the units again. Beyond `inboxLimit` events waiting, push() refuses.
    Subscriber(boost::asio::any_io_executor executor, EventHandler handler, std::size_t inboxLimit,
               uint32_t kindMask);

    bool wants(UnitEvent::Kind kind) const { return (kinds & eventKindBit(kind)) != 0; }
    // False when the inbox is full: it is then replaced by overflow().
    bool push(const UnitEvent& event);
    // Falling behind costs memory no more: what waits is dropped, and the subscriber reads every unit
    // from the overflow event instead, at its place in the sequence.
    void overflow(UnitEvent event);
    // Lets go of the executor at once: it must not outlive its execution context, and the model may
    // keep this object a while longer.
    void close();
    bool isClosed();

private:
    void scheduleDrain();
    void drain();

    std::optional<boost::asio::any_io_executor> executor;
    const EventHandler handler;
    const std::size_t limit;
    const uint32_t kinds;
    std::mutex mutex;
    std::deque<UnitEvent> queue;
    bool scheduled = false;
    bool closed = false;
};

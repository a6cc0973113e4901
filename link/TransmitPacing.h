#pragma once

#include "link/LinkTimings.h"

#include <atomic>
#include <chrono>

// When a control link's transmit path sends: a batch at most once per slot (the packet task period)
// and no wake-up while nothing is queued. Under steady traffic (a fader, a stream of OSC) the link
// ticks every slot instead and a push wakes nothing: a tick costs far less than waking the worker
// from another thread for each push. Used on the link's strand, but for ticking().
class TransmitPacing
{
public:
    using Clock = std::chrono::steady_clock;

    explicit TransmitPacing(LinkTimings::Duration slot);

    // The link ticks every slot, so a push need not wake it; any thread.
    bool ticking() const { return tickingEverySlot.load(); }
    // The earliest moment the next batch may leave.
    Clock::time_point nextBatchAt() const { return lastBatchAt + slot; }
    // A batch left at `now`. Batches in a row, each close to the one before, start the ticking.
    void batchSent(Clock::time_point now);
    // After a tick that sent a batch or found nothing: whether the link ticks again. Quiet slots in a
    // row end the ticking.
    bool tickAgain(bool sent);
    // Back to being woken by each push.
    void stopTicking();
    // Until the link's next tick. Ticking links tick on one grid of slots, so a worker whose links
    // tick wakes once per slot, not once per link.
    LinkTimings::Duration untilNextTick() const;

private:
    const LinkTimings::Duration slot;
    std::atomic<bool> tickingEverySlot{false};
    Clock::time_point lastBatchAt{};
    int closeBatches = 0; // batches in a row, each close to the one before
    int emptyTicks = 0;   // slots in a row that found nothing to send while ticking
};

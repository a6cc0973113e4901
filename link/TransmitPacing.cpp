#include "link/TransmitPacing.h"

#include <algorithm>

namespace
{
// Steady traffic: batches in a row (a change and its status request make only two), each within
// this many slots of the one before. This many empty slots in a row end it.
constexpr int steadyTrafficBatches = 3;
constexpr int steadyTrafficSlots = 3;
constexpr int quietSlotsBeforeSleep = 3;
} // namespace

TransmitPacing::TransmitPacing(LinkTimings::Duration packetTaskPeriod) : slot(packetTaskPeriod) {}

void TransmitPacing::batchSent(Clock::time_point now)
{
    closeBatches = now - lastBatchAt <= slot * steadyTrafficSlots ? closeBatches + 1 : 1;
    if (closeBatches >= steadyTrafficBatches)
        tickingEverySlot = true;
    lastBatchAt = now;
    emptyTicks = 0;
}

bool TransmitPacing::tickAgain(bool sent)
{
    if (!tickingEverySlot)
        return false;
    if (sent || ++emptyTicks < quietSlotsBeforeSleep)
        return true;
    stopTicking();
    return false;
}

void TransmitPacing::stopTicking()
{
    tickingEverySlot = false;
    emptyTicks = 0;
    closeBatches = 0;
}

LinkTimings::Duration TransmitPacing::untilNextTick() const
{
    // A tick comes no sooner than three quarters of a slot after the link's last batch, which leaves
    // room for the timer's own lateness on the tick before.
    const auto now = Clock::now();
    const auto earliest = std::max(now, lastBatchAt + slot * 3 / 4);
    const auto slots = (earliest.time_since_epoch() + slot - Clock::duration(1)) / slot;
    return Clock::time_point(slots * slot) - now;
}

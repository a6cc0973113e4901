#pragma once

#include "link/IDataQueueInterface.h"
#include "protocol/OruPacketTxItem.h"
#include "protocol/PacketBuilder.h"
#include "protocol/VornDeviceTypes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The commands waiting to leave on one control link, and the connection they are for. Any thread
// pushes; the link's strand takes them in batches. What was queued for a connection that closed, or
// while none was up, never leaves on the next one.
class TransmitQueue
{
public:
    TransmitQueue(std::unique_ptr<IDataQueueInterface<OruPacketTxItem>> items, VornDeviceTypes deviceType);

    // The queue itself: what is pushed here leaves on the connection that is up when its batch goes.
    IDataQueueInterface<OruPacketTxItem>& items() { return *queue; }
    bool empty() { return queue->empty(); }
    // Queues the item only while `connection` is the one that is up (false otherwise, or when full).
    bool pushOn(uint64_t connection, const OruPacketTxItem& item);

    // On the strand. A connection is up: it gets a number, unique among every link of the process,
    // and what waits goes (it was meant for one that is gone, or for none).
    void beginConnection();
    // On the strand. The connection ended: what waits for it goes, and nothing is taken for it any more.
    void endConnection();
    // The connection that is up, or that was until it ended (0: none yet); any thread.
    uint64_t latestConnection() const { return latest; }

    // On the strand: the next batch, the packets of the oldest commands in order, at most MaxPacketSize
    // bytes. A UnitState carries the whole state, so of sets in a row (no status request between them)
    // only the newest is kept, in the place of the first. Empty when nothing waits.
    std::vector<uint8_t> takeBatch();

private:
    const std::unique_ptr<IDataQueueInterface<OruPacketTxItem>> queue;
    const PacketBuilder packetBuilder;
    // Held while the connection changes together with emptying the queue, and while pushOn checks and
    // pushes: a connection cannot end (and its queue empty) between the two.
    std::mutex connectionMutex;
    std::atomic<uint64_t> current{0};
    std::atomic<uint64_t> latest{0};
};

/*
 * Ties queued commands to the connection they were pushed for and packs them into byte batches.
 * beginConnection and endConnection change the connection number and empty the queue under one
 * mutex, which pushOn also takes to compare numbers and push. takeBatch peeks at the front item,
 * builds its packet, and pops it only once its place is decided.
 */
#include "link/TransmitQueue.h"

#include "protocol/MessageCatalogue.h"
#include "protocol/PacketHeader.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

TransmitQueue::TransmitQueue(std::unique_ptr<IDataQueueInterface<OruPacketTxItem>> items,
                             VornDeviceTypes deviceType)
    : queue(std::move(items)), packetBuilder(deviceType)
{
}

bool TransmitQueue::pushOn(uint64_t connection, const OruPacketTxItem& item)
{
    std::lock_guard<std::mutex> lock(connectionMutex);
    return connection != 0 && connection == current && queue->push(item);
}

void TransmitQueue::beginConnection()
{
    static std::atomic<uint64_t> connectionsMade{0};
    std::lock_guard<std::mutex> lock(connectionMutex);
    // fetch_add returns the old value, so the first number is 1 and 0 stays free to mean no
    // connection.
    const uint64_t number = connectionsMade.fetch_add(1) + 1;
    latest = number;
    current = number;
    queue->clear();
}

void TransmitQueue::endConnection()
{
    std::lock_guard<std::mutex> lock(connectionMutex);
    current = 0;
    queue->clear();
}

std::vector<uint8_t> TransmitQueue::takeBatch()
{
    std::vector<uint8_t> batch;
    batch.reserve(MaxPacketSize);
    std::array<uint8_t, MaxPacketSize> packet{};
    std::size_t length = 0;
    OruPacketTxItem item;
    std::optional<std::size_t> lastSetAt; // where the set that ends the batch begins
    while (queue->front(item))
    {
        // An item that gives no usable packet is dropped, or it would block the front for good.
        if (!packetBuilder(item, packet, length) || length == 0 || length > MaxPacketSize)
        {
            queue->pop(item);
            continue;
        }
        const bool isSet = item.messageType == UnitStateMessage;
        // Holds only while the last set is the batch's tail and has the same length. With a
        // 40-byte set at offset 20 of a 60-byte batch, the next 40-byte set overwrites bytes 20 to
        // 59.
        if (isSet && lastSetAt && *lastSetAt + length == batch.size())
        {
            queue->pop(item);
            std::copy(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length),
                      batch.begin() + static_cast<std::ptrdiff_t>(*lastSetAt));
            continue;
        }
        if (!batch.empty() && batch.size() + length > MaxPacketSize)
            break; // stays queued for the next batch
        if (!queue->pop(item))
            break;
        // Taken before the insert, while size() is still the packet's offset; any other message
        // resets it.
        lastSetAt = isSet ? std::optional<std::size_t>(batch.size()) : std::nullopt;
        batch.insert(batch.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length));
    }
    return batch;
}

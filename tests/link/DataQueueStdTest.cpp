/*
 * Checks DataQueueStd for its bound, its order, its behaviour when empty and its use from several
 * threads. Records are told apart by a number that stamp writes and stampOf reads back. The
 * overloads for the two record types let expectBoundedFifo run the same steps on the transmit and
 * the receive queue.
 */
#include "link/DataQueueStd.h"
#include "link/CommunicationThread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace
{
// Stamps a record with a number so order and identity can be checked after it went through a queue.
void stamp(OruPacketTxItem& item, uint32_t number)
{
    std::memcpy(item.body.data(), &number, sizeof number);
    item.messageType = 2;
}
uint32_t stampOf(const OruPacketTxItem& item)
{
    uint32_t number = 0;
    std::memcpy(&number, item.body.data(), sizeof number);
    return number;
}
// The number goes into length, where it says nothing about the bytes in data. data[0] keeps just
// the low eight bits, 300 becoming 44, so stampOf has to read length.
void stamp(CommunicationThread::RawRxPacket& packet, uint32_t number)
{
    packet.length = number;
    packet.data[0] = static_cast<uint8_t>(number);
}
uint32_t stampOf(const CommunicationThread::RawRxPacket& packet)
{
    return static_cast<uint32_t>(packet.length);
}

// Needs an empty queue. A failed ASSERT leaves this helper, not the calling test, which goes on
// with its next line.
template <typename Record> void expectBoundedFifo(IDataQueueInterface<Record>& queue, uint64_t capacity)
{
    for (uint32_t i = 0; i < capacity; ++i)
    {
        Record record;
        stamp(record, i + 1);
        ASSERT_TRUE(queue.push(record)) << "record " << i + 1 << " of " << capacity;
    }
    // 999999 lies outside the stamps 1 to capacity, so if the refused push had replaced a record,
    // the drain below would meet a wrong number.
    Record extra;
    stamp(extra, 999999);
    EXPECT_FALSE(queue.push(extra));
    EXPECT_EQ(queue.size(), capacity);
    EXPECT_TRUE(queue.full());

    for (uint32_t i = 0; i < capacity; ++i)
    {
        Record record;
        ASSERT_TRUE(queue.pop(record));
        ASSERT_EQ(stampOf(record), i + 1);
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.full());
}
} // namespace

TEST(LinkDataQueue, HoldsExactlyItsCapacityAndKeepsOrder)
{
    DataQueueStd<OruPacketTxItem, CommunicationThread::TxQueueCapacity> tx(CommunicationThread::TxQueueName);
    // The capacity is written out instead of taken from TxQueueCapacity: if that constant changes,
    // either a push in the first loop or the check on the extra one fails.
    expectBoundedFifo(tx, 32768);
    EXPECT_EQ(tx.name(), "CommunicationThreadPacketTxQueue");

    auto rx = std::make_unique<
        DataQueueStd<CommunicationThread::RawRxPacket, CommunicationThread::RxQueueCapacity>>(
        CommunicationThread::RxQueueName);
    expectBoundedFifo(*rx, 512);
    EXPECT_EQ(rx->name(), "CommunicationThreadRawRxQueue");
}

TEST(LinkDataQueue, EmptyQueueLeavesTheCallersRecordAlone)
{
    std::unique_ptr<IDataQueueInterface<OruPacketTxItem>> queue =
        std::make_unique<DataQueueStd<OruPacketTxItem, 4>>("q");
    OruPacketTxItem untouched;
    stamp(untouched, 77);
    OruPacketTxItem record = untouched;

    EXPECT_FALSE(queue->pop(record));
    EXPECT_FALSE(queue->front(record));
    EXPECT_EQ(stampOf(record), 77u);
    EXPECT_EQ(record.messageType, untouched.messageType);
    EXPECT_TRUE(queue->empty());
    EXPECT_EQ(queue->reservedQuery(), 0);

    queue->clear(); // nothing to clear: still fine
    EXPECT_EQ(queue->size(), 0u);
}

TEST(LinkDataQueue, FrontPeeksWithoutRemovingAndClearEmpties)
{
    DataQueueStd<OruPacketTxItem, 4> queue("q");
    for (uint32_t i = 1; i <= 3; ++i)
    {
        OruPacketTxItem item;
        stamp(item, i);
        queue.push(item);
    }
    OruPacketTxItem first;
    OruPacketTxItem second;
    ASSERT_TRUE(queue.front(first));
    ASSERT_TRUE(queue.front(second));
    EXPECT_EQ(stampOf(first), 1u);
    EXPECT_EQ(stampOf(second), 1u);
    EXPECT_EQ(queue.size(), 3u);

    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_FALSE(queue.front(first));
}

// Producers on several threads, one consumer peeking then popping as the transmit task does: every
// record arrives once, each producer's records in their own order.
TEST(LinkDataQueue, ConcurrentProducersAndOneConsumerLoseNothing)
{
    // Producer p stamps p * 5000 to p * 5000 + 4999, so dividing by 5000 gives the producer back:
    // 12345 is record 2345 of producer 2.
    constexpr uint32_t producers = 4;
    constexpr uint32_t perProducer = 5000;
    DataQueueStd<OruPacketTxItem, 64> queue("q");

    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < producers; ++p)
        threads.emplace_back(
            [&queue, p]
            {
                for (uint32_t i = 0; i < perProducer; ++i)
                {
                    OruPacketTxItem item;
                    stamp(item, p * perProducer + i);
                    // There are 64 places for 20000 records: a full queue refuses the push, and
                    // the same item is offered again until the consumer has made room.
                    while (!queue.push(item))
                        std::this_thread::yield();
                }
            });

    std::vector<uint32_t> nextExpected(producers);
    for (uint32_t p = 0; p < producers; ++p)
        nextExpected[p] = p * perProducer;
    uint32_t received = 0;
    while (received < producers * perProducer)
    {
        OruPacketTxItem peeked;
        if (!queue.front(peeked))
        {
            std::this_thread::yield();
            continue;
        }
        // The popped record must be the peeked one because this thread alone removes records; with
        // a second consumer the head could change between front and pop.
        OruPacketTxItem popped;
        ASSERT_TRUE(queue.pop(popped));
        ASSERT_EQ(stampOf(popped), stampOf(peeked));
        const uint32_t producer = stampOf(popped) / perProducer;
        ASSERT_EQ(stampOf(popped), nextExpected[producer]);
        ++nextExpected[producer];
        ++received;
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(queue.empty());
}

#pragma once

#include "link/IDataQueueInterface.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

// A queue that tells its consumer when a record has been stored, so the consumer can sleep while the
// queue is empty instead of polling it. Every other operation is the inner queue's.
template <typename T> class WakingDataQueue final : public IDataQueueInterface<T>
{
public:
    // onStored runs on the pushing thread after each successful push, outside the queue's lock.
    WakingDataQueue(std::unique_ptr<IDataQueueInterface<T>> innerQueue, std::function<void()> storedCallback)
        : inner(std::move(innerQueue)), onStored(std::move(storedCallback))
    {
    }

    bool push(const T& record) override
    {
        if (!inner->push(record))
            return false;
        onStored();
        return true;
    }

    bool pop(T& record) override { return inner->pop(record); }
    void clear() override { inner->clear(); }
    uint64_t size() override { return inner->size(); }
    bool front(T& record) override { return inner->front(record); }
    bool empty() override { return inner->empty(); }
    bool full() override { return inner->full(); }
    std::string name() override { return inner->name(); }
    int reservedQuery() override { return inner->reservedQuery(); }

private:
    const std::unique_ptr<IDataQueueInterface<T>> inner;
    const std::function<void()> onStored;
};

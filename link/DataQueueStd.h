/*
 * Guards a deque with one mutex that each operation on the records holds for its whole length, so
 * producers and consumers may be on different threads. Nothing waits for space or data; callers
 * learn the outcome from the returned bool.
 */
#pragma once

#include "link/IDataQueueInterface.h"

#include <deque>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

// IDataQueueInterface with a mutex and a std::deque, holding at most N records.
template <typename T, uint64_t N> class DataQueueStd final : public IDataQueueInterface<T>
{
    // Copying such a record cannot throw, so in push() only the deque's allocation can fail.
    static_assert(std::is_trivially_copyable<T>::value, "queued records are plain values");
    static_assert(N > 0, "a queue must hold at least one record");

public:
    explicit DataQueueStd(std::string name) : queueName(std::move(name)) {}

    bool push(const T& record) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (items.size() >= N)
            return false;
        try
        {
            items.push_back(record);
        }
        catch (...)
        {
            // The deque could not grow: refuse the record like a full queue would.
            return false;
        }
        return true;
    }

    bool pop(T& record) override
    {
        // Copy and removal share one lock, so two consumers never receive the same record.
        std::lock_guard<std::mutex> lock(mutex);
        if (items.empty())
            return false;
        record = items.front();
        items.pop_front();
        return true;
    }

    void clear() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.clear();
    }

    // The answer may be outdated once the lock is released; rely on the result of push() or pop()
    // instead.
    uint64_t size() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }

    // With several consumers, a later pop() may return a different record.
    bool front(T& record) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (items.empty())
            return false;
        record = items.front();
        return true;
    }

    bool empty() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items.empty();
    }

    bool full() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size() >= N;
    }

    std::string name() override { return queueName; }

    int reservedQuery() override { return 0; }

private:
    // Never changes after construction, so name() reads it without the lock.
    const std::string queueName;
    std::mutex mutex;
    std::deque<T> items;
};

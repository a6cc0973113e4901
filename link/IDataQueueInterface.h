#pragma once

#include <cstdint>
#include <string>

// A bounded, thread-safe first-in-first-out queue of plain records. Every operation is non-blocking:
// a full queue refuses a record and an empty one reports that it has nothing, so consumers poll.
template <typename T> class IDataQueueInterface
{
public:
    virtual ~IDataQueueInterface() = default;

    // Appends a copy at the back; false (and nothing stored) when the queue is full.
    virtual bool push(const T& record) = 0;
    // Copies the oldest record into `record` and removes it; false and `record` untouched when empty.
    virtual bool pop(T& record) = 0;
    virtual void clear() = 0;
    virtual uint64_t size() = 0;
    // Copies the oldest record without removing it; false and `record` untouched when empty.
    virtual bool front(T& record) = 0;
    virtual bool empty() = 0;
    virtual bool full() = 0;
    virtual std::string name() = 0;
    virtual int reservedQuery() = 0;
};

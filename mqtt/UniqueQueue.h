#pragma once

#include <deque>
#include <set>

// A queue that holds each key once: keys that are marked again while waiting keep their place. What
// waits is bounded by the number of keys, however often they are marked.
template <typename Key> class UniqueQueue
{
public:
    void push(const Key& key)
    {
        if (waiting.insert(key).second)
            order.push_back(key);
    }
    bool empty() const { return order.empty(); }
    std::size_t size() const { return order.size(); }
    Key pop()
    {
        Key key = order.front();
        order.pop_front();
        waiting.erase(key);
        return key;
    }
    void clear()
    {
        order.clear();
        waiting.clear();
    }

private:
    std::deque<Key> order;
    std::set<Key> waiting;
};

#pragma once

#include "log/TokenBucket.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

// Passes log lines to a sink, at most `burst` at once and `perSecond` on average, so a flood of
// bad input cannot fill the disk. What it holds back is counted and reported with the next line.
class RateLimitedLog
{
public:
    using Sink = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;

    RateLimitedLog(Sink sink, double perSecond = 5.0, double burst = 20.0);

    void log(const std::string& line);
    // For tests: the clock reading to use instead of now.
    void log(const std::string& line, Clock::time_point now);

    std::size_t suppressedTotal() const;

private:
    Sink sink;
    mutable std::mutex mutex;
    TokenBucket bucket;
    std::size_t suppressedSinceLastLine = 0;
    std::size_t suppressed = 0;
};

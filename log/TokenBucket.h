#pragma once

#include <algorithm>
#include <chrono>

// A rate limit: at most `burst` at once and `perSecond` on average. Not thread-safe: its owner keeps
// it under its own lock or strand.
class TokenBucket
{
public:
    using Clock = std::chrono::steady_clock;

    TokenBucket(double averagePerSecond, double largestBurst, Clock::time_point now = Clock::now())
        : perSecond(averagePerSecond), burst(largestBurst), tokens(largestBurst), lastRefill(now)
    {
    }

    // Whether one more is allowed now; takes it if so.
    bool take(Clock::time_point now = Clock::now())
    {
        if (now > lastRefill)
        {
            const double elapsed = std::chrono::duration<double>(now - lastRefill).count();
            tokens = std::min(burst, tokens + elapsed * perSecond);
            lastRefill = now;
        }
        if (tokens < 1.0)
            return false;
        tokens -= 1.0;
        return true;
    }

private:
    double perSecond;
    double burst;
    double tokens;
    Clock::time_point lastRefill;
};

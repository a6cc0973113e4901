/*
 * Limits log output with a token bucket: a line costs one token, and tokens flow back at perSecond
 * up to burst. Lines that find no token are dropped but counted, and the next line let through
 * reports how many were lost. The mutex guards the bucket and both counters.
 */
#include "cli/osc/RateLimitedLog.h"

#include <algorithm>

RateLimitedLog::RateLimitedLog(Sink sinkToUse, double linesPerSecond, double burstLines)
    : sink(std::move(sinkToUse)), perSecond(linesPerSecond), burst(burstLines), tokens(burstLines),
      lastRefill(Clock::now())
{
}

void RateLimitedLog::log(const std::string& line)
{
    log(line, Clock::now());
}

void RateLimitedLog::log(const std::string& line, Clock::time_point now)
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (now > lastRefill)
        {
            const double elapsed = std::chrono::duration<double>(now - lastRefill).count();
            // With perSecond 2 and burst 5, 0.5 tokens become 3.5 after 1.5 seconds and stop at 5
            // after 10 seconds.
            tokens = std::min(burst, tokens + elapsed * perSecond);
            lastRefill = now;
        }
        if (tokens < 1.0)
        {
            ++suppressedSinceLastLine;
            ++suppressed;
            return;
        }
        tokens -= 1.0;
        text = line;
        if (suppressedSinceLastLine != 0)
            text += " (" + std::to_string(suppressedSinceLastLine) + " similar lines left out)";
        suppressedSinceLastLine = 0;
    }
    // Called after the lock is released, so a slow sink does not hold up other threads'
    // bookkeeping; their lines may therefore reach it in a different order.
    if (sink)
        sink(text);
}

std::size_t RateLimitedLog::suppressedTotal() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return suppressed;
}

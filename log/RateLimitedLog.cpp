/*
 * Lets a line through when the token bucket grants it and otherwise only counts it. The mutex
 * covers the bucket and both counters.
 */
#include "log/RateLimitedLog.h"

RateLimitedLog::RateLimitedLog(Sink sinkToUse, double linesPerSecond, double burstLines)
    : sink(std::move(sinkToUse)), bucket(linesPerSecond, burstLines)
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
        if (!bucket.take(now))
        {
            ++suppressedSinceLastLine;
            ++suppressed;
            return;
        }
        // After three refusals the next line ends in " (3 similar lines left out)".
        text = line;
        if (suppressedSinceLastLine != 0)
            text += " (" + std::to_string(suppressedSinceLastLine) + " similar lines left out)";
        suppressedSinceLastLine = 0;
    }
    // Called after unlocking, so a slow sink delays no other caller's bucket check; concurrent
    // calls may overlap.
    if (sink)
        sink(text);
}

std::size_t RateLimitedLog::suppressedTotal() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return suppressed;
}

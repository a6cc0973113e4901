#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

// What a control link measured of its heartbeats, for monitoring: when one was last answered and
// how long the answers took (a histogram of round trips, from the moment a heartbeat left to its
// answer).
struct LinkStats
{
    // Upper bounds of the round-trip buckets, in seconds; the last bucket takes everything above.
    static constexpr std::array<double, 8> rttBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25};

    uint64_t heartbeatsAnswered = 0;
    std::optional<std::chrono::steady_clock::time_point> lastAnswered;
    std::array<uint64_t, rttBounds.size() + 1> rttCounts{}; // per bucket, not cumulative
    double rttSumSeconds = 0;
};

// Kept by a link on its strand and read from any thread, under a short lock of its own.
class LinkStatsRecorder
{
public:
    using Clock = std::chrono::steady_clock;

    void heartbeatSent(Clock::time_point now)
    {
        std::lock_guard<std::mutex> lock(mutex);
        sentAt = now;
    }
    void heartbeatAnswered(Clock::time_point now)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++stats.heartbeatsAnswered;
        stats.lastAnswered = now;
        if (!sentAt)
            return;
        const double seconds = std::chrono::duration<double>(now - *sentAt).count();
        sentAt.reset();
        std::size_t bucket = 0;
        while (bucket < LinkStats::rttBounds.size() && seconds > LinkStats::rttBounds[bucket])
            ++bucket;
        ++stats.rttCounts[bucket];
        stats.rttSumSeconds += seconds;
    }
    LinkStats snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stats;
    }

private:
    mutable std::mutex mutex;
    std::optional<Clock::time_point> sentAt;
    LinkStats stats;
};

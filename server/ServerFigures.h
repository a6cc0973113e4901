#pragma once

#include <array>
#include <atomic>
#include <cstdint>

// What the web server counts for GET /metrics. Any thread: plain atomic counters.
struct ServerFigures
{
    static constexpr unsigned lowestStatus = 100;
    static constexpr unsigned highestStatus = 599;

    std::array<std::atomic<uint64_t>, highestStatus - lowestStatus + 1> responses{}; // by status
    std::atomic<uint64_t> slowClientsDropped{0}; // live clients that stopped reading
    std::atomic<uint64_t> failedLogins{0};       // wrong passphrases and refused bearer tokens

    void answered(unsigned status)
    {
        if (status >= lowestStatus && status <= highestStatus)
            ++responses[status - lowestStatus];
    }
};

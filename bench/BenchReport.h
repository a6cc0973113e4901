/*
 * Formats benchmark output for the terminal. Phase lines are printed and flushed as they happen,
 * while table rows are stored until print is called. Latency figures come from percentile, which
 * sorts its own copy, so the samples keep their order.
 */
#pragma once

#include "bench/Percentile.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// What the benchmarks print: each phase with the machine's load, latencies, and a table of figures
// against their targets.
namespace bench
{
using Clock = std::chrono::steady_clock;

inline double millisBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Gives the 1, 5 and 15 minute averages; if the file cannot be read the three strings stay empty
// and only the separating spaces come back.
inline std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

inline void phase(const std::string& what)
{
    std::printf("-- %s (load %s)\n", what.c_str(), loadAverage().c_str());
    std::fflush(stdout);
}

inline std::string format(const char* pattern, double value)
{
    // The pattern must consume exactly one double; a result over 63 characters is cut, not
    // overrun.
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

struct Latencies
{
    std::vector<double> millis;
    // Counted apart from millis, so losses do not shift the percentiles.
    int lost = 0;

    std::string summary() const
    {
        char text[160];
        // With 10 samples p99 picks index 9 (0.99 * 9 + 0.5 = 9.41, cut to 9), the same value as
        // the maximum; no samples give 0 throughout.
        std::snprintf(text, sizeof text, "%zu samples: median %.2f ms, p99 %.2f ms, max %.2f ms%s",
                      millis.size(), percentile(millis, 0.5), percentile(millis, 0.99),
                      percentile(millis, 1.0),
                      lost > 0 ? (", " + std::to_string(lost) + " lost").c_str() : "");
        return text;
    }
};

class Table
{
public:
    void row(const std::string& figure, const std::string& measured, const std::string& target,
             std::optional<bool> met)
    {
        // A figure without a verdict shows "-", so it is not mistaken for a missed target.
        rows.push_back({figure, measured, target, met ? (*met ? "met" : "NOT MET") : "-"});
    }
    void print() const
    {
        std::printf("\n%-44s %-30s %-12s %s\n", "figure", "measured", "target", "");
        for (const auto& row : rows)
            std::printf("%-44s %-30s %-12s %s\n", row[0].c_str(), row[1].c_str(), row[2].c_str(),
                        row[3].c_str());
    }

private:
    std::vector<std::array<std::string, 4>> rows;
};
} // namespace bench

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Prometheus' text exposition format (version 0.0.4), written family by family: a HELP and a TYPE
// line, then the samples. Label values are escaped. Pure.
class MetricsText
{
public:
    using Labels = std::vector<std::pair<std::string, std::string>>;
    static constexpr const char* contentType = "text/plain; version=0.0.4; charset=utf-8";

    // type: "counter", "gauge" or "histogram".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, const Labels& labels, double value);
    // The buckets (per bucket, not cumulative: the last is above every bound), their sum and count.
    void histogram(std::string_view name, const Labels& labels, const std::vector<double>& bounds,
                   const std::vector<uint64_t>& counts, double sum);

    const std::string& text() const { return out; }

    static std::string escape(std::string_view value);
    static std::string number(double value);

private:
    std::string out;
};

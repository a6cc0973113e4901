/*
 * Turns the outcome of a checked history into text for people. One function builds a short failure
 * message from the findings, the other dumps the whole trace to a file with one JSON object per
 * line. Both only read what they are given, so they can run in either order once the check is
 * done.
 */
#include "tests/unit/checker/Report.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

namespace checker
{
std::string describeViolations(const Trace& trace, const Findings& findings)
{
    if (findings.violations.empty())
        return {};
    std::string text = "seed " + std::to_string(trace.seed) + " (" + trace.row +
                       "): " + std::to_string(findings.violations.size()) + " violations\n";
    // The heading carries the full count while the details stop here: with 12 violations, ten are
    // spelled out and a line of dots follows.
    constexpr std::size_t Shown = 10;
    for (std::size_t index = 0; index < findings.violations.size() && index < Shown; ++index)
        text += "  [" + findings.violations[index].rule + "] " + findings.violations[index].detail + "\n";
    if (findings.violations.size() > Shown)
        text += "  ...\n";
    text += "replay: ORU_CHECK_SEED=" + std::to_string(trace.seed) +
            " UnitTests --gtest_filter='ModelChecker.*', or oru_model_bench --replay " +
            std::to_string(trace.seed) + "\n";
    return text;
}

void writeTrace(const Trace& trace, const std::string& path)
{
    // Sorts by time as it fills. Lines with equal times keep their order of insertion, so a unit's
    // event comes before a request issued at the same moment.
    std::multimap<double, std::string> lines;
    for (const auto& event : trace.unitLog)
    {
        auto json = nlohmann::json::parse(event.toJson());
        json.erase("bytes");
        if (trace.otherControllerConnections.count(event.connection) != 0)
            json["by"] = "other controller";
        lines.emplace(event.timeMs, json.dump());
    }
    for (const auto& request : trace.requests)
    {
        nlohmann::json json{{"timeMs", request.issuedMs},
                            {"request", request.id},
                            {"writer", request.writer},
                            {"unit", request.unit}};
        for (const auto& [field, value] : request.values)
            json["set"][fieldName(field)] = value;
        // An unanswered request gets no such key, so its absence in the dump is itself
        // information.
        if (request.resolvedMs)
            json["answeredMs"] = *request.resolvedMs;
        if (request.outcome)
            json["outcome"] = outcomeName(*request.outcome);
        lines.emplace(request.issuedMs, json.dump());
    }
    std::ofstream out(path);
    out << "{\"seed\": " << trace.seed << ", \"row\": \"" << trace.row << "\"}\n";
    for (const auto& [time, line] : lines)
        out << line << "\n";
}
} // namespace checker

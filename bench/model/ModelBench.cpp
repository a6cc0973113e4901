// The model checker's long run. Plays histories made from consecutive seeds (every row of the
// checker's table in turn: several front ends writing through the model, a second controller and
// changes at the unit, link drops, restarts, late and doubled answers, readers that stop) for the
// given time, checks each at the unit, and then plays the lab's case: four web clients stream the
// attenuation through the API while a second controller toggles channel 5 twenty times, 300 ms apart.
//
//   oru_model_bench [--minutes 10] [--history-ms 2000] [--seed 1] [--lab-runs 5] [--json]
//   oru_model_bench --replay SEED [--history-ms 2000] [--dump FILE]
//
// Prints the histories run, the violations (each with the seed that replays it), the overwrite window
// (from the report a set was made from to the set's arrival at the unit) at p50 and p99, and the share
// of outside changes that survived. Exits with 1 on a violation, or when fewer than 9 in 10 of the
// lab's toggles survive.
#include "bench/Percentile.h"
#include "tests/unit/checker/HistoryRun.h"
#include "tests/unit/checker/Report.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <map>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr double TargetSurvivalShare = 0.9;

struct Tally
{
    std::size_t histories = 0;
    std::size_t violations = 0;
    std::size_t sets = 0;
    std::size_t outside = 0;
    std::size_t survived = 0;
    std::vector<double> windows;

    void add(const checker::Findings& findings)
    {
        ++histories;
        violations += findings.violations.size();
        sets += findings.modelSets;
        outside += findings.outsideChanges;
        survived += findings.outsideSurvived;
        windows.insert(windows.end(), findings.windowsMs.begin(), findings.windowsMs.end());
    }
    double share() const
    {
        return outside == 0 ? 1.0 : static_cast<double>(survived) / static_cast<double>(outside);
    }
    nlohmann::json json() const
    {
        return {{"histories", histories},
                {"violations", violations},
                {"sets", sets},
                {"windowP50Ms", percentile(windows, 0.5)},
                {"windowP99Ms", percentile(windows, 0.99)},
                {"outsideChanges", outside},
                {"outsideSurvived", survived}};
    }
};

void printTally(const char* name, const Tally& tally)
{
    std::printf("  %-52s %5zu histories, %2zu violations, %6zu sets, window p50 %6.2f ms p99 %6.2f ms, "
                "outside changes kept %zu/%zu\n",
                name, tally.histories, tally.violations, tally.sets, percentile(tally.windows, 0.5),
                percentile(tally.windows, 0.99), tally.survived, tally.outside);
}
} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"The model checker's long run: seeded histories checked at the unit, then the lab's case"};
    double minutes = 10;
    double historyMs = 2000;
    uint64_t firstSeed = 1;
    int labRuns = 5;
    bool json = false;
    std::optional<uint64_t> replay;
    std::string dump;
    app.add_option("--minutes", minutes, "how long to play histories")->check(CLI::Range(0.0, 1440.0));
    app.add_option("--history-ms", historyMs, "how long each history writes")
        ->check(CLI::Range(200.0, 60000.0));
    app.add_option("--seed", firstSeed, "the first seed (then one more each history)");
    app.add_option("--lab-runs", labRuns, "how often to play the lab's case")->check(CLI::Range(0, 100));
    app.add_flag("--json", json, "print the figures as JSON");
    app.add_option("--replay", replay, "play this one seed again and print what it found");
    app.add_option("--dump", dump, "with --replay: write the history as JSON lines to this file");
    CLI11_PARSE(app, argc, argv);

    checker::RunOptions options;
    options.prefix = 88;
    if (replay)
    {
        const auto trace = checker::runHistory(checker::planHistory(*replay, historyMs), options);
        const auto findings = checker::check(trace);
        if (!dump.empty())
            checker::writeTrace(trace, dump);
        std::printf("seed %llu (%s): %zu sets, %zu violations\n%s", static_cast<unsigned long long>(*replay),
                    trace.row.c_str(), findings.modelSets, findings.violations.size(),
                    checker::describeViolations(trace, findings).c_str());
        return findings.violations.empty() ? 0 : 1;
    }

    Tally all;
    std::map<std::string, Tally> byRow;
    std::vector<std::string> failures;
    const auto ends = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(minutes * 60));
    for (uint64_t seed = firstSeed; Clock::now() < ends; ++seed)
    {
        options.block = static_cast<int>(seed % 200) + 1;
        const auto trace = checker::runHistory(checker::planHistory(seed, historyMs), options);
        const auto findings = checker::check(trace);
        all.add(findings);
        byRow[trace.row].add(findings);
        if (!findings.violations.empty())
        {
            failures.push_back(checker::describeViolations(trace, findings));
            std::fputs(failures.back().c_str(), stderr);
        }
    }

    Tally lab;
    for (int run = 0; run < labRuns; ++run)
    {
        options.block = 201 + run;
        const auto trace =
            checker::runHistory(checker::planLab(firstSeed + static_cast<uint64_t>(run)), options);
        const auto findings = checker::check(trace);
        lab.add(findings);
        if (!findings.violations.empty())
        {
            failures.push_back(checker::describeViolations(trace, findings));
            std::fputs(failures.back().c_str(), stderr);
        }
    }

    const bool labMet = labRuns == 0 || lab.share() >= TargetSurvivalShare;
    if (json)
    {
        nlohmann::json out{{"all", all.json()}, {"lab", lab.json()}, {"labTargetMet", labMet}};
        for (const auto& [row, tally] : byRow)
            out["rows"][row] = tally.json();
        std::printf("%s\n", out.dump(2).c_str());
    }
    else
    {
        std::printf("model checker: %.1f min of %.0f ms histories from seed %llu\n", minutes, historyMs,
                    static_cast<unsigned long long>(firstSeed));
        for (const auto& [row, tally] : byRow)
            printTally(row.c_str(), tally);
        printTally("all rows", all);
        printTally("lab: 4 web clients stream, toggles of channel 5", lab);
        std::printf("lab toggles that survived: %zu of %zu (%.0f%%; target at least 90%%): %s\n",
                    lab.survived, lab.outside, 100.0 * lab.share(), labMet ? "met" : "MISSED");
    }
    return failures.empty() && labMet ? 0 : 1;
}

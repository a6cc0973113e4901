// The model of the units under histories made from seeds: several front ends writing through it (the
// CLI path, the web API, OSC), a second controller and changes at the unit, link drops, restarts, late
// and doubled answers and readers that stop, one row of the checker's table each. The rule and the
// answers are checked at the unit, from the simulator's own log.
#include "tests/unit/checker/HistoryRun.h"
#include "tests/unit/checker/Report.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
// Short histories: the long run is a benchmark (bench/model).
constexpr double HistoryMs = 700;
constexpr uint64_t FirstRound = 2026;

class ModelChecker : public ::testing::TestWithParam<std::size_t>
{
};

TEST_P(ModelChecker, HoldsTheRuleAndTellsTheTruth)
{
    const auto rowCount = static_cast<uint64_t>(checker::rows().size());
    // A seed names its row; ORU_CHECK_SEED replays a failing one (in the case of its row).
    uint64_t seed = FirstRound * rowCount + GetParam();
    if (const char* replay = std::getenv("ORU_CHECK_SEED"))
    {
        seed = std::strtoull(replay, nullptr, 10);
        if (seed % rowCount != GetParam())
            GTEST_SKIP() << "seed " << seed << " belongs to another row";
    }
    const auto plan = checker::planHistory(seed, HistoryMs);
    checker::RunOptions options;
    options.prefix = 87;
    options.block = static_cast<int>(GetParam()) + 1;
    const auto trace = checker::runHistory(plan, options);
    const auto findings = checker::check(trace);
    EXPECT_TRUE(findings.violations.empty()) << checker::describeViolations(trace, findings);
    if (const char* dump = std::getenv("ORU_CHECK_DUMP"); dump && !findings.violations.empty())
        checker::writeTrace(trace, dump);
    EXPECT_GT(findings.modelSets, 0u) << "the history made the model send nothing";
}

std::string rowName(const ::testing::TestParamInfo<std::size_t>& info)
{
    std::string name;
    for (char c : std::string(checker::rows().at(info.param).name))
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryRow, ModelChecker, ::testing::Range<std::size_t>(0, checker::rows().size()),
                         rowName);
} // namespace

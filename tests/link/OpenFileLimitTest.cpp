// Raising the process's own limit on open descriptors, and saying when even the hard limit is short.
#include "link/OpenFileLimit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace
{
// Puts the process's limits back as they were, whatever the test did to the soft one.
class SavedFileLimit
{
public:
    SavedFileLimit() { getrlimit(RLIMIT_NOFILE, &saved); }
    ~SavedFileLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
    rlimit saved{};
};
} // namespace

TEST(OpenFileLimit, RaisesTheSoftLimitToTheHardOneAndReportsAShortfall)
{
    SavedFileLimit restore;
    if (restore.saved.rlim_max == RLIM_INFINITY || restore.saved.rlim_max < 512)
        GTEST_SKIP() << "needs a finite hard limit of at least 512";
    const auto hard = static_cast<std::size_t>(restore.saved.rlim_max);

    rlimit lowered = restore.saved;
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    const OpenFileLimit enough = raiseOpenFileLimit(hard);
    EXPECT_EQ(enough.soft, hard);
    EXPECT_EQ(enough.hard, hard);
    EXPECT_TRUE(enough.enough());
    EXPECT_EQ(enough.shortfallText("links"), "");
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, restore.saved.rlim_max) << "the process's own limit, not only the report";

    const OpenFileLimit shortOf = raiseOpenFileLimit(hard + 1);
    EXPECT_FALSE(shortOf.enough());
    EXPECT_EQ(shortOf.shortfallText("1000 control links"),
              "the open-file limit is " + std::to_string(hard) + ", below the " + std::to_string(hard + 1) +
                  " descriptors that 1000 control links need; raise the hard limit (ulimit -Hn as root, or "
                  "LimitNOFILE= of a service)");

    EXPECT_GT(descriptorsForLinks(MaxControlLinks), MaxControlLinks) << "room beside the link sockets";
}

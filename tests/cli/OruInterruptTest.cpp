// Ctrl-C ends oru watch at any moment, its first scan of a large block included.
#include "OruProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

using namespace std::chrono_literals;

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto stopLimit = 3000ms; // sanitizers slow every teardown down
#else
constexpr auto stopLimit = 500ms;
#endif
} // namespace

TEST(OruInterrupt, SigintOrSigtermDuringWatchsFirstScanOfALargeBlockEndsAtOnceWithExitZero)
{
    for (const int signalNumber : {SIGINT, SIGTERM})
    {
        SCOPED_TRACE(signalNumber);
        // 65534 addresses with no unit on them: the scan runs for seconds.
        OruProcess oru({"watch", "--target", "127.85.0.0/16"});
        std::this_thread::sleep_for(500ms);
        const auto signalled = std::chrono::steady_clock::now();
        oru.signal(signalNumber);
        const int exitCode = oru.finish(10s);
        const auto took = std::chrono::steady_clock::now() - signalled;
        EXPECT_EQ(exitCode, 0) << oru.err();
        EXPECT_LT(took, stopLimit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                   << " ms";
        EXPECT_EQ(oru.out(), "");
    }
}

// Probes this machine refuses to send (no descriptors left, no buffers, no memory) are not silent
// addresses: the scan counts them and oru ends with exit code 5 naming the error. Unexpected
// errors of a command end with exit code 70.
#include "CliTestSupport.h"
#include "OruProcess.h"

#include "cli/CliError.h"
#include "cli/OruCli.h"
#include "discovery/AsyncScanner.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <new>
#include <sstream>

using namespace clitest;

namespace
{
// While active, this test process can open no descriptor: its soft limit is its lowest free
// descriptor. Restored at the latest when it goes out of scope.
class DescriptorsUsedUp
{
public:
    DescriptorsUsedUp() { getrlimit(RLIMIT_NOFILE, &saved); }
    ~DescriptorsUsedUp() { restore(); }

    void useUp()
    {
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        active = true;
    }

    void restore()
    {
        if (active)
            setrlimit(RLIMIT_NOFILE, &saved);
        active = false;
    }

private:
    rlimit saved{};
    bool active = false;
};
} // namespace

TEST(ScanSystemRefusals, OnlyFailuresOfThisMachineCountAsRefusals)
{
    namespace error = boost::asio::error;
    const boost::system::error_code ofThisMachine[] = {error::no_descriptors,
                                                       {ENFILE, boost::system::system_category()},
                                                       error::access_denied,
                                                       error::no_permission,
                                                       error::no_buffer_space,
                                                       error::no_memory,
                                                       {EADDRNOTAVAIL, boost::system::system_category()}};
    for (const auto& code : ofThisMachine)
        EXPECT_TRUE(isLocalSystemRefusal(code)) << code.message();

    // What the remote address or the network answered, and errors of other categories whose
    // numbers happen to equal those above (host_not_found is 1, as EPERM).
    const boost::system::error_code ofTheNetwork[] = {error::connection_refused,
                                                      error::timed_out,
                                                      error::host_unreachable,
                                                      error::network_unreachable,
                                                      error::connection_reset,
                                                      error::operation_aborted,
                                                      error::eof,
                                                      error::host_not_found,
                                                      {}};
    for (const auto& code : ofTheNetwork)
        EXPECT_FALSE(isLocalSystemRefusal(code)) << code.message();
}

TEST(ScanSystemRefusals, RefusedProbesAreCountedAndAddressesProbedLaterAreNotLeftOut)
{
    // Nothing listens on these addresses: loopback refuses each connection at once, which is a
    // silent address, not a refusal of this machine.
    std::vector<boost::asio::ip::address_v4> silent;
    for (int host = 1; host <= 5; ++host)
        silent.push_back(boost::asio::ip::make_address_v4(address(30, host)));

    struct Case
    {
        const char* what;
        std::size_t passes;
        bool usedUpInFirstPass;
        bool usedUpInSecondPass;
        std::size_t refusals;
        std::size_t notProbed;
    };
    const Case cases[] = {
        {"descriptors to spare", 1, false, false, 0, 0},
        {"no descriptor left", 1, true, false, 5, 5},
        {"no descriptor left in either pass", 2, true, true, 10, 5},
        {"descriptors again in the second pass", 2, true, false, 5, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        AsyncScanner::Options options;
        options.passes = c.passes;
        options.passPause = std::chrono::milliseconds(20);
        boost::asio::io_context io;
        auto scanner = AsyncScanner::create(io, silent, options); // its event loop descriptors exist now
        DescriptorsUsedUp descriptors;
        if (c.usedUpInFirstPass)
            descriptors.useUp();
        ScanSummary summary;
        scanner->start(
            nullptr, [&](const ScanSummary& result) { summary = result; },
            [&](const ScanProgress& progress)
            {
                if (progress.pass == 0 && progress.finished == progress.total && !c.usedUpInSecondPass)
                    descriptors.restore();
            });
        io.run();
        descriptors.restore();

        EXPECT_EQ(summary.probes, 5 * c.passes);
        EXPECT_EQ(summary.answered, 0u);
        EXPECT_EQ(summary.systemRefusals, c.refusals);
        EXPECT_EQ(summary.addressesNotProbed, c.notProbed);
        if (c.refusals > 0)
            EXPECT_EQ(summary.firstSystemRefusal, boost::asio::error::no_descriptors)
                << summary.firstSystemRefusal.message();
        else
            EXPECT_FALSE(summary.firstSystemRefusal);
    }
}

TEST(ScanSystemRefusals, OruEndsWithExitCodeFiveNamingTheErrorWhenDescriptorsRunOut)
{
#ifdef ORU_TESTS_UNDER_UBSAN
    GTEST_SKIP() << "UBSan checks the type of an object through a pipe of its own: in a program without "
                    "a spare descriptor it reports a false error and ends it";
#endif
    const int block = 31;
    UnitSimulator sim;
    const std::string mac = sim.addUnit(unit(address(block, 9), DeviceTypeOru16, "Present")).macText();
    sim.start();
    const std::string blockTarget = "127.77.31.0/24";

    // The unit is there: it is found whenever descriptors are to spare.
    const auto control = runOru({"status", mac, "-t", blockTarget});
    ASSERT_EQ(control.exitCode, ExitSuccess) << control.err;

    // Six descriptors: standard input, output and error and the event loop's three (epoll, its
    // wake-up and its timer), so every probe finds none left.
    struct Case
    {
        unsigned descriptorLimit;
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {6, {"scan", blockTarget}, "oru: the system refused 254 of 254 probes: Too many open files\n"},
        {6,
         {"status", mac, "-t", blockTarget},
         "oru: no unit with MAC " + mac +
             " found; the system refused 254 of 254 probes: Too many open files\n"},
        {6,
         {"status", address(block, 9)},
         "oru: no unit answered at " + address(block, 9) +
             "; the system refused 1 of 1 probes: Too many open files\n"},
        // Four: the scan cannot even set up its event loop.
        {4, {"scan", blockTarget}, "Too many open files\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments.front() + " with " + std::to_string(c.descriptorLimit) + " descriptors");
        OruLaunch launch;
        launch.descriptorLimit = c.descriptorLimit;
        const auto result = runOru(c.arguments, std::chrono::seconds(30), launch);
        EXPECT_EQ(result.exitCode, ExitFailure) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
        EXPECT_EQ(result.err.rfind("oru: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("internal error"), std::string::npos) << result.err;
    }
}

TEST(OruExitCodes, ErrorsEscapingACommandAreSystemRefusalsOrInternalErrors)
{
    struct Case
    {
        const char* what;
        std::function<void()> raise;
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {"boost system error",
         [] { throw boost::system::system_error(boost::asio::error::no_descriptors, "epoll"); }, ExitFailure,
         "oru: epoll: Too many open files\n"},
        {"standard system error", [] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
         ExitFailure, "oru: thread: Resource temporarily unavailable\n"},
        {"out of memory", [] { throw std::bad_alloc(); }, ExitFailure, "oru: out of memory\n"},
        {"any other exception", [] { throw std::out_of_range("map::at"); }, ExitSoftware,
         "oru: internal error: map::at\n"},
        {"not even an exception", [] { throw 42; }, ExitSoftware,
         "oru: internal error: an unknown exception\n"},
        {"an error of the command", [] { throw CliError(ExitNotFound, "no unit found"); }, ExitNotFound,
         "oru: no unit found\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::ostringstream out;
        std::ostringstream err;
        // A scan without targets asks for the machine's own addresses: there the error arises.
        CliContext context{out, err,
                           [&c]() -> std::vector<InterfaceAddress>
                           {
                               c.raise();
                               return {};
                           }};
        char program[] = "oru";
        char command[] = "scan";
        char* argv[] = {program, command, nullptr};
        EXPECT_EQ(runOru(2, argv, context), c.exitCode);
        EXPECT_EQ(err.str(), c.message);
        EXPECT_TRUE(out.str().empty());
    }
}

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// How the program is started beyond its arguments.
struct OruLaunch
{
    // Soft and hard limit of open descriptors of the program (RLIMIT_NOFILE). The program then gets
    // only standard input, output and error: nothing else of the test process leaks into it.
    std::optional<unsigned> descriptorLimit;
};

// The oru program run as a child process, as scripts run it: standard output and standard error
// on pipes, read as they come, with deadlines everywhere so that a hanging program fails the test.
class OruProcess
{
public:
    explicit OruProcess(const std::vector<std::string>& arguments, const OruLaunch& launch = {});
    ~OruProcess(); // kills the program if it still runs

    OruProcess(const OruProcess&) = delete;
    OruProcess& operator=(const OruProcess&) = delete;

    // The next line of standard output, or nothing when the deadline passes or the output ends.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads everything until the program ends; returns its exit code (-1: still running at the deadline).
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void signal(int number);

    const std::string& out() const { return stdoutText; } // everything read so far
    const std::string& err() const { return stderrText; }

private:
    // Moves whatever the pipes hold into the texts; false when both pipes are closed.
    bool pump(std::chrono::milliseconds wait);

    pid_t pid = -1;
    int stdoutPipe = -1;
    int stderrPipe = -1;
    std::string stdoutText;
    std::string stderrText;
    std::size_t linesTaken = 0; // offset in stdoutText of the first line readLine has not returned
    int exitCode = -1;
};

struct OruResult
{
    int exitCode = -1;
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{};
};

// A test failure that shows what oru printed, unless it ended with this code.
inline void expectExit(const OruResult& result, int code)
{
    EXPECT_EQ(result.exitCode, code) << "stdout:\n" << result.out << "stderr:\n" << result.err;
}

// Runs oru with these arguments to its end.
OruResult runOru(const std::vector<std::string>& arguments,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30), const OruLaunch& launch = {});

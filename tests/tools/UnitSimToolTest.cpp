// The oru-unit-sim executable, run as a child process the way scripts use it.
#include "LoopbackClient.h"

#include "protocol/DiscoveryRequests.h"
#include "protocol/HeartbeatRequest.h"
#include "protocol/UnitRecord.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

// Starts the tool as a child process and works with it through JSON lines on its standard output,
// TCP connections to its units, and signals. ToolProcess owns the child and the read end of the
// pipe, and kills a child that has not been collected when it goes out of scope. Tests that use
// the units wait for the "ready" line before connecting. Waiting for a line throws away the lines
// before it, so waits have to follow the order in which the tool prints.
extern char** environ;

namespace
{
// The tool with its standard output on a pipe, read line by line with a deadline.
class ToolProcess
{
public:
    explicit ToolProcess(const std::vector<std::string>& arguments)
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These actions run in the child, where the pipe's write end becomes standard output.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> all = {ORU_UNIT_SIM_PATH};
        all.insert(all.end(), arguments.begin(), arguments.end());
        // Holds pointers into the strings of all, so that vector must be complete first: adding to
        // it later could move them. The null at the end is how the child finds the end of its
        // arguments.
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int failed = posix_spawn(&pid, ORU_UNIT_SIM_PATH, &actions, nullptr, argv.data(), environ);
        // The parent gives up its write end next. While that stayed open, read would not report
        // the end of the output after the child has gone.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        output = fds[0];
        if (failed)
            throw std::runtime_error("spawn");
    }

    ~ToolProcess()
    {
        // A child already collected has pid -1. Passed to kill, -1 would mean every process this
        // user may signal.
        if (pid > 0)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ::close(output);
    }

    // The next line, or nothing when the deadline passes or the output ends.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        // Fixed once, so output that trickles in without a newline cannot extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            // One read may bring several lines. From "a\nb\nc" this call returns a, the next
            // returns b without touching the pipe, and c waits for its newline.
            if (const auto end = buffered.find('\n'); end != std::string::npos)
            {
                std::string line = buffered.substr(0, end);
                buffered.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{output, POLLIN, 0};
            // A negative time-out would make poll wait forever, so time that has run out is caught
            // first.
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(output, chunk, sizeof chunk);
            // Zero is the end of the output. A last line without a newline stays in the buffer and
            // is not returned.
            if (n <= 0)
                return std::nullopt;
            buffered.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The first line that parses as JSON and matches.
    std::optional<nlohmann::json> waitForJson(const std::function<bool(const nlohmann::json&)>& matches)
    {
        // Each line gets its own five seconds, so the total wait can be longer while the tool
        // keeps printing.
        while (auto line = readLine())
        {
            // With exceptions turned off, text that is not JSON gives a discarded value and is
            // skipped.
            const auto json = nlohmann::json::parse(*line, nullptr, false);
            if (!json.is_discarded() && matches(json))
                return json;
        }
        return std::nullopt;
    }

    // The exit status, or -1 when the tool has not ended within the time-out.
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
            {
                // The child has been reaped and its number may be used again, so the destructor
                // must not signal it.
                pid = -1;
                // Follows the shell's convention: a child killed by signal 9 gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10 * 1000);
        }
        return -1;
    }

    // Only for a child that waitForExit has not yet collected, because pid is -1 after that.
    void signal(int number) { kill(pid, number); }

private:
    pid_t pid = -1;
    int output = -1;
    std::string buffered;
};
} // namespace

TEST(UnitSimTool, ServesTheUnitsItWasGivenAndStopsCleanlyOnSigterm)
{
    const MacBytes mac = {0x00, 0x1b, 0x2c, 0x0a, 0xff, 0x03};
    ToolProcess tool({"--unit", "127.0.124.1", "--type", "2", "--name", "Stage left", "--mac",
                      "00:1b:2c:0a:ff:03", "--update-required", "--unit", "127.0.124.2"});
    const auto ready =
        tool.waitForJson([](const nlohmann::json& j) { return j.value("kind", "") == "ready"; });
    ASSERT_TRUE(ready);
    ASSERT_EQ((*ready)["units"].size(), 2u);
    // The type option belongs to the first unit alone; the second falls back to the default kind
    // and its port.
    EXPECT_EQ((*ready)["units"][0]["controlPort"], 53005);
    EXPECT_EQ((*ready)["units"][1]["controlPort"], 53006);

    LoopbackClient discovery;
    ASSERT_FALSE(discovery.connect("127.0.124.1", DiscoveryPort));
    discovery.write(makeDiscoverRequest());
    const auto reply = discovery.read(UnitRecordSize);
    const auto expected = UnitRecord::make(DeviceTypeOru16, "Stage left", mac, {127, 0, 124, 1}, true);
    EXPECT_EQ(reply, std::vector<uint8_t>(expected.bytes.begin(), expected.bytes.end()));

    // value tolerates a line without the key, but operator[] on a const object needs it to be
    // there, so kind is tested first.
    const auto request =
        tool.waitForJson([](const nlohmann::json& j)
                         { return j.value("kind", "") == "message" && j["service"] == "discovery"; });
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["unit"], "00:1b:2c:0a:ff:03");
    EXPECT_EQ((*request)["messageType"], 0);
    EXPECT_EQ((*request)["deviceType"], 0xFFFF);
    EXPECT_EQ((*request)["bytes"], "00000000edacef0d0000ffff");

    LoopbackClient control;
    ASSERT_FALSE(control.connect("127.0.124.1", ControlPortOru16));
    const auto heartbeat = makeHeartbeatRequest(DeviceTypeOru16, mac);
    control.write(heartbeat);
    EXPECT_EQ(control.read(heartbeat.size()), std::vector<uint8_t>(heartbeat.begin(), heartbeat.end()));
    const auto beat =
        tool.waitForJson([](const nlohmann::json& j)
                         { return j.value("kind", "") == "message" && j["service"] == "control"; });
    ASSERT_TRUE(beat);
    EXPECT_EQ((*beat)["mac"], "00:1b:2c:0a:ff:03");

    // Sent while the control connection is open, so that its orderly end can be seen.
    tool.signal(SIGTERM);
    EXPECT_EQ(control.waitForEnd(), boost::asio::error::eof); // connections are closed, not dropped
    const auto stopped =
        tool.waitForJson([](const nlohmann::json& j) { return j.value("kind", "") == "stopped"; });
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["signal"], SIGTERM);
    // Zero shows that the tool handled the signal: dying from SIGTERM (15) would give 143.
    EXPECT_EQ(tool.waitForExit(), 0);
}

TEST(UnitSimTool, ExitStatusTellsWhyItDidNotStart)
{
    const struct
    {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {{"--help"}, 0},
        {{"--unit", "127.0.124.10", "--unit", "127.0.124.10"}, 1}, // the second unit finds the address taken
        {{"--unit", "127.0.124.11", "--attenuation", "-1"}, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments.back());
        ToolProcess tool(c.arguments);
        // The tool's exit closes the pipe, so this wait ends then and does not have to run its
        // full time.
        EXPECT_FALSE(
            tool.waitForJson([](const nlohmann::json& j) { return j.value("kind", "") == "ready"; }));
        EXPECT_EQ(tool.waitForExit(), c.status);
    }
}

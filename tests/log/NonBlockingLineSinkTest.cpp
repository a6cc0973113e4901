#include "log/NonBlockingLineSink.h"

#include "log/FileLog.h"
#include "tests/log/LogTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace std::chrono_literals;

// A real pipe; the test reads one end, the sink writes a duplicate of the other.
struct Pipe
{
    int readEnd = -1;
    int writeEnd = -1;

    Pipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0)
        {
            readEnd = ends[0];
            writeEnd = ends[1];
        }
    }
    ~Pipe()
    {
        closeEnd(readEnd);
        closeEnd(writeEnd);
    }
    static void closeEnd(int& end)
    {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
};

// Fills the pipe until a write would block and leaves the write end blocking again: a writer on it stalls
// until someone reads. Returns the bytes written.
size_t fillPipe(int writeEnd)
{
    const int flags = ::fcntl(writeEnd, F_GETFL);
    ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, 'f');
    size_t total = 0;
    for (;;)
    {
        const auto written = ::write(writeEnd, filler.data(), filler.size());
        if (written <= 0)
            break;
        total += static_cast<size_t>(written);
    }
    ::fcntl(writeEnd, F_SETFL, flags);
    return total;
}

int bytesWaitingIn(int readEnd)
{
    int waiting = -1;
    ::ioctl(readEnd, FIONREAD, &waiting);
    return waiting;
}

std::string readToEnd(int readEnd)
{
    std::string text;
    char buffer[4096];
    for (;;)
    {
        const auto got = ::read(readEnd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return text;
        text.append(buffer, static_cast<size_t>(got));
    }
}

std::vector<std::string> splitLines(const std::string& text, const std::string& lineEnd = "\n")
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (auto end = text.find(lineEnd); end != std::string::npos; end = text.find(lineEnd, start))
    {
        lines.push_back(text.substr(start, end - start));
        start = end + lineEnd.size();
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// The messages of a FileLog's file: what follows each "[dd-mm-YYYY HH:MM:SS.mmm] " timestamp.
std::vector<std::string> loggedMessages(const std::filesystem::path& file)
{
    constexpr size_t timestampLength = 26;
    std::vector<std::string> messages;
    for (const auto& line : splitLines(logtest::contentsOf(file), "\r\n"))
        if (line.size() >= timestampLength && line[0] == '[' && line[24] == ']' && line[25] == ' ')
            messages.push_back(line.substr(timestampLength));
    return messages;
}

// Waits for the work of a future that a stalled pipe might hold up. When it is not done in time, the pipe is
// drained until it is, so that a failing test ends instead of hanging. True when it was done in time.
template <typename Result>
bool doneWhileStalled(std::future<Result>& work, int readEnd, std::chrono::seconds limit)
{
    if (work.wait_for(limit) == std::future_status::ready)
        return true;
    ::fcntl(readEnd, F_SETFL, ::fcntl(readEnd, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    while (work.wait_for(10ms) != std::future_status::ready)
        while (::read(readEnd, buffer, sizeof buffer) > 0)
        {
        }
    return false;
}

class NonBlockingLineSinkTest : public ::testing::Test
{
protected:
    logtest::TemporaryFolder folder;
};
} // namespace

// The whole story on one pipe: the writer stalls on a full pipe that nobody reads, every push returns at
// once (queued or dropped), and once the pipe is drained every queued line arrives in order, with one
// "N log lines dropped" line in the place of each run of dropped pushes, on the pipe and in the log.
TEST_F(NonBlockingLineSinkTest, PushNeverWaitsForAStalledPipeAndDropsAreReportedInPlace)
{
    Pipe pipe;
    ASSERT_GE(pipe.readEnd, 0);
    const auto filler = fillPipe(pipe.writeEnd);
    ASSERT_GT(filler, 0u);

    constexpr size_t capacity = 64;
    constexpr int pushes = 3000;
    std::vector<char> accepted(pushes);
    FileLog logger(folder.path(), "sink.log", "sink test");
    auto sink = std::make_unique<NonBlockingLineSink>(pipe.writeEnd, capacity, &logger, 30s);
    Pipe::closeEnd(pipe.writeEnd); // the sink's duplicate is the only write end left: its close is our EOF

    auto pushing = std::async(std::launch::async,
                              [&]
                              {
                                  for (int i = 0; i < pushes; ++i)
                                      accepted[static_cast<size_t>(i)] =
                                          sink->push("line " + std::to_string(i));
                              });
    ASSERT_TRUE(doneWhileStalled(pushing, pipe.readEnd, 20s)) << "push() waited for the stalled writer";
    EXPECT_EQ(bytesWaitingIn(pipe.readEnd), static_cast<int>(filler)) << "someone read or wrote the pipe";

    const auto acceptedCount = std::count(accepted.begin(), accepted.end(), 1);
    EXPECT_GE(acceptedCount, static_cast<long>(capacity));
    EXPECT_LE(acceptedCount, static_cast<long>(2 * capacity)); // the queue, and the batch the writer holds
    EXPECT_EQ(sink->droppedLines(), static_cast<std::uint64_t>(pushes - acceptedCount));

    // Drain the pipe while the sink is destroyed: it writes what is left, then closes its end.
    auto reading = std::async(std::launch::async, [&] { return readToEnd(pipe.readEnd); });
    sink.reset();
    const auto output = reading.get();

    std::vector<std::string> expected;
    int droppedRun = 0;
    for (int i = 0; i < pushes; ++i)
    {
        if (!accepted[static_cast<size_t>(i)])
        {
            ++droppedRun;
            continue;
        }
        if (droppedRun > 0)
            expected.push_back(std::to_string(droppedRun) + " log lines dropped");
        droppedRun = 0;
        expected.push_back("line " + std::to_string(i));
    }
    if (droppedRun > 0)
        expected.push_back(std::to_string(droppedRun) + " log lines dropped");

    ASSERT_EQ(output.compare(0, filler, std::string(filler, 'f')), 0);
    EXPECT_EQ(output.back(), '\n');
    EXPECT_EQ(splitLines(output.substr(filler)), expected);
    EXPECT_EQ(loggedMessages(logger.file()), expected);
}

// Destruction writes what it can within its limit and then gives up: a pipe nobody ever reads cannot hold
// the process at exit. The sink's end is closed afterwards (the reader sees EOF), so its writer is gone.
TEST_F(NonBlockingLineSinkTest, DestructionGivesUpOnAPipeNobodyReads)
{
    Pipe pipe;
    ASSERT_GE(pipe.readEnd, 0);
    const auto filler = fillPipe(pipe.writeEnd);
    auto sink = std::make_unique<NonBlockingLineSink>(pipe.writeEnd, 16, nullptr, 200ms);
    Pipe::closeEnd(pipe.writeEnd);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(sink->push("never read " + std::to_string(i)));

    auto destroying = std::async(std::launch::async, [&] { sink.reset(); });
    ASSERT_TRUE(doneWhileStalled(destroying, pipe.readEnd, 20s)) << "destruction waited for the reader";
    EXPECT_EQ(readToEnd(pipe.readEnd), std::string(filler, 'f'));
}

// Many threads at once with room for all of their lines: nothing is lost or cut, each thread's lines keep
// their order, on the pipe and in the log alike.
TEST_F(NonBlockingLineSinkTest, LinesFromManyThreadsArriveWholeAndInOrder)
{
    constexpr int threads = 4;
    constexpr int linesPerThread = 500;
    Pipe pipe;
    ASSERT_GE(pipe.readEnd, 0);
    auto reading = std::async(std::launch::async, [&] { return readToEnd(pipe.readEnd); });
    FileLog logger(folder.path(), "sink.log", "sink test");
    {
        NonBlockingLineSink sink(pipe.writeEnd, threads * linesPerThread, &logger);
        Pipe::closeEnd(pipe.writeEnd);
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back(
                [&sink, t]
                {
                    for (int i = 0; i < linesPerThread; ++i)
                        EXPECT_TRUE(sink.push("writer " + std::to_string(t) + " line " + std::to_string(i) +
                                              " " + std::string(200, 'x')));
                });
        for (auto& writer : writers)
            writer.join();
        EXPECT_EQ(sink.droppedLines(), 0u);
    }

    const auto checkOrder = [](const std::vector<std::string>& lines)
    {
        ASSERT_EQ(lines.size(), static_cast<size_t>(threads * linesPerThread));
        std::vector<int> next(threads, 0);
        for (const auto& line : lines)
        {
            int t = -1;
            int n = -1;
            int end = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d %n", &t, &n, &end), 2) << line;
            ASSERT_TRUE(t >= 0 && t < threads) << line;
            EXPECT_EQ(line.substr(static_cast<size_t>(end)), std::string(200, 'x')) << line;
            EXPECT_EQ(n, next[static_cast<size_t>(t)]++) << line;
        }
    };
    checkOrder(splitLines(reading.get()));
    checkOrder(loggedMessages(logger.file()));
}

// A pipe whose reader has gone must not end the process with SIGPIPE; the log still gets every line.
TEST_F(NonBlockingLineSinkTest, ReaderGoneLeavesTheLogWriting)
{
    Pipe pipe;
    ASSERT_GE(pipe.readEnd, 0);
    Pipe::closeEnd(pipe.readEnd);
    FileLog logger(folder.path(), "sink.log", "sink test");
    std::vector<std::string> pushed;
    {
        NonBlockingLineSink sink(pipe.writeEnd, 64, &logger);
        for (int i = 0; i < 20; ++i)
        {
            pushed.push_back("after the reader left " + std::to_string(i));
            EXPECT_TRUE(sink.push(pushed.back()));
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(loggedMessages(logger.file()), pushed);
}

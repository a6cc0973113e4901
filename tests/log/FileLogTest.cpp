/*
 * Runs FileLog on real files and compares the bytes on disk with the expected text. The usual path
 * is to open a log in the fixture's temporary folder, write through it, let it be destroyed and
 * read the file back. The banner marks where a session begins, and a regular expression takes the
 * message out of a timestamped line. The test of the two time formatters touches no file; it
 * builds local times and compares strings.
 */
#include "log/FileLog.h"
#include "tests/log/LogTestSupport.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using logtest::contentsOf;

namespace
{
const std::string asterisks(58, '*');
const std::string welcome = "Some Program v1.23\nApp Dir: /Applications";
// Stops just before the start time, the part that changes from run to run, so the same string
// finds the banner of any session.
const std::string banner = "\r\n" + asterisks + "\r\n" + welcome + "\r\nLog started: ";
// Group 1 is the message and may be empty. The dot matches neither CR nor LF, so a stray break
// inside a line fails the match.
const std::regex timestampedLine(R"(\[\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}\.\d{3}\] (.*))");

// Splits on CR LF, the line end of the file.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (auto end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start))
    {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    // The rest after the last break is kept even when empty: "a\r\n" gives "a" and "". Callers
    // count on that extra element.
    lines.push_back(text.substr(start));
    return lines;
}

// Lines of exactly lineLength bytes with CR LF ends, numbered so that a cut point can be found.
std::string numberedLines(size_t totalBytes, size_t lineLength)
{
    std::string text;
    text.reserve(totalBytes);
    for (size_t n = 0; text.size() < totalBytes; ++n)
    {
        auto line = "line " + std::to_string(n);
        line.resize(lineLength - 2, '.');
        text += line + "\r\n";
    }
    // The loop adds whole lines and may overshoot. For 2097153 bytes in lines of 64, the last line
    // is cut to its first byte.
    text.resize(totalBytes);
    return text;
}

std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute,
                                                int second, int millis)
{
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Lets mktime work out whether daylight saving applies. The 0 left by the initialiser would
    // mean standard time and could move a summer time by an hour.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(millis);
}

class FileLogTest : public ::testing::Test
{
protected:
    logtest::TemporaryFolder temporary;
    // Only a path: the fixture does not create it. Members are initialised in the order of
    // declaration, so temporary must stay before folder, and folder before file.
    fs::path folder = temporary.path() / "Application Support" / "Some" / "Program";
    fs::path file = folder / "Program.log";

    FileLog open() { return FileLog(folder, "Program.log", welcome); }
};
} // namespace

TEST_F(FileLogTest, CleanFolderGetsBannerThenTimestampedLines)
{
    {
        FileLog log(folder, "Program.log", welcome);
        EXPECT_TRUE(fs::is_directory(folder)); // made with its parents
        EXPECT_EQ(log.file(), file);
        log.log("App Initialisation: TCP communication manager started");
        log.log(nullptr);
        log.log("");
        // Each byte is taken as the code point of the same value: E9 becomes C3 A9, and 80 becomes
        // C2 80.
        log.log("caf\xe9 \x80"); // 8-bit characters, written as JUCE's String wrote them: UTF-8
    }

    const auto text = contentsOf(file);
    ASSERT_EQ(text.rfind(banner, 0), 0u) << text;
    const auto lines = linesOf(text.substr(banner.size()));
    // The start time, an empty line, four messages and the empty rest after the last CR LF. The
    // assertion also guards the indexes used below.
    ASSERT_EQ(lines.size(), 7u) << text;
    // "Log started: " is followed by the date and time and an empty line.
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(R"(\d{1,2} [A-Z][a-z]{2} \d{4} \d{1,2}:\d{2}:\d{2}[ap]m)")))
        << lines[0];
    EXPECT_EQ(lines[1], "");
    const std::vector<std::string> messages = {"App Initialisation: TCP communication manager started", "",
                                               "", "caf\xc3\xa9 \xc2\x80"};
    for (size_t i = 0; i < messages.size(); ++i)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[2 + i], match, timestampedLine)) << lines[2 + i];
        EXPECT_EQ(match[1].str(), messages[i]);
    }
    EXPECT_EQ(lines[6], "");
}

TEST_F(FileLogTest, SecondStartAppendsANewBanner)
{
    // Each temporary log is destroyed at the end of its statement, so the second one opens a file
    // that already holds the first session.
    open().log("first run");
    open().log("second run");

    const auto text = contentsOf(file);
    const auto first = text.find("first run");
    // Searching from banner.size() skips the banner at offset 0.
    const auto secondBanner = text.find(banner, banner.size());
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(secondBanner, std::string::npos);
    EXPECT_EQ(text.rfind(banner, 0), 0u);
    EXPECT_LT(first, secondBanner);
    EXPECT_GT(text.find("second run"), secondBanner);
}

// Lines: day first, 24-hour clock, milliseconds with leading zeros. Banner: JUCE's day, short month and
// 12-hour clock.
TEST_F(FileLogTest, TimesOfTheLinesAndOfTheBannerAreLocal)
{
    struct Case
    {
        int year, month, day, hour, minute, second, millis;
        const char* line;
        const char* banner;
    };
    // The hours cover both ends of the 12-hour clock: 0 gives 12 am, 12 gives 12 pm and 19 gives 7
    // pm. The banner drops the milliseconds without rounding, so 59.999 stays 59.
    const Case cases[] = {
        {2025, 3, 14, 9, 5, 7, 4, "[14-03-2025 09:05:07.004]", "14 Mar 2025 9:05:07am"},
        {2025, 3, 14, 9, 5, 7, 42, "[14-03-2025 09:05:07.042]", "14 Mar 2025 9:05:07am"},
        {1999, 12, 31, 23, 59, 59, 999, "[31-12-1999 23:59:59.999]", "31 Dec 1999 11:59:59pm"},
        {2030, 1, 1, 0, 0, 0, 0, "[01-01-2030 00:00:00.000]", "1 Jan 2030 12:00:00am"},
        {2024, 7, 5, 12, 8, 9, 100, "[05-07-2024 12:08:09.100]", "5 Jul 2024 12:08:09pm"},
        {2026, 12, 29, 19, 26, 17, 500, "[29-12-2026 19:26:17.500]", "29 Dec 2026 7:26:17pm"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        const auto when = localTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.millis);
        EXPECT_EQ(FileLog::timestampFor(when), c.line);
        EXPECT_EQ(FileLog::startTimeFor(when), c.banner);
    }
}

TEST_F(FileLogTest, OversizedFileIsCutToItsLast2MiBFromALineBreakAtStartOnly)
{
    constexpr size_t lineLength = 64;
    constexpr auto limit = static_cast<size_t>(FileLog::maxInitialFileSize);
    // The sizes and names in the table below rest on this value.
    ASSERT_EQ(limit, 2097152u);
    // The break JUCE's trimming starts from: the first CR or LF at or after the cut point.
    const auto cutOf = [](const std::string& existing)
    { return existing.substr(existing.find_first_of("\r\n", existing.size() - limit)); };
    // A NUL before that break reads as the end of the file: then nothing is cut.
    auto withNulAtTheCut = numberedLines(3 * 1024 * 1024, lineLength);
    withNulAtTheCut[withNulAtTheCut.size() - limit] = '\0';

    struct Case
    {
        const char* name;
        std::string existing;
        bool cut;
    };
    // A cut file begins with the CR LF of a partly removed line: of 3 MiB, 2097152 - 62 = 2097090
    // bytes are kept.
    const std::vector<Case> cases{
        {"3 MiB", numberedLines(3 * 1024 * 1024, lineLength), true},
        {"exactly 2 MiB", numberedLines(limit, lineLength), false},
        {"2 MiB and a byte", numberedLines(limit + 1, lineLength), true},
        {"a NUL before the break", withNulAtTheCut, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        logtest::writeFile(file, c.existing);

        open().log("after the cut");
        const auto text = contentsOf(file);
        const auto bannerAt = text.find(banner);
        ASSERT_NE(bannerAt, std::string::npos);
        // What precedes the new banner is what opening the log left of the old content.
        const auto kept = text.substr(0, bannerAt);
        if (c.cut)
        {
            EXPECT_LE(kept.size(), limit);
            EXPECT_EQ(kept, cutOf(c.existing));
        }
        else
        {
            EXPECT_EQ(kept, c.existing);
        }
        EXPECT_NE(text.find("after the cut", bannerAt), std::string::npos);
        // No temporary file is left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }

    // Cut at the start only: a log that grows past the limit while open keeps every line.
    fs::remove_all(folder);
    // Five of these make 2621440 bytes, more than the limit of 2097152.
    const std::string longLine(limit / 4, 'x');
    {
        auto log = open();
        for (int i = 0; i < 5; ++i)
            log.log(longLine.c_str());
    }
    EXPECT_GT(fs::file_size(file), limit);
    EXPECT_EQ(contentsOf(file).rfind(banner, 0), 0u);
}

// Two programs' logs in one folder: opening either cuts that file only, however large the other is.
TEST_F(FileLogTest, OpeningALogCutsOnlyItsOwnFile)
{
    const auto oversized = numberedLines(3 * 1024 * 1024, 64);
    for (const auto& [opened, untouched] :
         {std::pair<std::string, std::string>{"first.log", "second.log"}, {"second.log", "first.log"}})
    {
        SCOPED_TRACE(opened);
        fs::remove_all(folder);
        fs::create_directories(folder);
        logtest::writeFile(folder / opened, oversized);
        logtest::writeFile(folder / untouched, oversized);
        // Set a day back so that even a rewrite with the same bytes would show as a newer time.
        const auto untouchedModified = fs::file_time_type::clock::now() - std::chrono::hours(24);
        fs::last_write_time(folder / untouched, untouchedModified);

        FileLog(folder, opened, "one of two").log("a line of this log only");

        const auto text = contentsOf(folder / opened);
        EXPECT_LT(text.size(), oversized.size());
        EXPECT_NE(text.find("a line of this log only"), std::string::npos);
        EXPECT_EQ(contentsOf(folder / untouched), oversized);
        EXPECT_EQ(fs::last_write_time(folder / untouched), untouchedModified);
    }
}

TEST_F(FileLogTest, LinesFromManyThreadsStayWhole)
{
    constexpr int threads = 4;
    constexpr int linesPerThread = 250;
    {
        auto log = open();
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back(
                [&log, t]
                {
                    const auto message = "writer " + std::to_string(t) + std::string(100, 'x');
                    for (int i = 0; i < linesPerThread; ++i)
                        log.log(message.c_str());
                });
        // The threads use log by reference, so they must be joined before it is destroyed at the
        // end of this block.
        for (auto& writer : writers)
            writer.join();
    }

    const auto text = contentsOf(file);
    // The first empty line ends the banner; the 4 skips its two CR LF pairs.
    const auto lines = linesOf(text.substr(text.find("\r\n\r\n") + 4));
    int whole = 0;
    for (const auto& line : lines)
    {
        std::smatch match;
        if (line.empty())
            continue;
        ASSERT_TRUE(std::regex_match(line, match, timestampedLine)) << line;
        // The range 0 to 3 matches the value of threads and must change with it. Text mixed in
        // from another writer breaks the run of 100 x characters.
        ASSERT_TRUE(std::regex_match(match[1].str(), std::regex(R"(writer [0-3]x{100})"))) << line;
        ++whole;
    }
    EXPECT_EQ(whole, threads * linesPerThread);
}

TEST_F(FileLogTest, AFolderThatCannotBeMadeLosesTheLinesSilently)
{
    // A regular file in the place of a parent folder makes creating the folder fail whatever the
    // user's permissions are.
    logtest::writeFile(temporary.path() / "plain file", "not a folder");
    const auto impossible = temporary.path() / "plain file" / "logs";
    FileLog log(impossible, "Program.log", welcome);
    log.log("lost");
    log.log(nullptr);
    EXPECT_EQ(log.file(), impossible / "Program.log");
    EXPECT_FALSE(fs::exists(log.file()));
}

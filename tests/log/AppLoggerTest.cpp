/*
 * Checks the application log on real files: the banner at each start, the timestamp on each
 * message, the cut of an oversized file when it is opened, and whole lines under concurrent
 * writers. The fixture tests give AppLogger a folder under a temporary path, then read the file
 * back as raw text and take it apart with the helpers below. The banner text and the line pattern
 * are shared between tests, so a change of log format has to be made here too. The last test
 * stands apart from the fixture because the process-wide instances choose their own folder.
 */
#include "log/AppLogger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Ends just before the date, the first part that varies between runs, so it can be compared byte
// for byte and its size marks where the date begins.
const std::string banner = "\r\n**********************************************************\r\n"
                           "KivaronOruRemote v2.02\nApp Dir: /Applications\r\n"
                           "Log started: ";
// The space after the bracket is required even for an empty message; the one capture group is the
// message alone.
const std::regex timestampedLine(R"(\[\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}\.\d{3}\] (.*))");

// The log folder is nested several levels below a path that does not exist yet, so a logger has to
// create the parents as well. TearDown removes the whole tree, since TemporaryFile's own
// destructor deletes a single file and not a filled directory.
class AppLoggerTest : public ::testing::Test
{
protected:
    juce::TemporaryFile tempFolder;
    // Initialised from tempFolder, so it must stay declared after it.
    juce::File folder = tempFolder.getFile().getChildFile("Application Support/Vorn/KivaronOruRemote");

    std::string logText() const
    {
        return folder.getChildFile("KivaronOruRemote.log").loadFileAsString().toStdString();
    }

    void TearDown() override { tempFolder.getFile().deleteRecursively(); }
};

// Splits on CR LF, the line end FileLogger writes.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (auto end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start))
    {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    // Whatever follows the last CR LF is kept, even when empty: "a\r\nb\r\n" gives "a", "b" and
    // "". Callers that count lines must allow for that extra entry.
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
        // Two bytes are left for CR LF, so a lineLength of 64 gives 62 characters of number and
        // dots. A lineLength too short for the number would cut the number itself.
        line.resize(lineLength - 2, '.');
        text += line + "\r\n";
    }
    // The loop overshoots when totalBytes is no multiple of lineLength. For 2097153 bytes of
    // 64-byte lines, 32768 lines fit and one byte of the next remains, without a line end.
    text.resize(totalBytes);
    return text;
}
} // namespace

TEST_F(AppLoggerTest, CleanFolderGetsBannerThenTimestampedLines)
{
    {
        AppLogger logger(folder);
        EXPECT_TRUE(folder.isDirectory());
        EXPECT_EQ(logger.getLogFile(), folder.getChildFile("KivaronOruRemote.log"));
        logger.log("App Initialisation: TCP communication manager started");
        // A null message must be accepted and give a timestamped line with an empty message, just
        // like "" below.
        logger.log(nullptr);
        logger.log("");
    }

    const auto text = logText();
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    ASSERT_EQ(text.rfind(banner, 0), 0u) << text;
    const auto lines = linesOf(text.substr(banner.size()));
    // Six entries: the date, the empty line after it, three messages, and the empty rest behind
    // the last CR LF.
    ASSERT_EQ(lines.size(), 6u) << text;
    // "Log started: " is followed by the date and time and an empty line.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{1,2} \w{3} \d{4} \d{1,2}:\d{2}:\d{2}(am|pm)?)")))
        << lines[0];
    EXPECT_EQ(lines[1], "");
    const std::vector<std::string> messages = {"App Initialisation: TCP communication manager started", "",
                                               ""};
    for (size_t i = 0; i < messages.size(); ++i)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[2 + i], match, timestampedLine)) << lines[2 + i];
        EXPECT_EQ(match[1].str(), messages[i]);
    }
    EXPECT_EQ(lines[5], "");
}

TEST_F(AppLoggerTest, SecondStartAppendsANewBanner)
{
    // Each temporary logger is destroyed at the end of its statement, so the second one opens a
    // file that the first has finished with.
    AppLogger(folder).log("first run");
    AppLogger(folder).log("second run");

    const auto text = logText();
    const auto first = text.find("first run");
    // Searching from banner.size() on skips the banner at the start of the file.
    const auto secondBanner = text.find(banner, banner.size());
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(secondBanner, std::string::npos);
    EXPECT_EQ(text.rfind(banner, 0), 0u);
    EXPECT_LT(first, secondBanner);
    EXPECT_GT(text.find("second run"), secondBanner);
}

TEST_F(AppLoggerTest, TimestampIsLocalTimeDayFirstWithMilliseconds)
{
    struct Case
    {
        int year, month, day, hour, minute, second, millis;
        const char* expected;
    };
    const Case cases[] = {
        {2025, 3, 14, 9, 5, 7, 4, "[14-03-2025 09:05:07.004]"},
        {2025, 3, 14, 9, 5, 7, 42, "[14-03-2025 09:05:07.042]"},
        {1999, 12, 31, 23, 59, 59, 999, "[31-12-1999 23:59:59.999]"},
        {2030, 1, 1, 0, 0, 0, 0, "[01-01-2030 00:00:00.000]"},
        {2024, 7, 5, 17, 8, 9, 100, "[05-07-2024 17:08:09.100]"},
    };
    for (const auto& c : cases)
    {
        std::tm local{};
        // std::tm counts years from 1900 and months from 0, so March 2025 is stored as 125 and 2.
        local.tm_year = c.year - 1900;
        local.tm_mon = c.month - 1;
        local.tm_mday = c.day;
        local.tm_hour = c.hour;
        local.tm_min = c.minute;
        local.tm_sec = c.second;
        // A negative value lets mktime work out whether daylight saving applies. With 0, the July
        // case could come back an hour late in a zone that observes it.
        local.tm_isdst = -1;
        const auto when =
            std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(c.millis);
        EXPECT_EQ(AppLogger::timestampFor(when).toStdString(), c.expected);
    }
}

TEST_F(AppLoggerTest, OversizedFileIsCutToItsLast2MiBAtStartOnly)
{
    constexpr size_t lineLength = 64;
    constexpr auto limit = static_cast<size_t>(AppLogger::maxInitialFileSize);
    ASSERT_EQ(limit, 2097152u);

    struct Case
    {
        size_t existingBytes;
        bool cut;
    };
    // Exactly the limit must stay untouched, while a single byte more triggers the cut.
    for (const auto& c : {Case{3 * 1024 * 1024, true}, Case{limit, false}, Case{limit + 1, true}})
    {
        SCOPED_TRACE(c.existingBytes);
        // Each case starts from an empty folder, so the file count at the end sees only what this
        // start left behind.
        folder.deleteRecursively();
        ASSERT_TRUE(folder.createDirectory());
        const auto existing = numberedLines(c.existingBytes, lineLength);
        ASSERT_TRUE(
            folder.getChildFile("KivaronOruRemote.log").replaceWithData(existing.data(), existing.size()));

        AppLogger logger(folder);
        const auto text = logText();
        const auto bannerAt = text.find(banner);
        ASSERT_NE(bannerAt, std::string::npos);
        const auto kept = text.substr(0, bannerAt);

        if (!c.cut)
        {
            EXPECT_EQ(kept, existing);
            continue;
        }
        // The tail of the old file, from a line break on, and no more than the limit.
        EXPECT_LE(kept.size(), limit);
        // Moving the cut on to a line break costs less than one line. In the 3 MiB case the last 2
        // MiB begin at a line start whose CR is 62 bytes on, so a cut there keeps 2097090 bytes.
        EXPECT_GT(kept.size(), limit - lineLength);
        EXPECT_EQ(existing.compare(existing.size() - kept.size(), kept.size(), kept), 0);
        EXPECT_TRUE(kept[0] == '\r' || kept[0] == '\n');
        // No temporary file is left behind.
        EXPECT_EQ(folder.getNumberOfChildFiles(juce::File::findFiles), 1);
    }
}

TEST_F(AppLoggerTest, LinesFromManyThreadsStayWhole)
{
    constexpr int threads = 4;
    constexpr int linesPerThread = 250;
    {
        AppLogger logger(folder);
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back(
                [&logger, t]
                {
                    const auto message = "writer " + std::to_string(t) + std::string(100, 'x');
                    for (int i = 0; i < linesPerThread; ++i)
                        logger.log(message.c_str());
                });
        // The threads hold a reference to logger, so they must be joined before the scope ends.
        for (auto& writer : writers)
            writer.join();
    }

    const auto text = logText();
    // The first empty line is the one after the start date, so the messages begin four bytes past
    // the start of this match.
    const auto lines = linesOf(text.substr(text.find("\r\n\r\n") + 4));
    int whole = 0;
    for (const auto& line : lines)
    {
        std::smatch match;
        if (line.empty())
            continue;
        ASSERT_TRUE(std::regex_match(line, match, timestampedLine)) << line;
        ASSERT_TRUE(std::regex_match(match[1].str(), std::regex(R"(writer [0-3]x{100})"))) << line;
        ++whole;
    }
    // 4 * 250 = 1000 matching lines: none lost, and none merged with another.
    EXPECT_EQ(whole, threads * linesPerThread);
}

// The osc bridge's log is a file of its own in the same folder; opening either log cuts that file only,
// never the other one, however large it is.
TEST_F(AppLoggerTest, OscBridgeLogIsItsOwnFileAndOpeningALogTrimsOnlyThatFile)
{
    const auto appFile = folder.getChildFile("KivaronOruRemote.log");
    const auto oscFile = folder.getChildFile(AppLogger::oscBridgeLogFileName);
    EXPECT_EQ(oscFile.getFileName(), "oru-osc.log");
    const auto oversized = numberedLines(3 * 1024 * 1024, 64);
    const auto openOscLog = [this]
    {
        return std::make_unique<AppLogger>(folder, AppLogger::oscBridgeLogFileName,
                                           AppLogger::oscBridgeBanner());
    };
    const auto openAppLog = [this] { return std::make_unique<AppLogger>(folder); };

    struct Case
    {
        const char* banner;
        std::function<std::unique_ptr<AppLogger>()> open;
        juce::File opened, untouched;
    };
    // Both files start oversized in each case, so a logger that trimmed the wrong one, or both,
    // would be caught.
    for (const auto& c : {Case{"oru osc v2.02\r\nLog started", openOscLog, oscFile, appFile},
                          Case{"KivaronOruRemote v2.02\nApp Dir", openAppLog, appFile, oscFile}})
    {
        SCOPED_TRACE(c.opened.getFileName());
        folder.deleteRecursively();
        ASSERT_TRUE(folder.createDirectory());
        for (const auto& file : {appFile, oscFile})
            ASSERT_TRUE(file.replaceWithData(oversized.data(), oversized.size()));
        // juce::Time counts months from 0, so this is 1 January 2020 at noon. A date far in the
        // past reveals even a rewrite with identical bytes.
        const auto untouchedModified = juce::Time(2020, 0, 1, 12, 0);
        ASSERT_TRUE(c.untouched.setLastModificationTime(untouchedModified));

        const auto logger = c.open();
        EXPECT_EQ(logger->getLogFile(), c.opened);
        logger->log("a line of this log only");

        const auto opened = c.opened.loadFileAsString().toStdString();
        EXPECT_LT(opened.size(), oversized.size()); // cut to its last 2 MiB, then banner and line
        EXPECT_NE(opened.find(c.banner), std::string::npos);
        EXPECT_NE(opened.find("a line of this log only"), std::string::npos);
        EXPECT_EQ(c.untouched.loadFileAsString().toStdString(), oversized);
        EXPECT_EQ(c.untouched.getLastModificationTime(), untouchedModified);
    }
}

// The process-wide logs: both in the per-user folder (the tests' own home), under their own names.
TEST(AppLoggerInstances, AppAndOscBridgeLogsShareTheFolderNotTheFile)
{
    const auto& appLog = AppLogger::instance();
    const auto& oscLog = AppLogger::oscBridgeInstance();
    EXPECT_EQ(appLog.getLogFile(), AppLogger::defaultFolder().getChildFile("KivaronOruRemote.log"));
    EXPECT_EQ(oscLog.getLogFile(), AppLogger::defaultFolder().getChildFile("oru-osc.log"));
    // Nothing is logged in this test, so obtaining the instance has to be enough for its file to
    // exist.
    EXPECT_TRUE(oscLog.getLogFile().existsAsFile());
}

// The app's log: where it is and how it starts, and that the plain FileLog under it writes the bytes
// juce::FileLogger wrote (the log's format since the first release), checked against JUCE itself.
#include "log/FileLog.h"
#include "log/UserDataFolder.h"
#include "tests/log/LogTestSupport.h"
#include "ui/AppLogger.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using logtest::contentsOf;

namespace
{
// Parentheses matter here: with braces this would be a string of two characters instead of 58
// asterisks.
const std::string asterisks(58, '*');

// The text with the banner's date and time and the lines' timestamps, which differ from run to run,
// replaced by "T".
std::string withoutTimes(std::string text)
{
    // "Log started: " is 13 characters long, so the replacement runs from at + 13 up to the line's
    // CR LF. Each search resumes one character further on, which keeps the loop moving.
    for (auto at = text.find("Log started: "); at != std::string::npos;
         at = text.find("Log started: ", at + 1))
        text.replace(at + 13, text.find("\r\n", at) - at - 13, "T");
    // After CR, LF and "[" the timestamp takes offsets 3 to 25, 23 characters, and "]" must stand
    // at offset 26. A line of another shape is left as it is, so a timestamp of the wrong length
    // still shows up as a difference.
    for (auto at = text.find("\r\n["); at != std::string::npos; at = text.find("\r\n[", at + 1))
        if (text.size() > at + 27 && text[at + 26] == ']')
            text.replace(at + 3, 23, "T");
    return text;
}

// Sets HOME for the life of the object.
class ScopedHome
{
public:
    // The old value is copied into a string before setenv runs, as the pointer from getenv may not
    // stay valid after the variable changes. HOME belongs to the whole process, so everything that
    // reads it meanwhile sees the new folder.
    explicit ScopedHome(const fs::path& home) : saved(std::getenv("HOME"))
    {
        ::setenv("HOME", home.c_str(), 1);
    }
    ~ScopedHome() { ::setenv("HOME", saved.c_str(), 1); }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::string saved;
};
} // namespace

TEST(AppLogger, IsTheAppsFileInThePerUserFolderAndStartsWithTheAppsBanner)
{
    const auto expected = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                              .getChildFile("Application Support/Vorn/KivaronOruRemote/KivaronOruRemote.log");
    const auto& file = AppLogger::instance().getLogFile();
    EXPECT_EQ(file.string(), expected.getFullPathName().toStdString());
    // Spells the path out as well, so the check does not rest on JUCE's answer alone.
    EXPECT_EQ(file, fs::path(std::getenv("HOME")) / ".config/Application Support/Vorn/KivaronOruRemote" /
                        "KivaronOruRemote.log");
    // The tests' home is new for each run: the file begins with this process's banner.
    EXPECT_EQ(contentsOf(file).rfind("\r\n" + asterisks +
                                         "\r\nKivaronOruRemote v2.02\nApp Dir: /Applications\r\n"
                                         "Log started: ",
                                     0),
              0u);
}

TEST(FileLogAndJuce, WriteTheSameBytesAndCutTheSameWay)
{
    constexpr auto limit = static_cast<std::size_t>(FileLog::maxInitialFileSize);
    // Builds numbered CR LF lines and cuts them to exactly `size` bytes, so the last line may end
    // part-way.
    const auto lines = [](std::size_t size)
    {
        std::string text;
        for (std::size_t n = 0; text.size() < size; ++n)
            text += "old line " + std::to_string(n) + "\r\n";
        text.resize(size);
        return text;
    };
    // A 3 MiB file whose cut point, 2 MiB before its end, falls on the CR of a CR LF.
    auto onCarriageReturn = lines(3 * 1024 * 1024);
    const auto cr = onCarriageReturn.find('\r', onCarriageReturn.size() - limit);
    onCarriageReturn += std::string(cr - (onCarriageReturn.size() - limit), 'y');
    auto withNul = lines(3 * 1024 * 1024);
    // One byte after the cut point and still ahead of the first line break there.
    withNul[withNul.size() - limit + 1] = '\0';

    struct Case
    {
        const char* name;
        std::optional<std::string> existing;
    };
    // The two sizes around 2 MiB test both sides of the limit: a file of exactly the limit and one
    // that is a single byte over it.
    const std::vector<Case> cases{
        {"no file", std::nullopt},
        {"a short file", lines(1000)},
        {"3 MiB", lines(3 * 1024 * 1024)},
        {"exactly 2 MiB", lines(limit)},
        {"2 MiB and a byte", lines(limit + 1)},
        {"cut point on a CR", onCarriageReturn},
        {"a NUL before the break", withNul},
        {"no line break after the cut point", std::string(3 * 1024 * 1024, 'x')},
    };
    // The null pointer goes to FileLog as it is but to JUCE as "", so a null message is expected
    // to log like an empty one.
    const char* const messages[] = {"App Initialisation: TCP communication manager started", "", nullptr,
                                    "8-bit \xe9\xff\x80 bytes", "line\nwithin"};
    const std::string welcome = "Comparison v1.0\nApp Dir: /Applications";

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        logtest::TemporaryFolder juceFolder;
        logtest::TemporaryFolder plainFolder;
        const auto juceFile = juceFolder.path() / "compare.log";
        const auto plainFile = plainFolder.path() / "compare.log";
        if (c.existing)
        {
            logtest::writeFile(juceFile, *c.existing);
            logtest::writeFile(plainFile, *c.existing);
        }
        {
            // As the app's logger wrote its lines until now.
            juce::FileLogger juceLog(juce::File(juceFile.string()), welcome, FileLog::maxInitialFileSize);
            FileLog plainLog(plainFolder.path(), "compare.log", welcome);
            for (const char* message : messages)
            {
                // juce::FileLogger adds no time of its own, so the line gets FileLog's timestamp
                // and a space in front. The two loggers read the clock separately, which is why
                // times are masked before comparing.
                juceLog.logMessage(juce::String(FileLog::timestampFor(std::chrono::system_clock::now())) +
                                   " " + juce::String(message != nullptr ? message : ""));
                plainLog.log(message);
            }
        }
        // Both loggers were destroyed at the end of the block above, so nothing is writing any
        // more when the files are read.
        const auto juceText = contentsOf(juceFile);
        const auto plainText = contentsOf(plainFile);
        const auto banner = "\r\n" + asterisks + "\r\n";
        // With an old file, only the last 1000 bytes are searched. The shortest old file is 1000
        // bytes, so the subtraction cannot go below zero, but everything one run writes, banner
        // included, must stay within 1000 bytes or the banner is missed. Keep this in mind when
        // adding messages.
        const auto juceBanner = juceText.find(banner, c.existing ? juceText.size() - 1000 : 0);
        const auto plainBanner = plainText.find(banner, c.existing ? plainText.size() - 1000 : 0);
        ASSERT_NE(juceBanner, std::string::npos);
        ASSERT_NE(plainBanner, std::string::npos);
        // Equal positions mean that both loggers kept the same number of old bytes; the next check
        // compares the bytes themselves.
        EXPECT_EQ(plainBanner, juceBanner);
        // A plain true or false check, so a failure does not print megabytes of log text.
        EXPECT_TRUE(plainText.compare(0, plainBanner, juceText, 0, juceBanner) == 0)
            << "what was kept differs";
        EXPECT_EQ(withoutTimes(plainText.substr(plainBanner)), withoutTimes(juceText.substr(juceBanner)));
        // The log must be the only entry, so cutting the old file may not leave a helper file
        // behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(plainFolder.path()), fs::directory_iterator()), 1);
    }
}

TEST(FileLogAndJuce, GiveTheSameStartTimeAndPerUserFolder)
{
    // The days have one and two digits, and the hours run through midnight and noon, where clock
    // formats tend to differ.
    for (const int day : {1, 9, 10, 29})
        for (int hour = 0; hour < 24; ++hour)
        {
            std::tm local{};
            local.tm_year = 2026 - 1900;
            // Months count from 0 here, so the dates are 1 February, 9 October, 10 November and 29
            // June.
            local.tm_mon = day % 12;
            local.tm_mday = day;
            local.tm_hour = hour;
            // Minutes and seconds vary with the hour to cover leading zeros: hour 0 gives 00:05:07
            // and hour 1 gives 01:59:30.
            local.tm_min = hour % 2 == 0 ? 5 : 59;
            local.tm_sec = hour % 3 == 0 ? 7 : 30;
            // A negative value lets mktime work out whether daylight saving time applies, so the
            // June date keeps its hour in any time zone.
            local.tm_isdst = -1;
            const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
            const auto millis =
                std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
            EXPECT_EQ(FileLog::startTimeFor(when),
                      juce::Time(millis.count()).toString(true, true).toStdString());
        }

    logtest::TemporaryFolder home;
    // Declared after `home`, so HOME is put back before the folder object is destroyed.
    const ScopedHome scopedHome(home.path());
    fs::create_directories(home.path() / "settings");
    // Three settings: none, a folder that exists, and one that was never created. The test names
    // no expected folder; it only requires the same answer as JUCE.
    for (const char* userDirs :
         {"", "XDG_CONFIG_HOME=\"$HOME/settings\"\n", "XDG_CONFIG_HOME=\"$HOME/none\"\n"})
    {
        SCOPED_TRACE(userDirs);
        fs::create_directories(home.path() / ".config");
        logtest::writeFile(home.path() / ".config" / "user-dirs.dirs", userDirs);
        EXPECT_EQ(userApplicationDataFolder().string(),
                  juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                      .getFullPathName()
                      .toStdString());
    }
}

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

// A plain-text log file, appended to across runs, in the form JUCE's FileLogger writes it: CR LF line
// ends, a start banner each time the file is opened, then one timestamped line per message. A file over
// 2 MiB is cut to its last 2 MiB when it is opened, never while it is written to, so each program that
// keeps its own file trims only that one.
//
// Callable from any thread; nothing here throws. A folder or file that cannot be written loses its lines
// silently. Each line opens the file anew, so a log deleted while the program runs starts again.
class FileLog final
{
public:
    // Files larger than this are cut when the log is opened; one of exactly this size is kept whole.
    static constexpr std::uintmax_t maxInitialFileSize = std::uintmax_t{2} * 1024 * 1024;

    // Makes the folder and its parents when missing, cuts an oversized file to its last 2 MiB from a line
    // break on, then appends the banner: an empty line, 58 asterisks, the welcome message, "Log started: "
    // with the local date and time, and an empty line.
    FileLog(const std::filesystem::path& folder, const std::string& fileName,
            const std::string& welcomeMessage) noexcept;
    FileLog(const FileLog&) = delete;
    FileLog& operator=(const FileLog&) = delete;

    // Appends "[dd-mm-YYYY HH:MM:SS.mmm] message" (null: an empty message). Message bytes above 127 are
    // written as the UTF-8 of the Latin-1 characters they are, as JUCE's String made of them.
    void log(const char* message) noexcept;

    const std::filesystem::path& file() const { return path; }

    // "[dd-mm-YYYY HH:MM:SS.mmm]" in local time.
    static std::string timestampFor(std::chrono::system_clock::time_point when);
    // "29 Dec 2026 7:26:17pm" in local time, as juce::Time::toString(true, true) gives it.
    static std::string startTimeFor(std::chrono::system_clock::time_point when);

private:
    void append(const std::string& text) noexcept;

    std::mutex mutex; // one line at a time
    std::filesystem::path path;
};

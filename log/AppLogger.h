#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <memory>
#include <mutex>

// The application's plain-text log file: a start banner per process, then one timestamped line per
// message. Callable from any thread; a log that cannot be written loses its lines silently.
class AppLogger final
{
public:
    // Files larger than this are cut to their last 2 MiB when the log is opened.
    static constexpr juce::int64 maxInitialFileSize = 2 * 1024 * 1024;

    // The process-wide log in the per-user application-support folder, created on first use.
    static AppLogger& instance();

    // A log in the given folder (the folder is created when missing).
    explicit AppLogger(const juce::File& folder);
    ~AppLogger();

    void log(const char* message);

    juce::File getLogFile() const { return logFile; }

    // "[dd-mm-YYYY HH:MM:SS.mmm]" in local time.
    static juce::String timestampFor(std::chrono::system_clock::time_point when);

    static juce::File defaultFolder();
    static juce::String welcomeMessage();

private:
    std::mutex mutex;
    juce::File logFile;
    std::unique_ptr<juce::FileLogger> fileLogger;

    JUCE_DECLARE_NON_COPYABLE(AppLogger)
};

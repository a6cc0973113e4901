#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <memory>
#include <mutex>

// A plain-text log file: a start banner per process, then one timestamped line per message.
// Callable from any thread; a log that cannot be written loses its lines silently.
//
// The app writes KivaronOruRemote.log in the per-user folder (instance()). `oru osc` keeps its own file,
// oru-osc.log, in the same folder (oscBridgeInstance()), so a bridge that logs a flood of bad packets
// never trims the app's log: a file is only ever cut when it is itself opened. Writing goes straight to
// the file under a lock; a caller that must never wait for the disk puts a NonBlockingLineSink in front.
class AppLogger final
{
public:
    // Files larger than this are cut to their last 2 MiB when the log is opened.
    static constexpr juce::int64 maxInitialFileSize = 2 * 1024 * 1024;

    static constexpr const char* oscBridgeLogFileName = "oru-osc.log";

    // The app's log in the per-user application-support folder, created on first use.
    static AppLogger& instance();

    // The log of `oru osc`, oru-osc.log in the same folder as the app's, created on first use.
    static AppLogger& oscBridgeInstance();

    // The app's log in the given folder (the folder is created when missing).
    explicit AppLogger(const juce::File& folder);

    // Another log in the given folder: the file name and the banner written at every opening.
    AppLogger(const juce::File& folder, const juce::String& fileName, const juce::String& banner);
    ~AppLogger();

    void log(const char* message);

    juce::File getLogFile() const { return logFile; }

    // "[dd-mm-YYYY HH:MM:SS.mmm]" in local time.
    static juce::String timestampFor(std::chrono::system_clock::time_point when);

    static juce::File defaultFolder();
    static juce::String appLogFileName();
    static juce::String welcomeMessage();
    static juce::String oscBridgeBanner();

private:
    std::mutex mutex;
    juce::File logFile;
    std::unique_ptr<juce::FileLogger> fileLogger;

    JUCE_DECLARE_NON_COPYABLE(AppLogger)
};

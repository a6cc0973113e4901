/*
 * Writes timestamped lines through a juce::FileLogger. Both shared loggers and the folder-only
 * constructor end in the three-argument constructor, which makes the folder when missing and then
 * opens the file. From then on log() stamps each message and writes it under the mutex.
 */
#include "log/AppLogger.h"

#include "ui/AppInfo.h"

#include <ctime>
#include <iomanip>
#include <sstream>

AppLogger& AppLogger::instance()
{
    // A function-local static is built once, even when several threads make the first call
    // together.
    static AppLogger logger(defaultFolder());
    return logger;
}

AppLogger& AppLogger::oscBridgeInstance()
{
    static AppLogger logger(defaultFolder(), oscBridgeLogFileName, oscBridgeBanner());
    return logger;
}

juce::File AppLogger::defaultFolder()
{
    // On macOS JUCE gives ~/Library for this location, so Application Support has to be added
    // here.
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Application Support/Vorn")
        .getChildFile(AppInfo::applicationName);
}

juce::String AppLogger::welcomeMessage()
{
    return juce::String(AppInfo::applicationName) + " v" + AppInfo::applicationVersion + "\n" +
           "App Dir: " + "/Applications";
}

juce::String AppLogger::appLogFileName()
{
    return juce::String(AppInfo::applicationName) + ".log";
}

juce::String AppLogger::oscBridgeBanner()
{
    return juce::String("oru osc v") + AppInfo::applicationVersion;
}

AppLogger::AppLogger(const juce::File& folder) : AppLogger(folder, appLogFileName(), welcomeMessage()) {}

AppLogger::AppLogger(const juce::File& folder, const juce::String& fileName, const juce::String& banner)
{
    // createDirectory() runs as part of building the report text, so that expression must stay
    // even where the report is not shown.
    if (folder.getFullPathName().isEmpty() || !folder.isDirectory())
    {
        // Shown in debug builds only; a folder that cannot be made only means lost log lines.
        const auto report = juce::String(folder.createDirectory().wasOk()
                                             ? "Created application support directory: "
                                             : "Failed to create application support directory: ") +
                            folder.getFullPathName();
        // DBG expands to nothing in release builds, which would leave report unused.
        DBG(report);
        juce::ignoreUnused(report);
    }

    logFile = folder.getChildFile(fileName);
    fileLogger = std::make_unique<juce::FileLogger>(logFile, banner, maxInitialFileSize);
}

AppLogger::~AppLogger() = default;

juce::String AppLogger::timestampFor(std::chrono::system_clock::time_point when)
{
    const auto seconds = std::chrono::system_clock::to_time_t(when);
    // The remainder is the part to_time_t leaves out; 7 ms is padded to ".007" below.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;

    // localtime_r fills this local buffer instead of one shared between threads, so no lock is
    // needed.
    std::tm local{};
    localtime_r(&seconds, &local);

    std::ostringstream text;
    text << std::put_time(&local, "[%d-%m-%Y %H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << millis
         << ']';
    return text.str();
}

void AppLogger::log(const char* message)
{
    // A null message still gives a line, with the timestamp alone.
    const juce::String text(message != nullptr ? message : "");

    std::lock_guard<std::mutex> lock(mutex);
    if (fileLogger == nullptr)
        return;

    // The time is read while the lock is held, so a thread that waited does not write an older
    // stamp after a newer one.
    fileLogger->logMessage(timestampFor(std::chrono::system_clock::now()) + " " + text);
}

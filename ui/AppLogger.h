#pragma once

#include "log/FileLog.h"

#include <filesystem>

// The app's log: KivaronOruRemote.log in <per-user application data>/Application Support/Vorn/
// KivaronOruRemote, a start banner naming the app and its version, then one timestamped line per message.
// Callable from any thread; a log that cannot be written loses its lines silently. `oru osc` keeps a log of
// its own in the same folder, so neither program ever trims the other's file.
class AppLogger final
{
public:
    // Created on first use: the main panel's constructor asks for it first, so the folder and the banner
    // exist before any other line is written.
    static AppLogger& instance();

    void log(const char* message) { file.log(message); }
    const std::filesystem::path& getLogFile() const { return file.file(); }

private:
    AppLogger();

    FileLog file;
};

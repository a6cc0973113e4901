#include "ui/AppLogger.h"

#include "log/UserDataFolder.h"
#include "ui/AppInfo.h"

#include <string>

namespace
{
std::filesystem::path appFolder()
{
    return userApplicationDataFolder() / "Application Support" / "Vorn" / AppInfo::applicationName;
}

std::string welcomeMessage()
{
    return std::string(AppInfo::applicationName) + " v" + AppInfo::applicationVersion + "\n" +
           "App Dir: " + "/Applications";
}
} // namespace

AppLogger& AppLogger::instance()
{
    static AppLogger logger;
    return logger;
}

AppLogger::AppLogger() : file(appFolder(), std::string(AppInfo::applicationName) + ".log", welcomeMessage())
{
}

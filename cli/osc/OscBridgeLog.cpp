#include "cli/osc/OscBridgeLog.h"

#include "ProjectVersion.h"
#include "log/UserDataFolder.h"

#include <string>

FileLog& oscBridgeLog()
{
    // The app's folder, so that both logs are found in one place.
    static FileLog log(userApplicationDataFolder() / "Application Support" / "Vorn" / "KivaronOruRemote",
                       "oru-osc.log", std::string("oru osc v") + ProjectVersion::text);
    return log;
}

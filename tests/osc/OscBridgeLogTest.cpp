#include "cli/osc/OscBridgeLog.h"
#include "log/UserDataFolder.h"
#include "tests/log/LogTestSupport.h"

#include <gtest/gtest.h>

// The bridge's own file beside the app's log, in the folder the app's log is in; its banner names the
// bridge and its version.
TEST(OscBridgeLog, IsOruOscLogInTheAppsFolderWithTheBridgesBanner)
{
    auto& log = oscBridgeLog();
    EXPECT_EQ(log.file(), userApplicationDataFolder() / "Application Support" / "Vorn" / "KivaronOruRemote" /
                              "oru-osc.log");
    log.log("a line of the bridge");
    const auto text = logtest::contentsOf(log.file());
    EXPECT_NE(text.find("\r\n" + std::string(58, '*') + "\r\noru osc v2.02\r\nLog started: "),
              std::string::npos);
    EXPECT_NE(text.find("] a line of the bridge\r\n"), std::string::npos);
}

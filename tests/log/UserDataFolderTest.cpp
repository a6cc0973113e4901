#include "log/UserDataFolder.h"
#include "tests/log/LogTestSupport.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Sets an environment variable (or unsets it) for the life of the object.
class ScopedVariable
{
public:
    ScopedVariable(const char* variable, const std::optional<std::string>& value) : name(variable)
    {
        if (const char* old = std::getenv(name))
            saved = old;
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedVariable() { saved ? ::setenv(name, saved->c_str(), 1) : ::unsetenv(name); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name;
    std::optional<std::string> saved;
};
} // namespace

// JUCE's rule on Linux: an XDG_CONFIG_HOME line of ~/.config/user-dirs.dirs when it names an existing
// folder, else ~/.config; the environment variable of that name plays no part.
TEST(UserDataFolder, IsTheFolderThatUserDirsNamesElseDotConfigInTheHomeFolder)
{
    logtest::TemporaryFolder home;
    const auto& h = home.path();
    fs::create_directories(h / "named");
    fs::create_directories(h / "second");
    struct Case
    {
        const char* name;
        std::optional<std::string> userDirs; // the file's text, or no file
        std::optional<std::string> xdgConfigHome;
        fs::path expected;
    };
    const std::vector<Case> cases{
        {"no user-dirs.dirs", std::nullopt, std::nullopt, h / ".config"},
        {"the environment variable is not read", std::nullopt, (h / "named").string(), h / ".config"},
        {"other folders only", "XDG_MUSIC_DIR=\"$HOME/named\"\n", std::nullopt, h / ".config"},
        {"a folder of the home", "XDG_CONFIG_HOME=\"$HOME/named\"\n", std::nullopt, h / "named"},
        {"indented, single quotes, tilde", "  XDG_CONFIG_HOME = '~/named'\r\n", std::nullopt, h / "named"},
        {"an absolute path, unquoted", "XDG_CONFIG_HOME=" + (h / "named").string() + "\n", std::nullopt,
         h / "named"},
        {"a missing folder", "XDG_CONFIG_HOME=\"$HOME/missing\"\n", std::nullopt, h / ".config"},
        {"the first line that names a folder",
         "XDG_CONFIG_HOME=\"$HOME/missing\"\nXDG_CONFIG_HOME=\"$HOME/second\"\nXDG_CONFIG_HOME=\"$HOME/"
         "named\"\n",
         std::nullopt, h / "second"},
    };
    const ScopedVariable homeVariable("HOME", h.string());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(h / ".config");
        if (c.userDirs)
        {
            fs::create_directories(h / ".config");
            logtest::writeFile(h / ".config" / "user-dirs.dirs", *c.userDirs);
        }
        const ScopedVariable xdg("XDG_CONFIG_HOME", c.xdgConfigHome);
        EXPECT_EQ(userApplicationDataFolder(), c.expected);
    }
}

TEST(UserDataFolder, WithoutHomeIsBelowTheAccountsHomeFolder)
{
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    const ScopedVariable noHome("HOME", std::nullopt);
    EXPECT_EQ(userApplicationDataFolder(), fs::path(account->pw_dir) / ".config");
}

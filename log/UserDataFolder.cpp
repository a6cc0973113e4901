/*
 * Finds the folder by reading ~/.config/user-dirs.dirs from the top and takes the first matching
 * line whose folder exists. The home folder is looked up once and passed along, so "$HOME" and "~"
 * stand for the same place in every line. A line that names no folder, or one that is not there,
 * is passed over, and a file that cannot be opened simply yields no lines.
 */
#include "log/UserDataFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace
{
namespace fs = std::filesystem;

const char* const whitespace = " \t\n\v\f\r";

std::string homeFolder()
{
    // A HOME that is set but empty still counts as set, and the fallback is then "/.config".
    if (const char* home = std::getenv("HOME"))
        return home;
    if (const passwd* account = ::getpwuid(::getuid()); account != nullptr && account->pw_dir != nullptr)
        return account->pw_dir;
    return {};
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to)
{
    // Searching on after the inserted text keeps a `to` that contains `from` from looping for
    // ever.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The folder a user-dirs.dirs line names: the text after its first '=', trimmed, without a quote at
// either end, "~" taken as the home folder and a relative path as one below the working folder.
fs::path folderNamedBy(const std::string& line, const std::string& home)
{
    const auto equals = line.find('=');
    if (equals == std::string::npos)
        return {};
    std::string value = line.substr(equals + 1);
    const auto first = value.find_first_not_of(whitespace);
    if (first == std::string::npos)
        return {};
    value = value.substr(first, value.find_last_not_of(whitespace) + 1 - first);
    if (value.front() == '"' || value.front() == '\'')
    {
        value.erase(0, 1);
        if (!value.empty() && (value.back() == '"' || value.back() == '\''))
            value.pop_back();
    }
    if (value.empty())
        return {};
    // With home "/home/u", "~/data" becomes "/home/u/data"; "~other" stays as it is.
    if (value == "~" || value.rfind("~/", 0) == 0)
        value = home + value.substr(1);
    std::error_code ignored;
    return fs::absolute(value, ignored);
}
} // namespace

fs::path userApplicationDataFolder()
{
    const std::string home = homeFolder();
    std::ifstream userDirs(home + "/.config/user-dirs.dirs");
    for (std::string line; std::getline(userDirs, line);)
    {
        const auto start = line.find_first_not_of(whitespace);
        if (start == std::string::npos || line.compare(start, 15, "XDG_CONFIG_HOME") != 0)
            continue;
        auto folder = folderNamedBy(replacedAll(line.substr(start), "$HOME", home), home);
        std::error_code ignored;
        if (!folder.empty() && fs::is_directory(folder, ignored))
            return folder;
    }
    return home + "/.config";
}

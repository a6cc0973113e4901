#pragma once

#include <filesystem>

// The per-user folder for application data, as JUCE's File::userApplicationDataDirectory gives it on
// Linux: the folder that an XDG_CONFIG_HOME line of ~/.config/user-dirs.dirs names, when it exists, else
// ~/.config. "~" is $HOME, or the account's home folder when HOME is not set. Like JUCE, it does not
// read the XDG_CONFIG_HOME environment variable.
std::filesystem::path userApplicationDataFolder();

#pragma once

#include "protocol/ValueResult.h"

#include <filesystem>
#include <string>

// The user name and password the bridge gives the broker, from a private file (mode 600) of lines
//   username: NAME
//   password: SECRET
// ('#' starts a comment); never from the command line, where every user of the machine can read them.
struct MqttCredentials
{
    std::string username;
    std::string password; // may be empty: a broker may take a user name alone

    static ValueResult<MqttCredentials> readFile(const std::filesystem::path& file);
    static ValueResult<MqttCredentials> parse(const std::string& text, const std::string& fileName);
};

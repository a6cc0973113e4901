/*
 * Reads a user name and password from text made of 'key: value' lines. readFile() fetches the text
 * and hands it to parse(), which stops at the first line it refuses; either way the reason travels
 * back in the ValueResult.
 */
#include "mqtt/MqttCredentials.h"

#include "server/PrivateFile.h"

#include <sstream>

namespace
{
std::string trimmed(const std::string& text)
{
    // '\r' is in the set because getline leaves it at the end of lines that end in CRLF.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}
} // namespace

ValueResult<MqttCredentials> MqttCredentials::readFile(const std::filesystem::path& file)
{
    const auto text = PrivateFile::read(file, "the credentials file");
    if (!text)
        return ValueResult<MqttCredentials>::refused(text.error());
    return parse(text.value(), file.string());
}

ValueResult<MqttCredentials> MqttCredentials::parse(const std::string& text, const std::string& fileName)
{
    using Parsed = ValueResult<MqttCredentials>;
    MqttCredentials credentials;
    bool haveUser = false;
    bool havePassword = false;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line))
    {
        ++number;
        const std::string content = trimmed(line);
        if (content.empty() || content.front() == '#')
            continue;
        // Only the first colon divides the line, so 'password: a:b' gives the value 'a:b'.
        const auto colon = content.find(':');
        const std::string key = colon == std::string::npos ? content : trimmed(content.substr(0, colon));
        const std::string value = colon == std::string::npos ? "" : trimmed(content.substr(colon + 1));
        const std::string where = fileName + ":" + std::to_string(number);
        if (colon == std::string::npos || (key != "username" && key != "password"))
            return Parsed::refused(where + ": expected 'username: NAME' or 'password: SECRET'");
        // The flag, not the stored text, marks a key as given, so a second line is refused even
        // when the first had an empty value.
        bool& seen = key == "username" ? haveUser : havePassword;
        if (seen)
            return Parsed::refused(where + ": '" + key + "' is given twice");
        seen = true;
        (key == "username" ? credentials.username : credentials.password) = value;
    }
    // An empty 'username:' line is refused like a missing one; a missing password line leaves the
    // password empty.
    if (!haveUser || credentials.username.empty())
        return Parsed::refused(fileName + ": holds no 'username: NAME' line");
    return Parsed::accepted(credentials);
}

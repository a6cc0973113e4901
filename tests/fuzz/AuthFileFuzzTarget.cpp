// Feeds arbitrary text through the reader of `oru serve`'s auth file: lines of a role and either a
// passphrase in clear or a scrypt hash of one. Whatever the file holds, it is read or refused with a
// reason that names the file, and never ends the server. What the reader accepts, the server starts
// with; and after `oru passwd` replaces the operator's line the file still reads, with that hash as
// the only operator and the viewers as they were.
//
// Input: the whole file.

#include "server/AccessControl.h"
#include "server/AuthFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace
{
void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

using Credentials = std::vector<AccessControl::Credential>;

const std::string fileName = "auth.txt";
// What `oru passwd` writes (a hash's check is never run here, so its key need not match anything).
const std::string someHash = "$scrypt$ln=15,r=8,p=3$c2FsdHNhbHQ=$a2V5a2V5a2V5a2V5a2V5a2V5";

std::vector<std::string> textsOf(const Credentials& credentials, Role role)
{
    std::vector<std::string> texts;
    for (const auto& credential : credentials)
        if (credential.role == role)
            texts.push_back(credential.text);
    return texts;
}

bool isTrimmed(const std::string& text)
{
    return text.find_first_of(" \t\r") != 0 &&
           (text.empty() || text.find_last_of(" \t\r") != text.size() - 1);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = AccessControl::parseAuthText(text, fileName);
    if (!read)
    {
        require(read.error().compare(0, fileName.size(), fileName) == 0);
        return 0;
    }
    const Credentials& credentials = read.value();
    require(!credentials.empty());
    Credentials hashed;
    for (const auto& credential : credentials)
    {
        require(credential.role == Role::Operator || credential.role == Role::Viewer);
        require(credential.line >= 1);
        require(credential.text.find('\n') == std::string::npos && isTrimmed(credential.text));
        if (credential.hashed())
            hashed.push_back(credential);
        else
            require(credential.text.size() >= AccessControl::minimumPassphraseLength);
    }
    // Hashes are taken as they are; clear passphrases would be hashed first, too slow to do here.
    if (!hashed.empty())
        AccessControl server(hashed); // throws, and so ends the input, if it refuses what was read

    const auto changed =
        AccessControl::parseAuthText(AuthFile::withCredential(text, Role::Operator, someHash));
    require(changed.ok());
    require(textsOf(changed.value(), Role::Operator) == std::vector<std::string>{someHash});
    require(textsOf(changed.value(), Role::Viewer) == textsOf(credentials, Role::Viewer));
    return 0;
}

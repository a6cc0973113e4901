// Feeds arbitrary text through the reader of `oru serve`'s auth file: lines of a role and either a
// passphrase in clear or a hash of one. Whatever the file holds, it is read or refused with a reason,
// and never ends the server.
//
// Input: the whole file.

#include "server/AccessControl.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace
{
void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto credentials = AccessControl::parseAuthText(text);
    if (!credentials)
        require(!credentials.error().empty());
    return 0;
}

#pragma once

#include "protocol/ValueResult.h"
#include "server/AccessControl.h"

#include <filesystem>
#include <string>
#include <string_view>

// Changes to an auth file as `oru passwd` makes them: one role's passphrase replaced by a hash, every
// other line (other roles, comments) kept as it was.
namespace AuthFile
{
// `text` with the lines of `role` replaced by one line "ROLE: SECRET" where the first of them was,
// or with that line added at the end.
std::string withCredential(std::string_view text, Role role, const std::string& secret);

// The auth file's text, "" when it does not exist yet; refused when it is not a regular file or too large.
ValueResult<std::string> read(const std::filesystem::path& file);

// Writes `text` as the new auth file: mode 600, the old file's owner and group kept, replaced whole by
// a rename so that a crash leaves the old file or the new one.
std::optional<std::string> save(const std::filesystem::path& file, const std::string& text);
} // namespace AuthFile

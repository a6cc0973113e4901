#pragma once

#include "protocol/ValueResult.h"

#include <filesystem>
#include <string>

// A file that holds a secret (a password, a token): read only when nobody but its owner can read or
// write it, so a secret never comes from a file that others could read or replace.
namespace PrivateFile
{
constexpr std::size_t maxBytes = std::size_t{64} * 1024;

// The file's text; refused, naming `what` ("the credentials file"), when it cannot be read, is open to
// its group or others, or is larger than maxBytes.
ValueResult<std::string> read(const std::filesystem::path& file, const std::string& what);
} // namespace PrivateFile

#pragma once

#include <optional>
#include <string>

// What a unit name may hold when a user gives one: the rules of the rename dialog, shared by every
// client that renames units. A unit's record has room for 31 bytes; names from users stay shorter.
namespace UnitNameRules
{
constexpr int maxNameLength = 29;
constexpr const char* allowedNameCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-. ";

// Why a new name breaks the rules (naming the offending characters), or nothing when it is allowed.
std::optional<std::string> whyNotAllowed(const std::string& name);
} // namespace UnitNameRules

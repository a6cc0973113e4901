#pragma once

#include <optional>
#include <string>

// The window needs an X display. Without one the framework fails deep inside its start-up, so the
// program checks first and explains itself instead.
namespace DisplayCheck
{
// Null when a display can be opened, otherwise the one line to print before exiting.
std::optional<std::string> problem(const char* programName);
} // namespace DisplayCheck

#pragma once

#include "ProjectVersion.h"

// The application's identity, shared by the window, the panel and the log banner.
namespace AppInfo
{
constexpr const char* applicationName = "KivaronOruRemote";
constexpr const char* applicationVersion = ProjectVersion::text;
constexpr const char* windowTitle = "Kivaron Oru Remote";
} // namespace AppInfo

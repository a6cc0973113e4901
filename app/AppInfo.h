#pragma once

// The application's identity, shared by the window, the panel and the log banner.
namespace AppInfo
{
constexpr const char* applicationName = "KivaronOruRemote";
constexpr const char* applicationVersion = "2.02";
constexpr const char* windowTitle = "Kivaron Oru Remote";
} // namespace AppInfo

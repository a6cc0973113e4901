#pragma once

#include "cli/UnitResolver.h"
#include "unit/UnitHub.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <string>
#include <vector>

// Options shared by the commands that act on units: how to find them and how long to wait.
struct UnitCommandOptions
{
    static constexpr int defaultScanTimeoutMs = 1000;
    static constexpr int defaultTimeoutMs = 5000;

    std::vector<std::string> targets;
    int scanTimeoutMs = defaultScanTimeoutMs;
    int timeoutMs = defaultTimeoutMs;
    bool json = false;

    ResolveOptions resolve() const { return {targets, std::chrono::milliseconds(scanTimeoutMs)}; }
    // The model waits as long for a change to show in a report as the command waits for an answer.
    UnitHubSettings hubSettings() const
    {
        UnitHubSettings settings;
        settings.confirmTimeout = std::chrono::milliseconds(timeoutMs);
        return settings;
    }
    std::chrono::steady_clock::time_point deadlineFromNow() const
    {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
};

void addJsonFlag(CLI::App* command, bool& json);
// The required UNIT argument of a command that acts on one unit.
void addUnitArgument(CLI::App* command, std::string& unit);
void addUnitCommandOptions(CLI::App* command, UnitCommandOptions& options);

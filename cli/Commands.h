#pragma once

#include "cli/CliContext.h"

#include <CLI/CLI.hpp>

// Each command adds itself to the program as a subcommand; its callback does the work and throws
// CliError to end with another exit code than 0. One file per command (or group of commands).
void addScanCommand(CLI::App& app, CliContext& context);
void addStatusCommand(CLI::App& app, CliContext& context);
void addStateCommands(CLI::App& app, CliContext& context); // mute, unmute, attenuate
void addAdminCommands(CLI::App& app, CliContext& context); // rename, identify
void addWatchCommand(CLI::App& app, CliContext& context);
void addOscCommand(CLI::App& app, CliContext& context); // osc/OscCommand.cpp
void addServeCommand(CLI::App& app, CliContext& context);
void addPasswdCommand(CLI::App& app, CliContext& context); // the auth file of serve
void addMqttCommand(CLI::App& app, CliContext& context);
void addShowFileCommands(CLI::App& app, CliContext& context); // show, snapshot, group

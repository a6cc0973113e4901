#pragma once

#include "cli/CliContext.h"

// The oru program: parses the command line, runs one command and returns its exit code.
int runOru(int argc, char** argv, CliContext& context);

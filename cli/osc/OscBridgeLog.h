#pragma once

#include "log/FileLog.h"

// The OSC bridge's own log, oru-osc.log, beside the app's log in the same per-user folder: a bridge that
// logs a flood of bad packets trims only its own file. Its banner names the bridge and its version.
// Created on first use; lives as long as the process.
FileLog& oscBridgeLog();

#pragma once

#include "discovery/InterfaceSource.h"

#include <iostream>
#include <string>

// What every command shares: where output goes and how the machine's own addresses are found.
struct CliContext
{
    std::ostream& out = std::cout; // data only: table rows or JSON lines
    std::ostream& err = std::cerr; // messages, warnings, summaries, progress
    InterfaceSource interfaces = systemInterfaceSource();
    bool errIsTerminal = false; // progress lines only on a terminal

    void warn(const std::string& message) const { err << "oru: warning: " << message << "\n"; }
    void note(const std::string& message) const { err << "oru: " << message << "\n"; }
};

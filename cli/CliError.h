#pragma once

#include <stdexcept>
#include <string>

// The exit codes of oru, documented in `oru --help` and the README. Scripts rely on them.
enum ExitCode : int
{
    ExitSuccess = 0,
    ExitNotFound = 1,     // nothing found, or a unit did not answer in time
    ExitUsage = 2,        // bad command line or value (channel, dB, name, target)
    ExitNotConfirmed = 3, // the unit answered, but its report does not show the change
    ExitAmbiguous = 4,    // a unit name matched more than one unit
    ExitFailure = 5,      // the system refused something (sockets, descriptors, signals)
    ExitBusy = 6,         // the show file is locked by another program: nothing changed, try again
    ExitSoftware = 70     // an internal error: a fault in oru itself (EX_SOFTWARE of sysexits.h)
};

// An error that ends the command: the message goes to standard error, the code is the exit code.
class CliError : public std::runtime_error
{
public:
    CliError(ExitCode status, const std::string& message) : std::runtime_error(message), code(status) {}
    ExitCode exitCode() const { return code; }

private:
    ExitCode code;
};

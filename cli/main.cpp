// oru: the command-line companion of Kivaron Oru Remote.
#include "cli/OruCli.h"
#include "cli/ScanRunner.h"

#include <unistd.h>

int main(int argc, char** argv)
{
    raiseOpenFileLimit();
    CliContext context;
    context.errIsTerminal = isatty(STDERR_FILENO) == 1;
    return runOru(argc, argv, context);
}

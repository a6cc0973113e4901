// oru: the command-line companion of Kivaron Oru Remote.
#include "cli/CliError.h"
#include "cli/OruCli.h"
#include "link/OpenFileLimit.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace
{
// Set on test rigs and shared machines: the machine's own networks are off limits, so a command
// that would read the interface list (no targets, or an interface name) stops instead of probing.
bool localNetworksOffLimits()
{
    const char* value = std::getenv("ORU_NO_LOCAL_NETWORKS");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}
} // namespace

int main(int argc, char** argv)
{
    const OpenFileLimit files = raiseOpenFileLimit(descriptorsForLinks(MaxControlLinks));
    if (!files.enough())
        std::cerr << "oru: warning: "
                  << files.shortfallText(std::to_string(MaxControlLinks) + " control links") << "\n";
    CliContext context;
    context.errIsTerminal = isatty(STDERR_FILENO) == 1;
    if (localNetworksOffLimits())
        context.interfaces = []() -> std::vector<InterfaceAddress>
        {
            throw CliError(ExitUsage, "ORU_NO_LOCAL_NETWORKS is set: give explicit address targets, the "
                                      "machine's own networks are not scanned");
        };
    return runOru(argc, argv, context);
}

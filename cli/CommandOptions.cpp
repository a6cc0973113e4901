/*
 * Registers the arguments and options that several commands share, so that they read and behave
 * alike. CLI11 writes the parsed values straight into the variables passed in, so these must still
 * exist when the command line is parsed.
 */
#include "cli/CommandOptions.h"

void addJsonFlag(CLI::App* command, bool& json)
{
    command->add_flag("--json", json, "one JSON object per line on standard output (shape: see the README)");
}

void addUnitArgument(CLI::App* command, std::string& unit)
{
    command->add_option("UNIT", unit, "IPv4 address, MAC address or name of a unit")->required();
}

void addUnitCommandOptions(CLI::App* command, UnitCommandOptions& options)
{
    command
        ->add_option(
            "-t,--target", options.targets,
            "where to look for a unit given by MAC or name: IPv4 address, CIDR block (/16 to /32) or "
            "interface; repeatable (default: the /24 of every own non-loopback address)")
        ->type_name("TARGET");
    // Zero and values above 600000 ms (ten minutes) are refused while parsing. The default shown
    // in the help is the value the field holds at this moment, so set it beforehand.
    command
        ->add_option("--scan-timeout", options.scanTimeoutMs,
                     "time-out of each discovery probe while finding units")
        ->type_name("MS")
        ->check(CLI::Range(1, 600000))
        ->capture_default_str();
    command
        ->add_option("--timeout", options.timeoutMs,
                     "how long to wait for the control link to come up and for each answer of the unit")
        ->type_name("MS")
        ->check(CLI::Range(1, 600000))
        ->capture_default_str();
    addJsonFlag(command, options.json);
}

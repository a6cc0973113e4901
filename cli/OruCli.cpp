/*
 * Builds the command line, runs the chosen command and turns whatever it throws into a message and
 * an exit code. runOru gives the add functions the same context and then calls parse, and CLI11
 * runs the subcommand's callback inside that call. The try block around parse therefore covers the
 * command's whole work, not just the reading of its arguments. A command that returns without
 * throwing ends in ExitSuccess.
 */
#include "cli/OruCli.h"

#include "ProjectVersion.h"
#include "cli/CliError.h"
#include "cli/Commands.h"

#include <boost/system/system_error.hpp>

#include <new>
#include <system_error>

namespace
{
// Ends the help text of the program. Nothing ties this text to the exit code constants, so a
// change to those has to be repeated here.
const char* const exitCodeText =
    "Exit codes:\n"
    "  0  success\n"
    "  1  nothing found, or a unit did not answer in time\n"
    "  2  usage error (command line, channel, dB value, name, target)\n"
    "  3  the unit answered, but its report does not show the change\n"
    "  4  a unit name matched more than one unit\n"
    "  5  the system refused something (sockets, descriptors, signals)\n"
    "  6  the show file is locked by another program (nothing changed; try again)\n"
    "  70 internal error in oru (please report it)";

std::string versionText()
{
    return std::string("oru ") + ProjectVersion::text;
}
} // namespace

int runOru(int argc, char** argv, CliContext& context)
{
    CLI::App app("oru: find and control Kivaron Oru units from scripts and terminals.", "oru");
    app.set_version_flag("--version", versionText(), "print the version and exit");
    // Without a subcommand parse throws a ParseError, which ends in ExitUsage below.
    app.require_subcommand(1);
    app.footer(std::string("Run 'oru COMMAND --help' for the options of a command.\n"
                           "UNIT is an IPv4 address, a MAC address or a unit name.\n"
                           "Data goes to standard output, messages to standard error.\n\n") +
               exitCodeText);

    addScanCommand(app, context);
    addStatusCommand(app, context);
    addStateCommands(app, context);
    addAdminCommands(app, context);
    addWatchCommand(app, context);
    addOscCommand(app, context);
    addServeCommand(app, context);
    addPasswdCommand(app, context);
    addMqttCommand(app, context);
    addShowFileCommands(app, context);

    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::CallForHelp& request)
    {
        // The help and version requests derive from ParseError in CLI11, so their handlers must
        // stand before its own; after it, asking for help would end as a usage error.
        return app.exit(request, context.out, context.err);
    }
    catch (const CLI::CallForAllHelp& request)
    {
        return app.exit(request, context.out, context.err);
    }
    catch (const CLI::CallForVersion& request)
    {
        context.out << versionText() << "\n";
        return ExitSuccess;
    }
    catch (const CLI::ParseError& error)
    {
        context.err << "oru: " << error.what() << "\nRun 'oru --help' for usage.\n";
        return ExitUsage;
    }
    catch (const CliError& error)
    {
        context.err << "oru: " << error.what() << "\n";
        return error.exitCode();
    }
    // Out of descriptors, threads or memory while setting something up: the system refused it.
    catch (const boost::system::system_error& error)
    {
        // This type and the two after it derive from std::exception. Behind the general handler, a
        // refused socket would be reported as an internal error with ExitSoftware.
        context.err << "oru: " << error.what() << "\n";
        return ExitFailure;
    }
    catch (const std::system_error& error)
    {
        context.err << "oru: " << error.what() << "\n";
        return ExitFailure;
    }
    catch (const std::bad_alloc&)
    {
        context.err << "oru: out of memory\n";
        return ExitFailure;
    }
    catch (const std::exception& error)
    {
        context.err << "oru: internal error: " << error.what() << "\n";
        return ExitSoftware;
    }
    catch (...)
    {
        context.err << "oru: internal error: an unknown exception\n";
        return ExitSoftware;
    }
    return ExitSuccess;
}

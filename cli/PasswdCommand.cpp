/*
 * Turns a typed or piped passphrase into a hash in the auth file. runPasswd reads the present
 * file, obtains the passphrase, checks it, builds the new text in memory and parses that text
 * before saving it. Writing is the last step, so a failure in an earlier one leaves the file as it
 * was.
 */
#include "cli/CliError.h"
#include "cli/Commands.h"
#include "server/AccessControl.h"
#include "server/AuthFile.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

namespace
{
const char* const passwdHelp =
    "Stores ROLE's passphrase in the auth file of 'oru serve --auth-file FILE' as a scrypt hash: the\n"
    "lines of that role are replaced by one, every other line is kept, and the file is made private\n"
    "(mode 600). The file is made when it does not exist. On a terminal the passphrase is asked for\n"
    "twice and not shown; otherwise the first line of standard input is the passphrase. A passphrase\n"
    "needs at least 8 characters. Run it on a file with clear-text passphrases to convert them.";

struct PasswdOptions
{
    std::string file;
    std::string role;
};

// One line from the terminal with echo off; the line break the user typed is echoed back.
std::string askQuietly(const std::string& prompt)
{
    std::cerr << prompt << std::flush;
    termios saved{};
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal)
    {
        // Echo alone is switched off, on a copy, so that the saved settings can be put back.
        // TCSAFLUSH also drops input not yet read: keys typed before the prompt do not get into
        // the passphrase.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    // Restored before `got` is looked at, so the throw at end of input does not leave the terminal
    // without echo.
    if (terminal)
    {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << "\n";
    }
    if (!got)
        throw CliError(ExitUsage, "no passphrase given");
    return line;
}

std::string readPassphrase(const std::string& role)
{
    if (::isatty(STDIN_FILENO) == 0)
    {
        std::string line;
        if (!std::getline(std::cin, line))
            throw CliError(ExitUsage, "no passphrase on standard input");
        // getline removes '\n' alone, so a line ending in CR LF still carries '\r': nine
        // characters read here are a passphrase of eight.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return line;
    }
    std::string first = askQuietly("New " + role + " passphrase: ");
    if (askQuietly("The same again: ") != first)
        throw CliError(ExitUsage, "the two passphrases differ; nothing was changed");
    return first;
}

void runPasswd(const PasswdOptions& options, const CliContext& context)
{
    // IsMember in addPasswdCommand lets two words through, so whatever is not operator is viewer
    // here.
    const Role role = options.role == "operator" ? Role::Operator : Role::Viewer;
    // Read before the prompt, so an unreadable file ends the command before anything is typed.
    const auto current = AuthFile::read(options.file);
    if (!current)
        throw CliError(ExitUsage, current.error());
    const std::string passphrase = readPassphrase(options.role);
    if (passphrase.size() < AccessControl::minimumPassphraseLength)
        throw CliError(ExitUsage, "a passphrase needs at least " +
                                      std::to_string(AccessControl::minimumPassphraseLength) +
                                      " characters; nothing was changed");
    // The length check above must come first: front() and back() need a string that is not empty.
    if (passphrase.find_first_of("\n\r") != std::string::npos || passphrase.front() == ' ' ||
        passphrase.back() == ' ')
        throw CliError(ExitUsage, "a passphrase cannot begin or end with a space; nothing was changed");
    const std::string text =
        AuthFile::withCredential(current.value(), role, AccessControl::hashPassphrase(passphrase));
    // What is written must be what oru serve then reads.
    if (const auto check = AccessControl::parseAuthText(text, options.file); !check)
        throw CliError(ExitUsage, check.error() + "; nothing was changed");
    // A value returned by save is the text of its error.
    if (const auto failed = AuthFile::save(options.file, text))
        throw CliError(ExitFailure, *failed);
    context.note(options.role + " passphrase stored as a hash in " + options.file);
}
} // namespace

void addPasswdCommand(CLI::App& app, CliContext& context)
{
    // CLI11 calls the callback during parse, after this function has returned, so the callback
    // shares ownership of the options. The context is held by reference and must outlive the
    // parse.
    auto options = std::make_shared<PasswdOptions>();
    auto* command = app.add_subcommand("passwd", "store a passphrase of oru serve's auth file as a hash");
    command->footer(passwdHelp);
    command->add_option("FILE", options->file, "the auth file")->required()->type_name("FILE");
    command->add_option("ROLE", options->role, "operator or viewer")
        ->required()
        ->type_name("ROLE")
        ->check(CLI::IsMember({"operator", "viewer"}));
    command->callback([options, &context] { runPasswd(*options, context); });
}

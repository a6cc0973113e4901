/*
 * Registers the OSC options with CLI11 and later turns the parsed values into bridge settings and
 * a list of addresses to scan. The add functions bind options to the caller's variables, which
 * CLI11 fills while parsing, so these must outlive the parse and the other two functions belong
 * after it. bridgeSettings() checks the texts that CLI11 took as they were and stops at the first
 * bad one with a CliError that names the option. scanAddresses() merges the targets with the
 * addresses stored in a show file.
 */
#include "cli/osc/OscSetup.h"

#include "cli/CliError.h"
#include "cli/Targets.h"
#include "show/ShowStore.h"

#include <boost/asio/io_context.hpp>

#include <set>

namespace OscSetup
{
namespace
{
using boost::asio::ip::udp;

// Splits at the last colon and looks the host up, waiting for the answer. "desk:9000" gives host
// "desk" and port 9000, while "desk", ":9000" and "desk:" are refused before any lookup.
udp::endpoint feedbackTarget(const std::string& text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        throw CliError(ExitUsage, "--feedback " + text + ": expected HOST:PORT");
    const std::string host = text.substr(0, colon);
    int port = 0;
    try
    {
        std::size_t used = 0;
        port = std::stoi(text.substr(colon + 1), &used);
        // stoi stops quietly at the first character that is no digit: for "90x0" it returns 90
        // with used at 2 of 4 characters. Port 0 then fails the range check below.
        if (used != text.size() - colon - 1)
            port = 0;
    }
    catch (const std::exception&)
    {
        // stoi throws when there is no number or it overflows an int; both end in the same range
        // error as a port of 0.
        port = 0;
    }
    if (port < 1 || port > 65535)
        throw CliError(ExitUsage, "--feedback " + text + ": the port must be 1 to 65535");
    boost::asio::io_context io;
    udp::resolver resolver(io);
    boost::system::error_code error;
    // Limited to IPv4, so a host with only IPv6 addresses counts as unresolvable. The call is
    // synchronous, which is why the io_context never has to run.
    const auto results = resolver.resolve(udp::v4(), host, std::to_string(port), error);
    if (error || results.empty())
        throw CliError(ExitUsage, "--feedback " + text + ": cannot resolve " + host);
    // A name with several addresses yields just the first one the resolver returned.
    return results.begin()->endpoint();
}
} // namespace

void addOptions(CLI::App* command, Options& options, const std::string& portOption,
                const std::string& bindOption)
{
    if (!portOption.empty())
        command->add_option(portOption, options.port, "UDP port to listen on for OSC")
            ->type_name("PORT")
            ->check(CLI::Range(1, 65535))
            ->capture_default_str();
    command
        ->add_option(bindOption, options.bind,
                     "IPv4 address to listen on for OSC (not loopback: anyone reaching it "
                     "controls the units)")
        ->type_name("ADDRESS")
        ->capture_default_str();
    command
        ->add_option("--feedback", options.feedback,
                     "send the units' state to this OSC receiver (repeatable)")
        ->type_name("HOST:PORT")
        // One value per --feedback, so the targets that follow are never taken for receivers.
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command
        ->add_option("--allow", options.allow,
                     "also take OSC from senders in this IPv4 block (repeatable; loopback and the "
                     "feedback targets' hosts always may)")
        ->type_name("CIDR")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void addScanOptions(CLI::App* command, int& rescanSeconds, int& scanTimeoutMs, const std::string& whenAsked)
{
    command
        ->add_option("--rescan", rescanSeconds,
                     "scan the targets again this often (0: only " + whenAsked + ")")
        ->type_name("SECONDS")
        ->check(CLI::Range(0, 86400))
        ->capture_default_str();
    command->add_option("--scan-timeout", scanTimeoutMs, "time-out of each probe")
        ->type_name("MS")
        ->check(CLI::Range(1, 600000))
        ->capture_default_str();
}

OscBridgeSettings bridgeSettings(const Options& options, const std::string& bindOption)
{
    OscBridgeSettings settings;
    // A port given on the command line has passed the 1 to 65535 check, so the narrowing to 16
    // bits loses nothing.
    settings.port = static_cast<uint16_t>(options.port);
    settings.bindAddress = options.bind;
    boost::system::error_code badAddress;
    // Accepts numeric addresses only, not host names. The parsed form is needed for the loopback
    // test on each feedback target.
    const auto bindAddress = boost::asio::ip::make_address_v4(options.bind, badAddress);
    if (badAddress)
        throw CliError(ExitUsage, bindOption + " " + options.bind + ": not an IPv4 address");
    for (const auto& text : options.feedback)
    {
        const auto target = feedbackTarget(text);
        // Feedback leaves from the OSC socket, which reaches no other host when it is bound to loopback.
        if (bindAddress.is_loopback() && !target.address().is_loopback())
            throw CliError(ExitUsage, "--feedback " + text + " is not reachable from " + bindOption + " " +
                                          options.bind + "; bind an address that reaches it");
        settings.feedbackTargets.push_back(target);
    }
    for (const auto& text : options.allow)
    {
        const auto block = AddressBlock::parse(text);
        if (!block)
            throw CliError(ExitUsage,
                           "--allow " + text + ": expected an IPv4 address or block such as 192.168.1.0/24");
        settings.allowedSenders.push_back(*block);
    }
    return settings;
}

std::vector<boost::asio::ip::address_v4> scanAddresses(const std::vector<std::string>& targets,
                                                       const std::string& showFile, const CliContext& context)
{
    auto addresses = targets.empty() ? Targets::defaults(context.interfaces)
                                     : Targets::expand(targets, context.interfaces);
    if (!showFile.empty())
    {
        // The show's units are looked for where it last saw them too.
        const auto loaded = ShowStore(showFile).load();
        if (!loaded)
            throw CliError(ExitUsage, loaded.error());
        // Addresses already on the scan list, held as integers, so that a unit within the scanned
        // range is not added a second time.
        std::set<uint32_t> known;
        for (const auto& address : addresses)
            known.insert(address.to_uint());
        for (const auto& [mac, unit] : loaded.value().units)
        {
            boost::system::error_code bad;
            const auto address = boost::asio::ip::make_address_v4(unit.address, bad);
            // insert().second is true only for a new address, so two units stored with the same
            // one add it once. Text that does not parse is skipped without an error. New addresses
            // go to the end, after the targets.
            if (!bad && known.insert(address.to_uint()).second)
                addresses.push_back(address);
        }
    }
    // Tested after the show's units are merged, so a show with usable addresses is enough even
    // when the machine offers no network of its own.
    if (addresses.empty())
        throw CliError(ExitNotFound,
                       "this machine has no IPv4 address outside loopback to scan; give a TARGET");
    return addresses;
}
} // namespace OscSetup

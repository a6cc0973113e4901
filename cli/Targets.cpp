/*
 * Turns the targets given to a command, or the machine's own interfaces, into a flat list of IPv4
 * addresses to probe. Each target goes down one of three paths, tried in the order block, single
 * address, interface name, and a target that fits none ends in a CliError with ExitUsage. Block
 * arithmetic is done here, while interface addresses are expanded by buildProbeAddresses. Both
 * public list builders drop duplicates but keep first-seen order, so the order of targets decides
 * the order of probing.
 */
#include "cli/Targets.h"

#include "cli/CliError.h"
#include "discovery/ProbeAddresses.h"

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <set>

using boost::asio::ip::address_v4;

namespace
{
std::optional<address_v4> parseAddress(const std::string& text)
{
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v4(text, error);
    if (error)
        return std::nullopt;
    return address;
}

// Text that does not parse as IPv4 is skipped without an error, so the result can be shorter than
// the input.
std::vector<address_v4> toAddresses(const std::vector<std::string>& texts)
{
    std::vector<address_v4> addresses;
    addresses.reserve(texts.size());
    for (const auto& text : texts)
        if (const auto address = parseAddress(text))
            addresses.push_back(*address);
    return addresses;
}

std::vector<address_v4> cidrTarget(const std::string& target, std::size_t slash)
{
    const auto base = parseAddress(target.substr(0, slash));
    const std::string prefixText = target.substr(slash + 1);
    // At most two digits are let through, which keeps std::stoi from throwing on an empty, signed
    // or huge prefix.
    const bool digits =
        !prefixText.empty() && prefixText.size() <= 2 &&
        std::all_of(prefixText.begin(), prefixText.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!base || !digits)
        throw CliError(ExitUsage,
                       "target '" + target + "' is not an IPv4 address, a CIDR block or an interface");
    const int prefix = std::stoi(prefixText);
    if (prefix < Targets::widestPrefix || prefix > Targets::narrowestPrefix)
        throw CliError(ExitUsage, "target '" + target + "': a block must be /" +
                                      std::to_string(Targets::widestPrefix) + " to /" +
                                      std::to_string(Targets::narrowestPrefix));
    // The base may have host bits set; blockHosts masks them off.
    return Targets::blockHosts(*base, prefix);
}

std::vector<address_v4> interfaceTarget(const std::string& name, const InterfaceSource& interfaces)
{
    std::vector<std::string> own;
    // Kept apart from own so that an unknown name and an interface without IPv4 get different
    // messages.
    bool known = false;
    for (const auto& entry : interfaces ? interfaces() : std::vector<InterfaceAddress>{})
    {
        if (entry.name != name)
            continue;
        known = true;
        if (entry.family == AF_INET && std::find(own.begin(), own.end(), entry.ipv4) == own.end())
            own.push_back(entry.ipv4);
    }
    if (!known)
        throw CliError(ExitUsage,
                       "target '" + name + "' is not an IPv4 address, a CIDR block or an interface");
    if (own.empty())
        throw CliError(ExitUsage, "interface '" + name + "' has no IPv4 address");
    return toAddresses(buildProbeAddresses(own));
}
} // namespace

namespace Targets
{
std::vector<address_v4> blockHosts(const address_v4& base, int prefix)
{
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    const uint32_t network = base.to_uint() & mask;
    const uint32_t last = network | ~mask;
    uint32_t first = network;
    uint32_t end = last;
    if (prefix <= 30)
    {
        ++first;
        --end;
    }
    std::vector<address_v4> hosts;
    hosts.reserve(end - first + 1);
    for (uint64_t value = first; value <= end; ++value)
        hosts.emplace_back(static_cast<uint32_t>(value));
    return hosts;
}

std::vector<address_v4> expand(const std::vector<std::string>& targets, const InterfaceSource& interfaces)
{
    std::vector<address_v4> all;
    std::set<uint32_t> seen;
    for (const auto& target : targets)
    {
        std::vector<address_v4> addresses;
        if (const auto slash = target.find('/'); slash != std::string::npos)
            addresses = cidrTarget(target, slash);
        else if (const auto single = parseAddress(target))
            addresses = {*single};
        else
            addresses = interfaceTarget(target, interfaces);
        for (const auto& address : addresses)
            if (seen.insert(address.to_uint()).second)
                all.push_back(address);
    }
    return all;
}

std::vector<address_v4> defaults(const InterfaceSource& interfaces)
{
    std::vector<std::string> own;
    // An unset interface source counts as a machine without interfaces and leads to an empty list.
    for (const auto& entry : interfaces ? interfaces() : std::vector<InterfaceAddress>{})
    {
        const bool usable =
            entry.family == AF_INET && !entry.loopback && entry.ipv4.find('.') != std::string::npos;
        if (usable && std::find(own.begin(), own.end(), entry.ipv4) == own.end())
            own.push_back(entry.ipv4);
    }
    std::vector<address_v4> all;
    std::set<uint32_t> seen;
    for (const auto& address : toAddresses(buildProbeAddresses(own)))
        if (seen.insert(address.to_uint()).second)
            all.push_back(address);
    return all;
}
} // namespace Targets

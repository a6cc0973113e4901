#pragma once

#include "discovery/InterfaceSource.h"

#include <boost/asio/ip/address_v4.hpp>

#include <string>
#include <vector>

// Which addresses a command probes. A target is an IPv4 address, a CIDR block from /16 to /32, or
// the name of an interface (the /24 block of each of its IPv4 addresses, the address itself left
// out, as the app scans). Without targets: the /24 block of every own non-loopback address.
namespace Targets
{
constexpr int narrowestPrefix = 32;
constexpr int widestPrefix = 16;

// Every address of every target, in order, each once. Throws CliError (usage) for a target that is
// none of the three forms, or an interface without IPv4 addresses.
std::vector<boost::asio::ip::address_v4> expand(const std::vector<std::string>& targets,
                                                const InterfaceSource& interfaces);

// The app's rule. Empty when the machine has no non-loopback IPv4 address.
std::vector<boost::asio::ip::address_v4> defaults(const InterfaceSource& interfaces);

// The hosts of a CIDR block: without network and broadcast address up to /30, every address of /31
// and /32.
std::vector<boost::asio::ip::address_v4> blockHosts(const boost::asio::ip::address_v4& base, int prefix);
} // namespace Targets

#pragma once

#include "discovery/InterfaceSource.h"

#include <string>
#include <vector>

// How a scan turns the interface list into the addresses it probes.

// Prints "Interface: ...\tAddress: ... (LoopBack: n)" for every IPv4 entry and returns the
// distinct IPv4 addresses of interfaces without the loopback flag, in list order.
std::vector<std::string> collectOwnAddresses(const std::vector<InterfaceAddress>& interfaces);

// Every host address h = 1..254 of each own address's /24 block, ascending, without that own
// address itself. Own addresses that are not dotted quads are skipped.
std::vector<std::string> buildProbeAddresses(const std::vector<std::string>& ownAddresses);

#pragma once

#include <functional>
#include <string>
#include <vector>

// One entry of the machine's interface address list.
struct InterfaceAddress
{
    std::string name;
    int family = -1;  // AF_INET, AF_INET6, ... or -1 for an entry without an address
    std::string ipv4; // dotted decimal, only for AF_INET
    bool loopback = false;
};

// Where a scan learns the machine's own addresses; tests and tools inject their own list.
using InterfaceSource = std::function<std::vector<InterfaceAddress>()>;

// The real list (getifaddrs); empty when it cannot be read.
InterfaceSource systemInterfaceSource();

#pragma once

#include "discovery/InterfaceSource.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <boost/asio/ip/address_v4.hpp>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// Helpers shared by the discovery tests and the app's scan tests. Every scan under test gets its
// interface list from here, never from the machine.
namespace discoverytest
{

inline InterfaceSource interfacesWith(std::vector<InterfaceAddress> list)
{
    return [list] { return list; };
}

inline InterfaceAddress ethernet(const std::string& name, const std::string& ipv4)
{
    return {name, AF_INET, ipv4, false};
}

// A unit whose MAC ends in its address's octets, so every test address has its own unit id.
inline SimUnitConfig unitAt(const std::string& address, const std::string& name = "Oru Test",
                            int32_t deviceType = DeviceTypeOru24)
{
    SimUnitConfig config;
    config.address = address;
    config.deviceType = deviceType;
    config.name = name;
    const auto octets = boost::asio::ip::make_address_v4(address).to_bytes();
    config.mac = {0x00, 0x1b, octets[0], octets[1], octets[2], octets[3]};
    return config;
}

// Connections a unit's discovery service accepted, whether it served them or not.
inline int discoveryConnections(const UnitSimulator& sim, const std::string& address)
{
    int count = 0;
    for (const auto& event : sim.events())
    {
        if (event.address == address && (event.is(SimEvent::Discovery, SimEvent::Connect) ||
                                         event.is(SimEvent::Discovery, SimEvent::Refused)))
            ++count;
    }
    return count;
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::chrono::milliseconds elapsedSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

} // namespace discoverytest

#pragma once

#include "tools/oru-unit-sim/SimUnitConfig.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace checker
{
// Another controller on a unit's control port, as a second laptop would be: on a connection of its own
// it asks for the unit's state and sets it whole with its change applied, at once (a read-modify-write
// of its own). Blocking; one thread at a time.
class SecondController
{
public:
    SecondController(std::string unitAddress, int32_t unitDeviceType);

    // The state it set, or nothing when the unit could not be reached or did not answer.
    std::optional<SimUnitState> write(const std::function<void(SimUnitState&)>& change);
    // Its own port of every connection it made, which the unit logs as the peer's.
    const std::vector<uint16_t>& localPorts() const { return ports; }
    void close();

private:
    bool connect();
    std::optional<SimUnitState> readReport();

    const std::string address;
    const int32_t deviceType;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket;
    std::vector<uint16_t> ports;
};
} // namespace checker

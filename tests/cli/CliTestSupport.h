#pragma once

#include "protocol/UnitRecord.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Helpers shared by the oru tests. Every test has its own block 127.77.<n>.0/24, so tests can run
// side by side; nothing is ever sent outside 127.0.0.0/8.
namespace clitest
{
inline std::string address(int block, int host)
{
    return "127.77." + std::to_string(block) + "." + std::to_string(host);
}

inline SimUnitConfig unit(const std::string& at, int32_t deviceType, const std::string& name)
{
    SimUnitConfig config;
    config.address = at;
    config.deviceType = deviceType;
    config.name = name;
    return config;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

inline nlohmann::ordered_json parseLine(const std::string& line)
{
    return nlohmann::ordered_json::parse(line, nullptr, false);
}

// UnitState messages the simulator received on its control services since event index `from`.
inline std::vector<SimEvent> unitStatesReceived(const UnitSimulator& sim, std::size_t from = 0)
{
    std::vector<SimEvent> found;
    const auto events = sim.events();
    for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].isMessage(SimEvent::Control, UnitStateMessage))
            found.push_back(events[i]);
    return found;
}

inline std::size_t connectionsSeen(const UnitSimulator& sim)
{
    std::size_t count = 0;
    for (const auto& event : sim.events())
        if (event.kind == SimEvent::Connect)
            ++count;
    return count;
}

// A discovery service that answers every request with a fixed record: a unit whose record names
// another address than the one it answers on.
class FixedRecordResponder
{
public:
    FixedRecordResponder(const std::string& at, const UnitRecord& answer)
        : acceptor(io, {boost::asio::ip::make_address_v4(at), DiscoveryPort}), record(answer)
    {
        acceptNext();
        worker = std::thread([this] { io.run(); });
    }
    ~FixedRecordResponder()
    {
        io.stop();
        worker.join();
    }

private:
    void acceptNext()
    {
        acceptor.async_accept(
            [this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket)
            {
                if (error)
                    return;
                auto peer = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
                auto request = std::make_shared<std::array<uint8_t, 12>>();
                boost::asio::async_read(
                    *peer, boost::asio::buffer(*request),
                    [this, peer, request](const boost::system::error_code& readError, std::size_t)
                    {
                        if (!readError)
                            boost::asio::async_write(*peer, boost::asio::buffer(record.bytes),
                                                     [peer](auto, auto) {});
                    });
                acceptNext();
            });
    }

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    const UnitRecord record;
    std::thread worker;
};
} // namespace clitest

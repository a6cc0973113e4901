/*
 * Plays a rival controller that reads a unit's state, changes it and writes it back whole. A write
 * connects when no socket is open, throws away input that is already waiting, asks for the state,
 * reads until a state report arrives and sends the changed state. When a step of the exchange
 * fails, the socket is closed, so the next write starts on a new connection with nothing left
 * over. Each successful connection adds its local port to a list that outlives the socket.
 */
#include "tests/unit/checker/SecondController.h"

#include "protocol/MessageCatalogue.h"
#include "protocol/PacketBuilder.h"
#include "protocol/PacketHeader.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

namespace checker
{
namespace
{
// A null state gives a packet without state values, as the status request needs. The builder
// reports the length it used, and the fixed buffer is cut to that.
std::vector<uint8_t> packet(int32_t deviceType, int32_t messageType, const SimUnitState* state)
{
    OruPacketTxItem item;
    item.messageType = messageType;
    if (state != nullptr)
    {
        std::copy(state->mutes.begin(), state->mutes.end(), item.body.begin());
        item.body[UnitStateAttenuationOffset] = state->attenuation;
    }
    std::array<uint8_t, MaxPacketSize> out{};
    std::size_t length = 0;
    const PacketBuilder build(deviceType);
    build(item, out, length);
    return std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
}
} // namespace

SecondController::SecondController(std::string unitAddress, int32_t unitDeviceType)
    : address(std::move(unitAddress)), deviceType(unitDeviceType), socket(io)
{
}

bool SecondController::connect()
{
    // An open socket is reused without testing the peer. A connection that has died shows up as an
    // error in the exchange that follows, which closes it.
    if (socket.is_open())
        return true;
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address_v4(address), controlPortFor(deviceType)}, error);
    if (error)
    {
        socket.close(error);
        return false;
    }
    // Small packets leave at once instead of waiting to be merged with later ones, which keeps the
    // gap between the read and the set short.
    socket.set_option(boost::asio::ip::tcp::no_delay(true), error);
    // A unit that does not answer must not hold the history up.
    timeval limit{1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ports.push_back(socket.local_endpoint(error).port());
    return true;
}

void SecondController::close()
{
    boost::system::error_code ignored;
    socket.close(ignored);
}

std::optional<SimUnitState> SecondController::readReport()
{
    for (;;)
    {
        std::array<uint8_t, HeaderSize> head{};
        boost::system::error_code error;
        boost::asio::read(socket, boost::asio::buffer(head), error);
        if (error)
            return std::nullopt;
        const PacketHeader header = PacketHeader::decodeFrom(head.data());
        // The length comes from the wire, so it is bounded before memory is reserved for it. After
        // this return the body is still unread in the stream, so the caller has to close the
        // connection.
        if (header.bodyLength > MaxAnnouncedBodyLength)
            return std::nullopt;
        std::vector<uint8_t> body(header.bodyLength);
        boost::asio::read(socket, boost::asio::buffer(body), error);
        if (error)
            return std::nullopt;
        // The body has already been read in full, so skipping the message leaves the stream at the
        // start of the next header.
        if (header.messageType != UnitStateMessage || body.size() != UnitStateBodySize)
            continue; // an answer to another question
        SimUnitState state;
        for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
            state.mutes[channel] = body[channel] != 0 ? 1 : 0;
        state.attenuation = body[UnitStateAttenuationOffset];
        return state;
    }
}

std::optional<SimUnitState> SecondController::write(const std::function<void(SimUnitState&)>& change)
{
    if (!connect())
        return std::nullopt;
    boost::system::error_code error;
    // Reports the unit sent on its own since: older than the answer asked for now.
    while (socket.available(error) > 0 && !error)
    {
        std::array<uint8_t, 512> discard{};
        socket.read_some(boost::asio::buffer(discard, std::min<std::size_t>(socket.available(error), 512)),
                         error);
    }
    if (error)
    {
        close();
        return std::nullopt;
    }
    boost::asio::write(socket, boost::asio::buffer(packet(deviceType, StatusRequest, nullptr)), error);
    std::optional<SimUnitState> state = error ? std::nullopt : readReport();
    if (!state)
    {
        close(); // reconnects next time
        return std::nullopt;
    }
    // The change edits the state just reported; fields it leaves alone go back as they were read.
    // With a reported attenuation of 20, a change that only mutes a channel still sends 20.
    change(*state);
    boost::asio::write(socket, boost::asio::buffer(packet(deviceType, UnitStateMessage, &*state)), error);
    if (error)
    {
        close();
        return std::nullopt;
    }
    // This is what was sent, not a confirmation: no report is read after the set.
    return state;
}
} // namespace checker

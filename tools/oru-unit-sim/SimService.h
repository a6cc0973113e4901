#pragma once

#include "tools/oru-unit-sim/SimEvent.h"
#include "tools/oru-unit-sim/SimFaults.h"
#include "tools/oru-unit-sim/SimUnitContext.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A simulated unit's listener for one of its services, one Session per accepted connection. The
// most recently accepted open connection is the current one. Runs on the simulator's thread only.
//
// Session provides: Session(socket, unit, connectionId), start(), isOpen(), closeNow(why),
// static ServiceName and static prepareListener(acceptor, unit).
template <typename Session> class SimService : public std::enable_shared_from_this<SimService<Session>>
{
public:
    SimService(boost::asio::io_context& io, SimUnitContext& unitContext, uint16_t servicePort,
               SimRefusal SimFaults::*refusalField)
        : unit(unitContext), port(servicePort), refusal(refusalField), acceptor(io)
    {
    }

    // Throws boost::system::system_error when the address cannot be bound.
    void listen()
    {
        if (acceptor.is_open())
            return;
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4(unit.address()), port);
        try
        {
            acceptor.open(endpoint.protocol());
            acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
            Session::prepareListener(acceptor, unit);
            acceptor.bind(endpoint);
            acceptor.listen();
        }
        catch (...)
        {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            throw;
        }
        ++listenGeneration;
        unit.emitNote(Session::ServiceName, SimEvent::Listen, 0,
                      endpoint.address().to_string() + ":" + std::to_string(port));
        startAccept();
    }

    void unlisten()
    {
        if (!acceptor.is_open())
            return;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        unit.emit(unit.makeEvent(Session::ServiceName, SimEvent::Unlisten));
    }

    // Listens or not as the unit's refusal switch says; a failed bind becomes an error event.
    void followFaults()
    {
        if (unit.faults().*refusal == SimRefusal::NotListening)
        {
            unlisten();
            return;
        }
        try
        {
            listen();
        }
        catch (const std::exception& error)
        {
            unit.emitNote(Session::ServiceName, SimEvent::Error, 0, std::string("listen: ") + error.what());
        }
    }

    void closeAll()
    {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (auto& session : sessions)
            session->closeNow("simulator stopped");
        sessions.clear();
    }

    std::shared_ptr<Session> current() const
    {
        for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
            if ((*it)->isOpen())
                return *it;
        return nullptr;
    }

    std::vector<std::shared_ptr<Session>> openSessions() const
    {
        std::vector<std::shared_ptr<Session>> open;
        for (auto& session : sessions)
            if (session->isOpen())
                open.push_back(session);
        return open;
    }

private:
    void startAccept()
    {
        acceptor.async_accept(
            [self = this->shared_from_this(), generation = listenGeneration](
                const boost::system::error_code& error, boost::asio::ip::tcp::socket socket)
            {
                // An accept of an earlier listener must not re-arm this one.
                if (error == boost::asio::error::operation_aborted || generation != self->listenGeneration ||
                    !self->acceptor.is_open())
                    return;
                if (error)
                {
                    self->unit.emitNote(Session::ServiceName, SimEvent::Error, 0,
                                        "accept: " + error.message());
                }
                else
                {
                    self->accepted(std::move(socket));
                }
                self->startAccept();
            });
    }

    void accepted(boost::asio::ip::tcp::socket socket)
    {
        const uint64_t id = SimUnitContext::newConnectionId();
        if (unit.faults().*refusal == SimRefusal::CloseAtOnce)
        {
            unit.emitNote(Session::ServiceName, SimEvent::Refused, id, "closed at once (fault)");
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        auto session = std::make_shared<Session>(std::move(socket), unit, id);
        sessions.erase(
            std::remove_if(sessions.begin(), sessions.end(), [](auto& old) { return !old->isOpen(); }),
            sessions.end());
        sessions.push_back(session);
        session->start();
    }

    SimUnitContext& unit;
    const uint16_t port;
    SimRefusal SimFaults::*const refusal;
    boost::asio::ip::tcp::acceptor acceptor;
    uint64_t listenGeneration = 0;
    // Oldest first. Held here, not only by pending handlers: a stalled connection has none.
    std::vector<std::shared_ptr<Session>> sessions;
};

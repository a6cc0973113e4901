#pragma once

#include "protocol/PacketHeader.h"
#include "protocol/UnitRecord.h"
#include "tools/oru-unit-sim/SimEvent.h"
#include "tools/oru-unit-sim/SimFaults.h"
#include "tools/oru-unit-sim/SimUnitConfig.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <vector>

// What a simulated unit's services and their sessions may ask of the unit they serve: who it is,
// its record, state and faults, and where its events go. Sessions hold this, never the unit, so the
// unit can own its services without them depending on it. Used on the simulator's thread.
class SimUnitContext
{
public:
    virtual const std::string& address() const = 0;
    virtual const std::string& macText() const = 0;
    virtual int32_t deviceType() const = 0;

    virtual UnitRecord record() const = 0;
    virtual void rename(const std::string& newName) = 0;
    virtual SimUnitState state() const = 0;
    // A set received: the unit takes the state and logs the event in one step, and a report reads the
    // state and logs it in one step, so the log orders both exactly among changes made elsewhere.
    virtual void applySet(const SimUnitState& newState, SimEvent received) = 0;
    virtual SimUnitState makeReport(uint64_t connectionId) = 0;
    virtual SimFaults faults() const = 0;

    virtual void emit(SimEvent event) const = 0;

    // Events of this unit, built on the operations above.
    SimEvent makeEvent(const char* service, const char* kind) const;
    // A received packet, as a Message event with its header fields.
    SimEvent makePacketEvent(const char* service, uint64_t connectionId, const PacketHeader& header,
                             std::vector<uint8_t> packet) const;
    void emitNote(const char* service, const char* kind, uint64_t connectionId, std::string detail) const;
    void emitConnect(const char* service, uint64_t connectionId,
                     const boost::asio::ip::tcp::socket& socket) const;

    // Numbers the connections of every unit in the process.
    static uint64_t newConnectionId();

protected:
    ~SimUnitContext() = default;
};

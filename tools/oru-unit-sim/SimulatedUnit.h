#pragma once

#include "protocol/UnitRecord.h"
#include "tools/oru-unit-sim/SimFaults.h"
#include "tools/oru-unit-sim/SimUnitConfig.h"
#include "tools/oru-unit-sim/SimUnitContext.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SimEventLog;
class DiscoverySession;
class ControlSession;
template <typename Session> class SimService;

// One simulated Oru unit: its discovery service (port 51000) and, for device types 2 and 4, its
// control service (53005 / 53006), both on the unit's own address. Owned by UnitSimulator. Its
// services and their sessions see it only as their SimUnitContext.
//
// The public operations may be called from any thread except the simulator's own; those that act
// on connections hand the work to the simulator's thread and return once it is done there.
class SimulatedUnit final : private SimUnitContext
{
public:
    // Runs a function on the simulator's thread and waits for it; false if it could not run.
    using IoRunner = std::function<bool(std::function<void()>)>;

    SimulatedUnit(boost::asio::io_context& io, const SimUnitConfig& config, SimEventLog& eventLog,
                  IoRunner ioRunner);
    ~SimulatedUnit();
    SimulatedUnit(const SimulatedUnit&) = delete;
    SimulatedUnit& operator=(const SimulatedUnit&) = delete;

    const std::string& address() const override { return unitAddress; }
    const std::string& macText() const override { return unitMacText; }
    const MacBytes& mac() const { return unitMac; }
    int32_t deviceType() const override { return unitDeviceType; }
    uint16_t controlPort() const; // 0: this kind has no control service

    UnitRecord record() const override; // what a discovery request gets now
    std::string name() const;

    SimUnitState state() const override;
    void setState(const SimUnitState& newState);
    void setState(const std::array<uint8_t, UnitChannelCount>& mutes, uint8_t attenuation);
    // A change made at the unit itself (its panel), logged as a Local event.
    void changeLocally(const SimUnitState& newState);

    SimFaults faults() const override;
    // Listeners open or close at once when a refusal changes; a stall ends when cleared.
    void setFaults(const SimFaults& newFaults);
    void updateFaults(const std::function<void(SimFaults&)>& change);

    // The current control connection (the most recently accepted one that is still open).
    bool controlConnected() const;
    // Queue bytes on the current control connection, behind anything already queued there.
    // False when there is no control connection.
    bool sendRawOnControl(std::vector<uint8_t> bytes);
    // Send the current state as an unsolicited UnitState report.
    bool sendStateReport();
    // After the queued writes: abort the connection with a reset (SO_LINGER 0), or close it.
    bool resetControl();
    bool closeControl();
    // The same on every open control connection (a unit with several controllers); how many there were.
    std::size_t resetAllControl();
    std::size_t sendStateReportToAll();

private:
    friend class UnitSimulator;

    // Simulator's thread: bind and listen as the faults allow (throws on a bind error), or close all.
    void open();
    void close();
    void followFaults();
    // Runs the action on the current control connection, on the simulator's thread.
    bool withCurrentControl(const std::function<void(ControlSession&)>& action);
    std::size_t withEveryControl(const std::function<void(ControlSession&)>& action);

    void rename(const std::string& newName) override;
    void emit(SimEvent event) const override;
    void applySet(const SimUnitState& newState, SimEvent received) override;
    SimUnitState makeReport(uint64_t connectionId) override;

    SimEventLog& log;
    IoRunner runOnIo;

    const std::string unitAddress;
    const int32_t unitDeviceType;
    const MacBytes unitMac;
    const std::string unitMacText;

    mutable std::mutex mutex; // guards the record, the state and the faults
    UnitRecord currentRecord;
    SimUnitState currentState;
    SimFaults currentFaults;

    std::shared_ptr<SimService<DiscoverySession>> discovery;
    std::shared_ptr<SimService<ControlSession>> control; // null for kinds without a control service
};

#include "tools/oru-unit-sim/SimulatedUnit.h"

#include "tools/oru-unit-sim/ControlSession.h"
#include "tools/oru-unit-sim/DiscoverySession.h"
#include "tools/oru-unit-sim/SimEventLog.h"
#include "tools/oru-unit-sim/SimService.h"

namespace
{
// Without a configured MAC a unit gets a locally administered one made from its address, so
// units on different addresses never share a control link key.
MacBytes effectiveMac(const SimUnitConfig& config)
{
    if (config.mac != MacBytes{})
        return config.mac;
    const auto octets = boost::asio::ip::make_address_v4(config.address).to_bytes();
    return {0x02, 0x00, octets[0], octets[1], octets[2], octets[3]};
}
} // namespace

SimulatedUnit::SimulatedUnit(boost::asio::io_context& io, const SimUnitConfig& config, SimEventLog& eventLog,
                             IoRunner ioRunner)
    : log(eventLog), runOnIo(std::move(ioRunner)), unitAddress(config.address),
      unitDeviceType(config.deviceType), unitMac(effectiveMac(config)), unitMacText(macToText(unitMac)),
      currentRecord(UnitRecord::make(config.deviceType, config.name, unitMac,
                                     boost::asio::ip::make_address_v4(config.address).to_bytes(),
                                     config.updateRequired)),
      currentState(config.state), currentFaults(config.faults)
{
    SimUnitContext& context = *this;
    discovery = std::make_shared<SimService<DiscoverySession>>(io, context, DiscoveryPort,
                                                               &SimFaults::discoveryRefusal);
    if (controlPort() != 0)
        control = std::make_shared<SimService<ControlSession>>(io, context, controlPort(),
                                                               &SimFaults::controlRefusal);
}

SimulatedUnit::~SimulatedUnit() = default;

uint16_t SimulatedUnit::controlPort() const
{
    return controlPortFor(unitDeviceType);
}

UnitRecord SimulatedUnit::record() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return currentRecord;
}

std::string SimulatedUnit::name() const
{
    // Works on the copy that record() returns, so the lock is already released here.
    return record().unitName();
}

SimUnitState SimulatedUnit::state() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return currentState;
}

// Logs nothing, unlike changeLocally, so a test can set up a state without adding an event.
void SimulatedUnit::setState(const SimUnitState& newState)
{
    std::lock_guard<std::mutex> lock(mutex);
    currentState = newState;
}

void SimulatedUnit::setState(const std::array<uint8_t, UnitChannelCount>& mutes, uint8_t attenuation)
{
    setState(SimUnitState{mutes, attenuation});
}

void SimulatedUnit::applySet(const SimUnitState& newState, SimEvent received)
{
    SimEvent stored;
    {
        std::lock_guard<std::mutex> lock(mutex);
        currentState = newState;
        stored = log.store(std::move(received));
    }
    // Called after the unlock because a sink may call back, for instance into state(), which would
    // deadlock on this non-recursive mutex.
    log.forward(stored);
}

// Returns the very copy that was logged, so the caller's report agrees with its event even if
// setState runs straight afterwards.
SimUnitState SimulatedUnit::makeReport(uint64_t connectionId)
{
    SimEvent made = makeEvent(SimEvent::Control, SimEvent::Report);
    made.connection = connectionId;
    SimUnitState state;
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = currentState;
        made.mutes = state.mutes;
        made.attenuation = state.attenuation;
        made = log.store(std::move(made));
    }
    log.forward(made);
    return state;
}

void SimulatedUnit::changeLocally(const SimUnitState& newState)
{
    SimEvent event = makeEvent(SimEvent::Control, SimEvent::Local);
    event.mutes = newState.mutes;
    event.attenuation = newState.attenuation;
    {
        std::lock_guard<std::mutex> lock(mutex);
        currentState = newState;
        event = log.store(std::move(event));
    }
    log.forward(event);
}

SimFaults SimulatedUnit::faults() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return currentFaults;
}

void SimulatedUnit::setFaults(const SimFaults& newFaults)
{
    updateFaults([&](SimFaults& faults) { faults = newFaults; });
}

void SimulatedUnit::updateFaults(const std::function<void(SimFaults&)>& change)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Changing the faults in place under the lock keeps concurrent updates from losing each
        // other's switches. The callback must not call this unit's locking methods, such as
        // faults() or state().
        change(currentFaults);
    }
    // The lock has to be gone by now: followFaults reads faults() on the simulator's thread while
    // this thread waits for it.
    runOnIo([this] { followFaults(); });
}

bool SimulatedUnit::controlConnected() const
{
    bool connected = false;
    // Stays false when there is no control service, no open session, or the call could not run.
    runOnIo([&] { connected = control && control->current(); });
    return connected;
}

bool SimulatedUnit::sendRawOnControl(std::vector<uint8_t> bytes)
{
    // Moving the bytes is fine, since the action runs at most once.
    return withCurrentControl([&](ControlSession& session) { session.queueBytes(std::move(bytes)); });
}

bool SimulatedUnit::sendStateReport()
{
    return withCurrentControl([](ControlSession& session) { session.queueStateReport(); });
}

bool SimulatedUnit::resetControl()
{
    return withCurrentControl([](ControlSession& session) { session.queueReset(); });
}

bool SimulatedUnit::closeControl()
{
    return withCurrentControl([](ControlSession& session) { session.queueClose(); });
}

std::size_t SimulatedUnit::resetAllControl()
{
    return withEveryControl([](ControlSession& session) { session.queueReset(); });
}

std::size_t SimulatedUnit::sendStateReportToAll()
{
    return withEveryControl([](ControlSession& session) { session.queueStateReport(); });
}

std::size_t SimulatedUnit::withEveryControl(const std::function<void(ControlSession&)>& action)
{
    std::size_t count = 0;
    runOnIo(
        [&]
        {
            if (!control)
                return;
            // openSessions returns a separate list of shared pointers, so an action that ends a
            // session does not disturb the loop.
            for (auto& session : control->openSessions())
            {
                action(*session);
                ++count;
            }
        });
    return count;
}

bool SimulatedUnit::withCurrentControl(const std::function<void(ControlSession&)>& action)
{
    bool found = false;
    runOnIo(
        [&]
        {
            if (auto session = control ? control->current() : nullptr)
            {
                action(*session);
                found = true;
            }
        });
    return found;
}

// CloseAtOnce still listens, as it has to accept before it can close. If the control bind throws,
// discovery is already listening and the caller must call close().
void SimulatedUnit::open()
{
    const SimFaults faults = this->faults();
    if (faults.discoveryRefusal != SimRefusal::NotListening)
        discovery->listen();
    if (control && faults.controlRefusal != SimRefusal::NotListening)
        control->listen();
}

void SimulatedUnit::close()
{
    discovery->closeAll();
    if (control)
        control->closeAll();
}

void SimulatedUnit::followFaults()
{
    discovery->followFaults();
    if (control)
    {
        control->followFaults();
        // A stalled session has no pending handler that would notice the cleared switch, so it is
        // woken from here. This runs after any fault change, so resumeReading also reaches
        // sessions that never stalled.
        if (!faults().stallControl)
            for (auto& session : control->openSessions())
                session->resumeReading();
    }
}

void SimulatedUnit::rename(const std::string& newName)
{
    std::lock_guard<std::mutex> lock(mutex);
    currentRecord.setUnitName(newName);
}

void SimulatedUnit::emit(SimEvent event) const
{
    log.add(std::move(event));
}

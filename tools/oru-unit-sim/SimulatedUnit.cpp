#include "tools/oru-unit-sim/SimulatedUnit.h"

#include "tools/oru-unit-sim/ControlSession.h"
#include "tools/oru-unit-sim/DiscoverySession.h"
#include "tools/oru-unit-sim/SimEventLog.h"
#include "tools/oru-unit-sim/SimService.h"

#include <atomic>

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

SimulatedUnit::SimulatedUnit(boost::asio::io_context& io, const SimUnitConfig& config, SimEventLog& log,
                             IoRunner runOnIo)
    : log(log), runOnIo(std::move(runOnIo)), unitAddress(config.address), unitDeviceType(config.deviceType),
      unitMac(effectiveMac(config)), unitMacText(macToText(unitMac)),
      currentRecord(UnitRecord::make(config.deviceType, config.name, unitMac,
                                     boost::asio::ip::make_address_v4(config.address).to_bytes(),
                                     config.updateRequired)),
      currentState(config.state), currentFaults(config.faults)
{
    discovery = std::make_shared<SimService<DiscoverySession>>(io, *this, DiscoveryPort,
                                                               &SimFaults::discoveryRefusal);
    if (controlPort() != 0)
        control = std::make_shared<SimService<ControlSession>>(io, *this, controlPort(),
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
    return record().unitName();
}

SimUnitState SimulatedUnit::state() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return currentState;
}

void SimulatedUnit::setState(const SimUnitState& newState)
{
    std::lock_guard<std::mutex> lock(mutex);
    currentState = newState;
}

void SimulatedUnit::setState(const std::array<uint8_t, UnitChannelCount>& mutes, uint8_t attenuation)
{
    setState(SimUnitState{mutes, attenuation});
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
        change(currentFaults);
    }
    runOnIo([this] { followFaults(); });
}

bool SimulatedUnit::controlConnected() const
{
    bool connected = false;
    runOnIo([&] { connected = control && control->current(); });
    return connected;
}

bool SimulatedUnit::sendRawOnControl(std::vector<uint8_t> bytes)
{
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

uint64_t SimulatedUnit::newConnectionId()
{
    static std::atomic<uint64_t> next{1};
    return next++;
}

SimEvent SimulatedUnit::makeEvent(const char* service, const char* kind) const
{
    SimEvent event;
    event.unit = unitMacText;
    event.address = unitAddress;
    event.service = service;
    event.kind = kind;
    return event;
}

SimEvent SimulatedUnit::makePacketEvent(const char* service, uint64_t connectionId,
                                        const PacketHeader& header, std::vector<uint8_t> packet) const
{
    SimEvent event = makeEvent(service, SimEvent::Message);
    event.connection = connectionId;
    event.messageType = header.messageType;
    event.deviceType = header.deviceType;
    event.bodyLength = header.bodyLength;
    event.magicOk = header.magic == PacketMagic;
    event.bytes = std::move(packet);
    return event;
}

void SimulatedUnit::emit(SimEvent event) const
{
    log.add(std::move(event));
}

void SimulatedUnit::emitNote(const char* service, const char* kind, uint64_t connectionId,
                             std::string detail) const
{
    SimEvent event = makeEvent(service, kind);
    event.connection = connectionId;
    event.detail = std::move(detail);
    emit(std::move(event));
}

void SimulatedUnit::emitConnect(const char* service, uint64_t connectionId,
                                const boost::asio::ip::tcp::socket& socket) const
{
    boost::system::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored);
    emitNote(service, SimEvent::Connect, connectionId,
             "from " + peer.address().to_string() + ":" + std::to_string(peer.port()));
}

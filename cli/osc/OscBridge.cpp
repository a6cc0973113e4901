#include "cli/osc/OscBridge.h"

#include "discovery/DiscoveryExchange.h"
#include "protocol/DiscoveryRequests.h"
#include "protocol/MessageCatalogue.h"

#include <lo/lo.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace
{
constexpr std::size_t MaxDatagramSize = 65536;

std::vector<uint8_t> encodeMessage(const std::string& path, lo_message message)
{
    std::size_t length = 0;
    void* bytes = lo_message_serialise(message, path.c_str(), nullptr, &length);
    std::vector<uint8_t> datagram;
    if (bytes != nullptr)
    {
        const auto* begin = static_cast<const uint8_t*>(bytes);
        datagram.assign(begin, begin + length);
        std::free(bytes);
    }
    lo_message_free(message);
    return datagram;
}

std::vector<uint8_t> intMessage(const std::string& path, int value)
{
    lo_message message = lo_message_new();
    lo_message_add_int32(message, value);
    return encodeMessage(path, message);
}

std::vector<uint8_t> floatMessage(const std::string& path, float value)
{
    lo_message message = lo_message_new();
    lo_message_add_float(message, value);
    return encodeMessage(path, message);
}
} // namespace

OscBridge::OscBridge(boost::asio::io_context& ioContext,
                     std::shared_ptr<CommunicationThreadManager> linkManager,
                     OscBridgeSettings bridgeSettings, LogSink logSink)
    : io(ioContext), strand(boost::asio::make_strand(ioContext)), socket(strand),
      receiveBuffer(MaxDatagramSize), rescanTimer(strand), manager(std::move(linkManager)),
      settings(std::move(bridgeSettings)), log(std::move(logSink))
{
}

OscBridge::~OscBridge() = default;

void OscBridge::start(std::vector<FoundUnit> found)
{
    const auto bindAddress = boost::asio::ip::make_address_v4(settings.bindAddress);
    socket.open(boost::asio::ip::udp::v4());
    socket.bind(boost::asio::ip::udp::endpoint(bindAddress, settings.port));
    socket.non_blocking(true); // feedback is sent inline; a full send buffer drops it, as UDP would
    boundEndpoint = socket.local_endpoint();

    std::weak_ptr<OscBridge> weak = shared_from_this();
    manager->setConnectionStateCallback(
        [weak](VornDeviceTypes deviceType, const std::string& unitId, bool connected)
        {
            if (auto self = weak.lock())
                boost::asio::post(self->strand, [self, deviceType, unitId, connected]
                                  { self->onConnectionState(deviceType, unitId, connected); });
        });
    manager->setPacketReceivedCallback(
        [weak](VornDeviceTypes deviceType, const std::string& unitId, const std::vector<uint8_t>&)
        {
            if (auto self = weak.lock())
                boost::asio::post(self->strand,
                                  [self, deviceType, unitId] { self->drainReports(deviceType, unitId); });
        });

    boost::asio::dispatch(strand,
                          [self = shared_from_this(), found = std::move(found)]() mutable
                          {
                              if (self->stopped)
                                  return;
                              self->applyUnits(std::move(found));
                              self->startReceive();
                              self->armRescan();
                          });
}

void OscBridge::stop(std::function<void()> then)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), then = std::move(then)]
                          {
                              if (!self->stopped)
                              {
                                  self->stopped = true;
                                  boost::system::error_code ignored;
                                  self->socket.close(ignored);
                                  self->rescanTimer.cancel();
                                  if (self->scanner)
                                      self->scanner->stop();
                                  self->manager->setConnectionStateCallback({});
                                  self->manager->setPacketReceivedCallback({});
                              }
                              if (then)
                                  then();
                          });
}

void OscBridge::applyUnits(std::vector<FoundUnit> found)
{
    for (auto& unit : found)
    {
        const int32_t deviceType = unit.record.deviceType();
        if (controlPortFor(deviceType) == 0)
            continue; // only the 16- and 24-channel units have a control link
        const std::string macText = unit.record.macText();
        UnitEntry* existing = findUnit(static_cast<VornDeviceTypes>(deviceType), macText);
        if (existing != nullptr)
        {
            if (existing->found.address != unit.address)
            {
                // The unit moved: its link must connect to the new address.
                manager->manageCommunicationThread(existing->deviceType, macText, "", "", Stop);
                manager->manageCommunicationThread(existing->deviceType, macText, unit.address, macText,
                                                   Start);
                existing->working.reset();
                existing->unansweredStatusRequests = 0;
                existing->announcedConnected.reset();
            }
            existing->found = unit;
            continue;
        }
        UnitEntry entry;
        entry.found = unit;
        entry.deviceType = static_cast<VornDeviceTypes>(deviceType);
        entry.macText = macText;
        entry.channelCount = deviceType == DeviceTypeOru16 ? 16 : static_cast<int>(UnitChannelCount);
        units.push_back(std::move(entry));
        manager->manageCommunicationThread(units.back().deviceType, macText, unit.address, macText, Start);
    }
    std::stable_sort(units.begin(), units.end(),
                     [](const UnitEntry& a, const UnitEntry& b)
                     {
                         if (a.deviceType != b.deviceType)
                             return a.deviceType < b.deviceType;
                         return a.found.record.ipAddress() < b.found.record.ipAddress();
                     });
    rebuildViews();
}

void OscBridge::rebuildViews()
{
    std::map<std::string, int> nameUse;
    for (const auto& unit : units)
        ++nameUse[OscAddressSpace::safeName(unit.found.record.unitName())];
    views.clear();
    for (auto& unit : units)
    {
        const std::string name = OscAddressSpace::safeName(unit.found.record.unitName());
        const std::string mac = OscAddressSpace::macToken(unit.macText);
        std::string upperMac = mac;
        std::transform(upperMac.begin(), upperMac.end(), upperMac.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // Feedback goes out under the name while it names one unit only, else under the MAC.
        unit.feedbackToken = (!name.empty() && nameUse[name] == 1) ? name : mac;
        OscUnitView view;
        view.tokens = {name, unit.found.address, mac, upperMac};
        view.channelCount = unit.channelCount;
        views.push_back(std::move(view));
    }
}

void OscBridge::startReceive()
{
    socket.async_receive_from(
        boost::asio::buffer(receiveBuffer), sender,
        boost::asio::bind_executor(
            strand,
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t size)
            {
                if (self->stopped || error == boost::asio::error::operation_aborted)
                    return;
                if (!error)
                    self->handleDatagram(size);
                else
                    self->logLine("OSC: receive failed: " + error.message());
                self->startReceive();
            }));
}

void OscBridge::handleDatagram(std::size_t size)
{
    ++receivedPackets;
    std::string error;
    const OscPacketDecoder::MessageHandler handler =
        [this](const char* path, const char* types, lo_arg** argv, int argc)
    { handleMessage(path, types, argv, argc); };
    if (!decoder.decode(receiveBuffer.data(), size, handler, error))
    {
        ++refusedCount;
        logLine("OSC: dropped a malformed packet of " + std::to_string(size) + " bytes from " +
                sender.address().to_string() + ":" + std::to_string(sender.port()) + ": " + error);
    }
}

void OscBridge::handleMessage(const char* path, const char* types, lo_arg** argv, int argc)
{
    const OscDispatch dispatch = OscAddressSpace::dispatch(views, path, types, argv, argc);
    for (const auto& refusal : dispatch.refusals)
    {
        ++refusedCount;
        logLine("OSC: dropped " + refusal);
    }
    for (const auto& action : dispatch.actions)
        apply(action);
}

void OscBridge::apply(const OscAction& action)
{
    switch (action.kind)
    {
    case OscAction::Kind::Scan:
        startScan();
        return;
    case OscAction::Kind::ListUnits:
        replyUnitList();
        return;
    default:
        break;
    }
    if (action.unit >= units.size())
        return;
    UnitEntry& unit = units[action.unit];
    switch (action.kind)
    {
    case OscAction::Kind::Mute:
        changeState(
            unit,
            [&](std::array<uint8_t, UnitStateBodySize>& body)
            {
                for (int channel = 0; channel < unit.channelCount; ++channel)
                    if ((action.channelMask >> channel) & 1u)
                        body[static_cast<std::size_t>(channel)] = action.muted ? 1 : 0;
            },
            "mute");
        break;
    case OscAction::Kind::Attenuation:
        changeState(
            unit,
            [&](std::array<uint8_t, UnitStateBodySize>& body)
            { body[UnitStateAttenuationOffset] = action.attenuationCode; },
            "attenuation");
        break;
    case OscAction::Kind::Refresh:
        if (manager->getLinkStatus(unit.deviceType, unit.macText).second)
            requestStatus(unit);
        else
            logLine("OSC: refresh dropped: " + unit.feedbackToken + " is not connected");
        break;
    case OscAction::Kind::Identify:
    {
        // The unit gives no answer; only a failure to deliver the request is worth a line.
        const auto request = makeIdentifyRequest(unit.deviceType);
        const std::string label = unit.feedbackToken;
        boost::system::error_code badAddress;
        const auto address = boost::asio::ip::make_address_v4(unit.found.address, badAddress);
        if (badAddress)
            break;
        DiscoveryExchange::start(
            io, {address, DiscoveryPort}, std::vector<uint8_t>(request.begin(), request.end()),
            DiscoveryExchange::Reply::None, settings.identifyTimeout,
            [weak = std::weak_ptr<OscBridge>(shared_from_this()),
             label](const boost::system::error_code& error, std::optional<UnitRecord>)
            {
                auto self = weak.lock();
                if (self && error)
                    self->logLine("OSC: identify did not reach " + label + ": " + error.message());
            });
        break;
    }
    default:
        break;
    }
}

void OscBridge::changeState(UnitEntry& unit,
                            const std::function<void(std::array<uint8_t, UnitStateBodySize>&)>& change,
                            const char* what)
{
    if (!manager->getLinkStatus(unit.deviceType, unit.macText).second)
    {
        ++refusedCount;
        logLine(std::string("OSC: ") + what + " dropped: " + unit.feedbackToken + " is not connected");
        return;
    }
    if (!unit.working)
    {
        ++refusedCount;
        logLine(std::string("OSC: ") + what + " dropped: " + unit.feedbackToken +
                " has not reported its state yet");
        return;
    }
    change(*unit.working);
    OruPacketTxItem item;
    item.body = *unit.working;
    item.messageType = UnitStateMessage;
    manager->sendPacket(unit.deviceType, unit.macText, item);
    ++queuedCommands;
    // The unit does not answer a change; asking for its state makes the feedback show what it did.
    requestStatus(unit);
}

void OscBridge::requestStatus(UnitEntry& unit)
{
    OruPacketTxItem item;
    item.messageType = StatusRequest;
    manager->sendPacket(unit.deviceType, unit.macText, item);
    ++unit.unansweredStatusRequests;
}

OscBridge::UnitEntry* OscBridge::findUnit(VornDeviceTypes deviceType, const std::string& unitId)
{
    for (auto& unit : units)
        if (unit.deviceType == deviceType && unit.macText == unitId)
            return &unit;
    return nullptr;
}

void OscBridge::onConnectionState(VornDeviceTypes deviceType, const std::string& unitId, bool connected)
{
    if (stopped)
        return;
    UnitEntry* unit = findUnit(deviceType, unitId);
    if (unit == nullptr || unit->announcedConnected == connected)
        return; // the link repeats false on every failed attempt; only changes are news
    unit->announcedConnected = connected;
    unit->working.reset();
    unit->unansweredStatusRequests = 0;
    if (connected)
        requestStatus(*unit);
    sendFeedback(*unit);
}

void OscBridge::drainReports(VornDeviceTypes deviceType, const std::string& unitId)
{
    if (stopped)
        return;
    UnitEntry* unit = findUnit(deviceType, unitId);
    CommunicationThread::RawRxPacket packet;
    while (manager->popReceivedPacket(deviceType, unitId, packet))
    {
        if (unit == nullptr)
            continue;
        const auto report = UnitStateReport::fromPacket(packet, unit->deviceType);
        if (!report)
            continue;
        unit->reported = report;
        if (unit->unansweredStatusRequests > 0)
            --unit->unansweredStatusRequests;
        if (!unit->working || unit->unansweredStatusRequests == 0)
        {
            std::array<uint8_t, UnitStateBodySize> body{};
            for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
                body[channel] = report->mutes[channel] ? 1 : 0;
            body[UnitStateAttenuationOffset] = report->attenuationCode;
            unit->working = body;
        }
        sendFeedback(*unit);
    }
}

void OscBridge::replyUnitList()
{
    for (const auto& unit : units)
    {
        lo_message message = lo_message_new();
        lo_message_add_string(message, unit.found.record.unitName().c_str());
        lo_message_add_string(message, unit.found.address.c_str());
        lo_message_add_string(message, unit.macText.c_str());
        lo_message_add_int32(message, unit.channelCount);
        lo_message_add_int32(message, manager->getLinkStatus(unit.deviceType, unit.macText).second ? 1 : 0);
        sendTo(sender, encodeMessage("/oru/units", message));
    }
}

void OscBridge::sendFeedback(const UnitEntry& unit)
{
    if (settings.feedbackTargets.empty())
        return;
    const std::string prefix = std::string("/") + OscAddressSpace::Root + "/" + unit.feedbackToken;
    std::vector<std::vector<uint8_t>> datagrams;
    datagrams.push_back(intMessage(prefix + "/connected", unit.announcedConnected.value_or(false) ? 1 : 0));
    if (unit.reported)
    {
        for (int channel = 0; channel < unit.channelCount; ++channel)
            datagrams.push_back(intMessage(prefix + "/mute/" + std::to_string(channel + 1),
                                           unit.reported->mutes[static_cast<std::size_t>(channel)] ? 1 : 0));
        // 0 dB goes out as 0, not as the -0 that the product -0.5 * 0 gives.
        const float decibels =
            unit.reported->attenuationCode == 0 ? 0.0f : -0.5f * unit.reported->attenuationCode;
        datagrams.push_back(floatMessage(prefix + "/attenuation", decibels));
    }
    for (const auto& target : settings.feedbackTargets)
        for (const auto& datagram : datagrams)
            sendTo(target, datagram);
}

void OscBridge::sendTo(const boost::asio::ip::udp::endpoint& target, const std::vector<uint8_t>& datagram)
{
    if (datagram.empty() || !socket.is_open())
        return;
    boost::system::error_code error;
    socket.send_to(boost::asio::buffer(datagram), target, 0, error);
    if (error)
        logLine("OSC: cannot send to " + target.address().to_string() + ":" + std::to_string(target.port()) +
                ": " + error.message());
}

void OscBridge::startScan()
{
    if (scanner)
    {
        logLine("OSC: scan request dropped: a scan is running");
        return;
    }
    if (settings.scanAddresses.empty())
        return;
    AsyncScanner::Options options;
    options.timeout = settings.scanTimeout;
    options.maxInFlight = settings.scanConcurrency;
    scanner = AsyncScanner::create(io, settings.scanAddresses, options);
    // The scanner's callbacks run on its own strand; the units go to the bridge's at the end.
    auto found = std::make_shared<std::vector<FoundUnit>>();
    scanner->start([found](const FoundUnit& unit) { found->push_back(unit); },
                   [weak = std::weak_ptr<OscBridge>(shared_from_this()), found](const ScanSummary&)
                   {
                       if (auto self = weak.lock())
                           boost::asio::post(self->strand,
                                             [self, found]
                                             {
                                                 self->scanner.reset();
                                                 if (!self->stopped)
                                                     self->applyUnits(std::move(*found));
                                             });
                   });
}

void OscBridge::armRescan()
{
    if (settings.rescanInterval.count() <= 0 || stopped)
        return;
    rescanTimer.expires_after(settings.rescanInterval);
    rescanTimer.async_wait(
        [weak = std::weak_ptr<OscBridge>(shared_from_this())](const boost::system::error_code& error)
        {
            auto self = weak.lock();
            if (!self || error || self->stopped)
                return;
            self->startScan();
            self->armRescan();
        });
}

void OscBridge::logLine(const std::string& line)
{
    log.log(line);
}

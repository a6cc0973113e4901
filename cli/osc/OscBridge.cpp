#include "cli/osc/OscBridge.h"

#include "protocol/Attenuation.h"
#include "show/GroupState.h"
#include "show/PlanApplying.h"
#include "show/ShowPlan.h"
#include "show/ShowStore.h"

#include <stdexcept>

#include <lo/lo.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace
{
// More than the largest UDP payload over IPv4 (65507 bytes), so a datagram is not cut off on
// receipt.
constexpr std::size_t MaxDatagramSize = 65536;

// Takes over the message and frees it in either case, so callers must not use it afterwards. When
// liblo cannot serialise it the result is empty, and sendTo sends nothing for that.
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

OscBridge::OscBridge(boost::asio::io_context& ioContext, std::shared_ptr<UnitHub> unitHub,
                     OscBridgeSettings bridgeSettings, LogSink logSink)
    : strand(boost::asio::make_strand(ioContext)), socket(strand), receiveBuffer(MaxDatagramSize),
      rescanTimer(strand), hub(std::move(unitHub)), settings(std::move(bridgeSettings)),
      log(std::move(logSink))
{
}

OscBridge::~OscBridge() = default;

void OscBridge::start(std::vector<FoundUnit> found)
{
    if (!settings.showFile.empty())
    {
        const auto loaded = ShowStore(settings.showFile).load();
        if (!loaded)
            throw std::runtime_error(loaded.error());
        show = loaded.value();
        for (const auto& [name, group] : show->groups)
            groupNames.push_back(name);
        showReader = std::make_unique<boost::asio::thread_pool>(1);
    }
    const auto bindAddress = boost::asio::ip::make_address_v4(settings.bindAddress);
    socket.open(boost::asio::ip::udp::v4());
    socket.bind(boost::asio::ip::udp::endpoint(bindAddress, settings.port));
    socket.non_blocking(true); // feedback is sent inline; a full send buffer drops it, as UDP would
    boundEndpoint = socket.local_endpoint();

    std::weak_ptr<OscBridge> weak = shared_from_this();
    // What the address space and the feedback need; changes in flight are the model's business.
    using Kind = UnitEvent::Kind;
    const uint32_t kinds = UnitHub::kindBit(Kind::Found) | UnitHub::kindBit(Kind::Changed) |
                           UnitHub::kindBit(Kind::Missing) | UnitHub::kindBit(Kind::LinkUp) |
                           UnitHub::kindBit(Kind::LinkDown) | UnitHub::kindBit(Kind::StateReported) |
                           UnitHub::kindBit(Kind::Error) | UnitHub::kindBit(Kind::Snapshot);
    subscription = hub->subscribe(
        strand,
        [weak](const UnitEvent& event)
        {
            if (auto self = weak.lock(); self && !self->stopped)
                self->onEvent(event);
        },
        kinds);
    // The units the model holds already come first, as an Overflow in the stream itself: no event
    // can then be older than them.
    subscription->resync("the OSC bridge starts");
    if (!found.empty())
        hub->applyScan(std::move(found), false);

    boost::asio::dispatch(strand,
                          [self = shared_from_this()]
                          {
                              if (self->stopped)
                                  return;
                              self->startReceive();
                              self->armRescan();
                          });
}

void OscBridge::scan(std::function<void(const ScanSummary&)> done)
{
    if (settings.scanAddresses.empty())
    {
        if (done)
            boost::asio::post(strand, [done] { done(ScanSummary{}); });
        return;
    }
    AsyncScanner::Options options;
    options.timeout = settings.scanTimeout;
    options.maxInFlight = settings.scanConcurrency;
    hub->scan(settings.scanAddresses, options, strand,
              [done = std::move(done)](const ScanSummary& summary)
              {
                  if (done)
                      done(summary);
              });
}

// May be called more than once: the closing happens the first time, while each call gets its then,
// on the strand. stopped is set before the rest, so handlers already queued return without acting.
// Closing the socket ends the pending receive and with it the reference that held the bridge.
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
                                  if (self->subscription)
                                      self->subscription->reset();
                              }
                              if (then)
                                  then();
                          });
}

void OscBridge::onEvent(const UnitEvent& event)
{
    switch (event.kind)
    {
    case UnitEvent::Kind::Error:
        logLine("OSC: " + event.message);
        return;
    case UnitEvent::Kind::Snapshot:
        sendSnapshotFeedback(event.snapshot, event.modified);
        return;
    case UnitEvent::Kind::Overflow:
        // Events were dropped (or this is the start): every unit as it is now, and feedback for each.
        mirror.reset(event.units);
        rebuildViews();
        for (const auto& unit : event.units)
        {
            sendFeedback(unit);
            sendShowFeedback(unit.key.mac);
        }
        if (!event.snapshot.empty())
            sendSnapshotFeedback(event.snapshot, event.modified);
        return;
    default:
        break;
    }
    if (!event.hasUnit())
        return;
    if (mirror.apply(event))
        rebuildViews();
    switch (event.kind)
    {
    case UnitEvent::Kind::LinkUp:
    case UnitEvent::Kind::LinkDown:
    case UnitEvent::Kind::StateReported:
        sendFeedback(event.unit);
        sendShowFeedback(event.unit.key.mac);
        break;
    default:
        break;
    }
}

void OscBridge::sendSnapshotFeedback(const std::string& active, bool modified)
{
    if (settings.feedbackTargets.empty())
        return;
    lo_message message = lo_message_new();
    lo_message_add_string(message, active.c_str());
    const auto activeDatagram =
        encodeMessage(std::string("/") + OscAddressSpace::Root + "/snapshot/active", message);
    const auto modifiedDatagram =
        intMessage(std::string("/") + OscAddressSpace::Root + "/snapshot/modified", modified ? 1 : 0);
    for (const auto& target : settings.feedbackTargets)
    {
        sendTo(target, activeDatagram);
        sendTo(target, modifiedDatagram);
    }
}

// True when there is a show to work with, new or old: a failed read keeps the last one, so a
// command still runs while the file cannot be read. groupNames is rebuilt along with show, since
// dispatch matches group addresses against it.
bool OscBridge::takeShow(const ValueResult<Show>& loaded)
{
    if (!loaded)
    {
        logLine("OSC: keeping the show as it was: " + loaded.error());
        return show.has_value();
    }
    show = loaded.value();
    groupNames.clear();
    for (const auto& [name, group] : show->groups)
        groupNames.push_back(name);
    return true;
}

// Null both for a MAC address the show does not list and for a unit the mirror does not hold. show
// must be set.
const UnitView* OscBridge::unitOfShow(const std::string& mac) const
{
    const auto unit = show->units.find(mac);
    if (unit == show->units.end())
        return nullptr;
    return mirror.find(UnitKey{static_cast<VornDeviceTypes>(unit->second.deviceType), mac});
}

// The file is read again for each command, so changes made to the show since start count. The path
// is strand, reader thread, strand: the lambda gets copies of the file name and the action and
// touches no member on the reader's thread.
void OscBridge::applyShowAction(const OscAction& action)
{
    if (!show || !showReader)
        return;
    // The reader holds no reference to the bridge, so the bridge never ends on the reader's thread.
    // One reader thread keeps the commands in the order they came.
    boost::asio::post(*showReader,
                      [weak = weak_from_this(), bridgeStrand = strand, file = settings.showFile, action]
                      {
                          auto loaded = std::make_shared<ValueResult<Show>>(ShowStore(file).load());
                          boost::asio::post(bridgeStrand,
                                            [weak, action, loaded]
                                            {
                                                auto self = weak.lock();
                                                if (self && !self->stopped && self->takeShow(*loaded))
                                                    self->applyShowPlan(action);
                                            });
                      });
}

void OscBridge::applyShowPlan(const OscAction& action)
{
    const bool recall = action.kind == OscAction::Kind::SnapshotRecall;
    ValueResult<std::vector<ShowPlan::UnitPlan>> plans =
        recall ? ShowPlan::recall(*show, action.name)
        : action.kind == OscAction::Kind::GroupMute
            ? ShowPlan::groupMute(*show, action.name, action.muted)
            : ShowPlan::groupAttenuate(*show, action.name, action.attenuationCode);
    if (!plans)
    {
        ++refusedCount;
        logLine("OSC: dropped: " + plans.error());
        return;
    }
    if (recall)
        hub->setActiveSnapshot(action.name, PlanApplying::snapshotExpectation(*show, plans.value()));
    // The model says why a unit it knows cannot take its part; only one it does not know is missing here.
    PlanApplying::apply(
        *hub, plans.value(),
        [this, &action](const std::string& mac)
        {
            const UnitView* unit = unitOfShow(mac);
            if (unit == nullptr)
                return PlanApplying::Reach{std::nullopt, action.name + ": " + show->units.at(mac).label +
                                                             " (" + mac + ") is not found"};
            ++queuedCommands; // handed to the model
            return PlanApplying::Reach{*unit, {}};
        },
        // A recall sends nothing to a unit that already holds the snapshot's state.
        {origin(), std::chrono::milliseconds(0), recall}, strand,
        [weak = std::weak_ptr<OscBridge>(shared_from_this())](const PlanApplying::UnitResult& result)
        {
            auto self = weak.lock();
            if (self && !PlanApplying::isSuccess(result))
                self->logLine("OSC: " + result.message);
        },
        nullptr);
}

void OscBridge::sendShowFeedback(const std::string& unitMac)
{
    if (!show || settings.feedbackTargets.empty())
        return;
    for (const auto& [name, group] : show->groups)
    {
        const bool member = std::any_of(group.members.begin(), group.members.end(),
                                        [&](const GroupMember& m) { return m.mac == unitMac; });
        if (!member)
            continue;
        const auto state =
            groupState(*show, group,
                       [this](const std::string& mac) -> const UnitStateReport*
                       {
                           const UnitView* unit = unitOfShow(mac);
                           return unit != nullptr && unit->reported ? &*unit->reported : nullptr;
                       });
        const int value = static_cast<int>(state.mute);
        auto sent = groupMuteSent.find(name);
        if (sent != groupMuteSent.end() && sent->second == value)
            continue;
        groupMuteSent[name] = value;
        const auto datagram = intMessage(std::string("/") + OscAddressSpace::Root + "/group/" +
                                             OscAddressSpace::safeName(name) + "/mute",
                                         value);
        for (const auto& target : settings.feedbackTargets)
            sendTo(target, datagram);
    }
}

// Derives the address lists from the mirror. views and viewKeys are filled in the same order, so
// the index in an action from dispatch finds its key in viewKeys; adding to one without the other
// would send commands to the wrong unit.
void OscBridge::rebuildViews()
{
    // Listed as the app lists them: 16-channel units first, then by address.
    std::vector<const UnitView*> listed;
    for (const auto& unit : mirror.units())
        listed.push_back(&unit);
    std::stable_sort(listed.begin(), listed.end(),
                     [](const UnitView* a, const UnitView* b)
                     {
                         if (a->key.deviceType != b->key.deviceType)
                             return a->key.deviceType < b->key.deviceType;
                         return a->found.record.ipAddress() < b->found.record.ipAddress();
                     });
    // Uses are counted on the converted names and before tokens are given out: "Stage 1" and
    // "Stage_1" both become "Stage_1", the count is 2, and both units get their MAC address as
    // token.
    std::map<std::string, int> nameUse;
    for (const auto* unit : listed)
        ++nameUse[OscAddressSpace::safeName(unit->name())];
    views.clear();
    viewKeys.clear();
    feedbackTokens.clear();
    for (const auto* unit : listed)
    {
        const std::string name = OscAddressSpace::safeName(unit->name());
        const std::string mac = OscAddressSpace::macToken(unit->key.mac);
        std::string upperMac = mac;
        std::transform(upperMac.begin(), upperMac.end(), upperMac.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // Feedback goes out under the name while it names one unit only, else under the MAC.
        feedbackTokens[unit->key] = (!name.empty() && nameUse[name] == 1) ? name : mac;
        OscUnitView view;
        // Matching is case-sensitive, so the MAC address is listed in both lower and upper case.
        view.tokens = {name, unit->found.address, mac, upperMac};
        view.channelCount = unit->channels;
        views.push_back(std::move(view));
        viewKeys.push_back(unit->key);
    }
}

// One receive is pending at a time, and the next starts only after the datagram has been handled,
// because it overwrites receiveBuffer and sender. The handler holds a shared reference, which
// keeps the bridge alive. An error other than the abort by stop is logged and receiving goes on.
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
                if (error)
                    self->logLine("OSC: receive failed: " + error.message());
                else if (self->senderAllowed(self->sender.address()))
                    self->handleDatagram(size);
                else
                {
                    ++self->foreignCount;
                    self->logLine("OSC: dropped a datagram from " + self->sender.address().to_string() +
                                  ", which is not loopback, a feedback target or allowed by --allow");
                }
                self->startReceive();
            }));
}

// The port of a feedback target is not compared, as a controller may send from another port than
// it listens on. IPv6 addresses are refused.
bool OscBridge::senderAllowed(const boost::asio::ip::address& address) const
{
    if (!address.is_v4())
        return false;
    const auto v4 = address.to_v4();
    if (v4.is_loopback())
        return true;
    for (const auto& target : settings.feedbackTargets)
        if (target.address() == address)
            return true;
    for (const auto& block : settings.allowedSenders)
        if (block.contains(v4))
            return true;
    return false;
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

// Refusals and actions are independent: when a pattern fits several methods and the value suits
// one of them, that one is carried out and the others are logged. Without a show the groups are
// null, and show addresses are treated like unit addresses.
void OscBridge::handleMessage(const char* path, const char* types, lo_arg** argv, int argc)
{
    const OscDispatch dispatch =
        OscAddressSpace::dispatch(views, path, types, argv, argc, show ? &groupNames : nullptr);
    for (const auto& refusal : dispatch.refusals)
    {
        ++refusedCount;
        logLine("OSC: dropped " + refusal);
    }
    for (const auto& action : dispatch.actions)
        apply(action);
}

// The first switch takes the actions without a unit, whose index is just the default 0. The rest
// go from index to key to the mirror's current entry, and an action whose unit is no longer there
// is dropped.
void OscBridge::apply(const OscAction& action)
{
    switch (action.kind)
    {
    case OscAction::Kind::Scan:
        scan();
        return;
    case OscAction::Kind::ListUnits:
        replyUnitList();
        return;
    case OscAction::Kind::SnapshotRecall:
    case OscAction::Kind::GroupMute:
    case OscAction::Kind::GroupAttenuation:
        applyShowAction(action);
        return;
    default:
        break;
    }
    if (action.unit >= viewKeys.size())
        return;
    const UnitView* listed = mirror.find(viewKeys[action.unit]);
    if (listed == nullptr)
        return;
    const UnitView& unit = *listed;
    switch (action.kind)
    {
    case OscAction::Kind::Mute:
        change(unit, UnitChange::mute(action.channelMask, action.muted), "mute");
        break;
    case OscAction::Kind::Attenuation:
        change(unit, UnitChange::attenuation(action.attenuationCode), "attenuation");
        break;
    case OscAction::Kind::Refresh:
        feedbackSent.erase(unit.key); // the answer goes out whole
        if (unit.connected())
            hub->requestStatus(unit.key);
        else
            logLine("OSC: refresh dropped: " + feedbackTokens[unit.key] + " is not connected");
        break;
    case OscAction::Kind::Identify:
        // The unit gives no answer; only a failure to deliver the request is worth a line.
        hub->identify(
            unit.key, origin(), strand,
            [weak = std::weak_ptr<OscBridge>(shared_from_this())](bool ok, const std::string& message)
            {
                if (auto self = weak.lock(); self && !ok)
                    self->logLine("OSC: " + message);
            });
        break;
    default:
        break;
    }
}

// Counts the command as queued at once and as refused later if the result is NotSent; other
// outcomes are not logged here. The callback keeps its own copy of what, because it may run after
// this call has returned.
void OscBridge::change(const UnitView& unit, const UnitChange& change, const char* what)
{
    ++queuedCommands;
    // The model refuses a change to a unit that is not connected or has not reported yet.
    hub->change(unit.key, change, origin(), strand,
                [weak = std::weak_ptr<OscBridge>(shared_from_this()),
                 what = std::string(what)](const UnitHub::ChangeResult& result)
                {
                    auto self = weak.lock();
                    if (!self || result.outcome != ChangeOutcome::NotSent)
                        return;
                    ++self->refusedCount;
                    self->logLine("OSC: " + what + " dropped: " + result.message);
                });
}

std::string OscBridge::origin() const
{
    return "osc " + sender.address().to_string() + ":" + std::to_string(sender.port());
}

// Sends one datagram per unit in the order of the views, with the name as the unit has it, not the
// form used in addresses. sender is still the one who asked, because the next receive starts only
// after this handler. Without units nothing is sent.
void OscBridge::replyUnitList()
{
    for (const auto& key : viewKeys)
    {
        const UnitView* listed = mirror.find(key);
        if (listed == nullptr)
            continue;
        const UnitView& unit = *listed;
        lo_message message = lo_message_new();
        lo_message_add_string(message, unit.name().c_str());
        lo_message_add_string(message, unit.found.address.c_str());
        lo_message_add_string(message, unit.key.mac.c_str());
        lo_message_add_int32(message, unit.channels);
        lo_message_add_int32(message, unit.connected() ? 1 : 0);
        sendTo(sender, encodeMessage("/oru/units", message));
    }
}

// Compares the unit with what was last sent for it and sends the difference. For a 16-channel unit
// that has reported, the first feedback is 1 connected, 16 mute and 1 attenuation message, 18 in
// all; one mute switched later costs a single message.
void OscBridge::sendFeedback(const UnitView& unit)
{
    if (settings.feedbackTargets.empty())
        return;
    const auto token = feedbackTokens.find(unit.key);
    if (token == feedbackTokens.end())
        return;
    const std::string prefix = std::string("/") + OscAddressSpace::Root + "/" + token->second;
    // Only what changed since the last feedback goes out: a fader move costs one datagram, not 26.
    // A connection change, a refresh or a new name sends the whole state again.
    auto& sent = feedbackSent[unit.key];
    // A changed token means another address, under which nothing has been sent yet, so the record
    // starts empty.
    if (sent.token != token->second)
        sent = FeedbackSent{token->second, std::nullopt, std::nullopt};
    std::vector<std::vector<uint8_t>> datagrams;
    // connected has no value at first, which differs from both true and false, so the first
    // feedback includes it. Clearing state makes the comparisons below send every channel and the
    // attenuation again.
    if (sent.connected != unit.connected())
    {
        datagrams.push_back(intMessage(prefix + "/connected", unit.connected() ? 1 : 0));
        sent.connected = unit.connected();
        sent.state.reset();
    }
    if (unit.reported)
    {
        const auto& state = *unit.reported;
        for (int channel = 0; channel < unit.channels; ++channel)
        {
            const auto index = static_cast<std::size_t>(channel);
            if (!sent.state || sent.state->mutes[index] != state.mutes[index])
                datagrams.push_back(
                    intMessage(prefix + "/mute/" + std::to_string(channel + 1), state.mutes[index] ? 1 : 0));
        }
        if (!sent.state || sent.state->attenuationCode != state.attenuationCode)
            datagrams.push_back(floatMessage(prefix + "/attenuation",
                                             static_cast<float>(Attenuation::toDb(state.attenuationCode))));
        sent.state = state;
    }
    for (const auto& target : settings.feedbackTargets)
        for (const auto& datagram : datagrams)
            sendTo(target, datagram);
}

// An empty datagram is one that could not be encoded, and the socket is closed after stop. send_to
// is given an error code so that a full send buffer on this non-blocking socket ends in a log line
// and a lost datagram, not in an exception on the strand.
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

// An interval of 0 or less turns rescans off. The timer is set again when a scan is started, not
// when it ends, so the interval runs from start to start. stop cancels the timer, and the check of
// stopped covers a callback already queued by then.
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
            self->scan();
            self->armRescan();
        });
}

void OscBridge::logLine(const std::string& line)
{
    log.log(line);
}

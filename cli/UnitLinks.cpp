/*
 * Runs the control links of several units and turns what their worker threads signal into events
 * for one waiting thread. The manager's callbacks append notes to the Shared queue under its
 * mutex; collect takes the notes out and converts them, fetching packets from the manager through
 * drainPackets. waitConnected and queryStatus call collect for their own purpose and put events
 * they meet while waiting into the backlog, which waitForEvents hands out first. The interrupted
 * flag is not reset, so after an interrupt the waits end early for the rest of the object's life.
 */
#include "cli/UnitLinks.h"

#include "protocol/MessageCatalogue.h"

#include <algorithm>

UnitLinks::UnitLinks()
    : manager(std::make_shared<CommunicationThreadManager>()), shared(std::make_shared<Shared>())
{
    // The callbacks run on the manager's workers: they only note what happened and wake the owner.
    manager->setConnectionStateCallback(
        [shared = shared](VornDeviceTypes deviceType, const std::string& unitId, bool connected)
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->notes.push_back({deviceType, unitId, false, connected});
            shared->wake.notify_all();
        });
    manager->setPacketReceivedCallback(
        [shared = shared](VornDeviceTypes deviceType, const std::string& unitId, const std::vector<uint8_t>&)
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            // The packet itself is not copied into the note; it stays with the manager until
            // drainPackets pops it on the owner's thread.
            shared->notes.push_back({deviceType, unitId, true, false});
            shared->wake.notify_all();
        });
}

UnitLinks::~UnitLinks()
{
    manager->stopAll();
}

std::size_t UnitLinks::add(const FoundUnit& found)
{
    // lastConnected starts empty, which differs from both true and false, so the first connection
    // note always becomes an event.
    LinkedUnit unit{
        found, static_cast<VornDeviceTypes>(found.record.deviceType()), found.record.macText(), {}};
    // The link may signal before the unit is in the list. That does no harm, since notes are
    // looked up only in collect, on the thread that is running this method.
    manager->manageCommunicationThread(unit.deviceType, unit.unitId, found.address, unit.unitId, Start);
    units.push_back(std::move(unit));
    return units.size() - 1;
}

bool UnitLinks::isConnected(std::size_t index) const
{
    return manager->getLinkStatus(units[index].deviceType, units[index].unitId).second;
}

void UnitLinks::requestStatus(std::size_t index)
{
    OruPacketTxItem item;
    item.messageType = StatusRequest;
    manager->sendPacket(units[index].deviceType, units[index].unitId, item);
}

void UnitLinks::sendState(std::size_t index, const UnitStateReport& state)
{
    OruPacketTxItem item;
    item.messageType = UnitStateMessage;
    // The body carries one byte per channel, and a mute that is not zero goes out as 1.
    for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
        item.body[channel] = state.mutes[channel] ? 1 : 0;
    item.body[UnitStateAttenuationOffset] = state.attenuationCode;
    manager->sendPacket(units[index].deviceType, units[index].unitId, item);
}

void UnitLinks::interrupt()
{
    interrupter()();
}

std::function<void()> UnitLinks::interrupter() const
{
    // The function holds its own reference to the shared state, which is why it can outlive the
    // object.
    return [shared = shared]
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->interrupted = true;
        shared->wake.notify_all();
    };
}

bool UnitLinks::interrupted() const
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->interrupted;
}

std::optional<std::size_t> UnitLinks::indexOf(VornDeviceTypes deviceType, const std::string& unitId) const
{
    // If the same device type and id were added twice, the first index receives the events.
    for (std::size_t index = 0; index < units.size(); ++index)
        if (units[index].deviceType == deviceType && units[index].unitId == unitId)
            return index;
    return std::nullopt;
}

void UnitLinks::drainPackets(std::size_t index, std::vector<Event>& events)
{
    auto& unit = units[index];
    RawRxPacket packet;
    // One note may empty the whole queue, so later packet notes can find nothing to pop. Packets
    // that do not parse as a state report are dropped here.
    while (manager->popReceivedPacket(unit.deviceType, unit.unitId, packet))
    {
        if (const auto report = UnitStateReport::fromPacket(packet, unit.deviceType))
        {
            Event event;
            event.kind = Event::Kind::State;
            event.unit = index;
            event.connected = true;
            event.state = *report;
            events.push_back(event);
        }
    }
}

std::vector<UnitLinks::Event> UnitLinks::waitForEvents(Clock::time_point deadline)
{
    std::vector<Event> events(backlog.begin(), backlog.end());
    backlog.clear();
    // With a backlog in hand the deadline becomes now: notes already queued are still picked up,
    // but the caller does not wait for more.
    const auto fresh = collect(events.empty() ? deadline : Clock::now());
    events.insert(events.end(), fresh.begin(), fresh.end());
    return interrupted() ? std::vector<Event>{} : events;
}

std::vector<UnitLinks::Event> UnitLinks::collect(Clock::time_point deadline)
{
    std::vector<Event> events;
    std::deque<Note> notes;
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        // The condition is tested before sleeping, so a note queued before this call is not
        // missed, and a spurious wake-up does not end the wait.
        shared->wake.wait_until(lock, deadline,
                                [&] { return shared->interrupted || !shared->notes.empty(); });
        if (shared->interrupted)
            return {};
        // Swapping the queue out keeps the lock short, so the callbacks are not held up while the
        // notes are processed and the manager is called.
        notes.swap(shared->notes);
    }
    for (const auto& note : notes)
    {
        const auto index = indexOf(note.deviceType, note.unitId);
        if (!index)
            continue;
        if (note.isPacket)
        {
            drainPackets(*index, events);
            continue;
        }
        auto& unit = units[*index];
        // The notes false, false, true for a new link give two events: the first false and the
        // true.
        if (unit.lastConnected == note.connected)
            continue; // a link reports "not connected" on every failed attempt
        unit.lastConnected = note.connected;
        Event event;
        event.kind = Event::Kind::Connection;
        event.unit = *index;
        event.connected = note.connected;
        events.push_back(event);
    }
    // This can be empty before the deadline, when the notes were only repeats or packets without a
    // report; waitConnected and queryStatus therefore call it in a loop.
    return events;
}

bool UnitLinks::waitConnected(std::size_t index, Clock::time_point deadline)
{
    while (!isConnected(index))
    {
        if (Clock::now() >= deadline || interrupted())
            return false;
        // The wait is cut into slices of at most 50 ms so that isConnected is asked again even if
        // no note arrives. This unit's own connection events are dropped, as the return value
        // already tells the caller.
        for (auto& event : collect(std::min(deadline, Clock::now() + std::chrono::milliseconds(50))))
            if (event.unit != index || event.kind == Event::Kind::State)
                backlog.push_back(event);
    }
    return true;
}

std::optional<UnitStateReport> UnitLinks::queryStatus(std::size_t index, Clock::time_point deadline)
{
    // Reports already received answer an earlier question; only one that follows this request counts.
    std::vector<Event> stale;
    // Old reports can sit in the manager's queue or in the backlog, so both are cleared, and this
    // must happen before the request goes out or a fresh answer could be thrown away.
    drainPackets(index, stale);
    backlog.erase(std::remove_if(backlog.begin(), backlog.end(),
                                 [&](const Event& event)
                                 { return event.unit == index && event.kind == Event::Kind::State; }),
                  backlog.end());
    requestStatus(index);
    while (Clock::now() < deadline && !interrupted())
    {
        for (auto& event : collect(deadline))
        {
            if (event.unit == index && event.kind == Event::Kind::State)
                return event.state;
            // Events that arrive ahead of the awaited report are kept for waitForEvents.
            backlog.push_back(event);
        }
    }
    return std::nullopt;
}

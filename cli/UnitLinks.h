#pragma once

#include "discovery/AsyncScanner.h"
#include "link/CommunicationThreadManager.h"
#include "protocol/UnitStateReport.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Control links to a few units through the app's own link manager (heartbeat first, reconnect by
// itself), for a command that waits for their answers. Every operation is for the one thread that
// created the object; the links' callbacks only queue a note and wake it.
class UnitLinks
{
public:
    using Clock = std::chrono::steady_clock;

    struct Event
    {
        enum class Kind
        {
            Connection, // the link's state changed (the first report of a link counts as a change)
            State       // a status report arrived
        };
        Kind kind = Kind::Connection;
        std::size_t unit = 0; // index in the order the units were added
        bool connected = false;
        UnitStateReport state;
    };

    UnitLinks();
    ~UnitLinks(); // stops every link

    UnitLinks(const UnitLinks&) = delete;
    UnitLinks& operator=(const UnitLinks&) = delete;

    // Starts the unit's link to the address that answered its probe; returns its index.
    std::size_t add(const FoundUnit& unit);
    const FoundUnit& unit(std::size_t index) const { return units[index].found; }
    std::size_t size() const { return units.size(); }
    bool isConnected(std::size_t index) const;

    void requestStatus(std::size_t index);
    // One UnitState with these mutes (24 bytes, as reported) and this attenuation.
    void sendState(std::size_t index, const UnitStateReport& state);

    // Events since the last call, waiting until the deadline for the first one. Empty on time-out
    // or after interrupt().
    std::vector<Event> waitForEvents(Clock::time_point deadline);
    // From any thread (a signal watcher): waitForEvents returns at once, now and from then on.
    void interrupt();
    // The same, as a function that stays safe to call after this object is gone.
    std::function<void()> interrupter() const;
    bool interrupted() const;

    // Waits until the unit's heartbeat is answered.
    bool waitConnected(std::size_t index, Clock::time_point deadline);
    // Sends a status request and waits for the unit's report, dropping reports that were waiting.
    std::optional<UnitStateReport> queryStatus(std::size_t index, Clock::time_point deadline);

private:
    struct Note
    {
        VornDeviceTypes deviceType;
        std::string unitId;
        bool isPacket;
        bool connected;
    };
    struct LinkedUnit
    {
        FoundUnit found;
        VornDeviceTypes deviceType;
        std::string unitId;
        std::optional<bool> lastConnected;
    };

    std::optional<std::size_t> indexOf(VornDeviceTypes deviceType, const std::string& unitId) const;
    void drainPackets(std::size_t index, std::vector<Event>& events);
    // Events that arrived since the last collection, waiting until the deadline for the first one.
    std::vector<Event> collect(Clock::time_point deadline);

    std::shared_ptr<CommunicationThreadManager> manager;
    std::vector<LinkedUnit> units;
    std::deque<Event> backlog; // events taken from the links but not yet handed out

    struct Shared
    {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Note> notes;
        bool interrupted = false;
    };
    std::shared_ptr<Shared> shared;
};

#pragma once

#include "protocol/MessageCatalogue.h"
#include "tools/oru-unit-sim/SimEvent.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bench
{
// What simulated units received, fed from the simulator's event sink: every UnitState command with
// the time it arrived, by unit address, and a count of the control messages of each type.
class UnitTraffic
{
public:
    using Clock = std::chrono::steady_clock;

    // A command that takes longer than `lostAfter` to arrive counts as lost.
    explicit UnitTraffic(std::chrono::milliseconds lostAfter) : arrivalLimit(lostAfter) {}

    void record(const SimEvent& event)
    {
        if (!event.isMessage(SimEvent::Control, HeartbeatMessage) &&
            !event.isMessage(SimEvent::Control, StatusRequest) &&
            !event.isMessage(SimEvent::Control, UnitStateMessage))
            return;
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        ++received[static_cast<std::size_t>(*event.messageType)];
        if (*event.messageType == UnitStateMessage && event.mutes)
        {
            perUnit[event.address].push_back({*event.mutes, now});
            changed.notify_all();
        }
    }
    // Heartbeats, status requests and UnitState commands received so far.
    std::array<uint64_t, 3> counts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    std::size_t count(const std::string& address)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return perUnit[address].size();
    }
    // The first command from index `from` on that leaves the channel (0-based) muted or not.
    std::optional<Clock::time_point> waitFor(const std::string& address, std::size_t from, int channel,
                                             bool muted)
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::optional<Clock::time_point> found;
        changed.wait_for(lock, arrivalLimit,
                         [&]
                         {
                             const auto& commands = perUnit[address];
                             for (std::size_t i = from; i < commands.size(); ++i)
                                 if ((commands[i].first[static_cast<std::size_t>(channel)] != 0) == muted)
                                 {
                                     found = commands[i].second;
                                     return true;
                                 }
                             return false;
                         });
        return found;
    }

private:
    const std::chrono::milliseconds arrivalLimit;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::vector<std::pair<std::array<uint8_t, UnitChannelCount>, Clock::time_point>>>
        perUnit;
    std::array<uint64_t, 3> received{};
};
} // namespace bench

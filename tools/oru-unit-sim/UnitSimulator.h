#pragma once

#include "tools/oru-unit-sim/SimEvent.h"
#include "tools/oru-unit-sim/SimEventLog.h"
#include "tools/oru-unit-sim/SimUnitConfig.h"
#include "tools/oru-unit-sim/SimulatedUnit.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Plays one or more Oru units on loopback or local addresses, for tests and for demonstrations
// without hardware. Owns its io_context and the one thread that runs it; every socket handler of
// every unit runs on that thread, so the thread itself serialises them.
class UnitSimulator
{
public:
    UnitSimulator();
    ~UnitSimulator(); // stops
    UnitSimulator(const UnitSimulator&) = delete;
    UnitSimulator& operator=(const UnitSimulator&) = delete;

    // Binds the unit's services at once (throws boost::system::system_error, e.g. when the address
    // is taken) and serves them once the simulator runs. The reference stays valid until destruction.
    SimulatedUnit& addUnit(const SimUnitConfig& config);
    std::vector<SimulatedUnit*> units() const;

    void start(); // idempotent
    void stop();  // idempotent: closes every connection and listener, joins the thread

    // Event log (see SimEventLog).
    std::vector<SimEvent> events() const { return log.snapshot(); }
    std::size_t eventCount() const { return log.size(); }
    void clearEvents() { log.clear(); }
    std::optional<SimEvent> waitForEvent(const SimEventLog::Predicate& matches,
                                         std::chrono::milliseconds timeout, std::size_t fromIndex = 0) const
    {
        return log.waitFor(matches, timeout, fromIndex);
    }
    SimEventLog& eventLog() { return log; }

private:
    bool runOnIoThread(std::function<void()> work);

    boost::asio::io_context io; // destroyed last: the units' sockets belong to it
    SimEventLog log;
    mutable std::mutex unitsMutex;
    std::vector<std::unique_ptr<SimulatedUnit>> unitList;
    std::mutex lifecycleMutex;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> workGuard;
    std::thread ioThread;
    std::atomic<std::thread::id> ioThreadId{};
    std::atomic<bool> running{false};
    std::atomic<bool> stopped{false};
};

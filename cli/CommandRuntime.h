#pragma once

#include "unit/EventInbox.h"
#include "unit/UnitHub.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

// What a command that keeps links to units runs on: the model of the units on an io_context with a
// thread of its own, an inbox of the model's events for the command's main thread, and, when asked,
// Ctrl-C and SIGTERM turned into an interruption that every wait of the command notices at once.
class CommandRuntime
{
public:
    CommandRuntime(bool catchSignals, UnitHubSettings settings);
    // Stops the model and the io thread, then the links.
    ~CommandRuntime();
    CommandRuntime(const CommandRuntime&) = delete;
    CommandRuntime& operator=(const CommandRuntime&) = delete;

    UnitHub& hub() { return *unitHub; }
    EventInbox& inbox() { return *events; }
    boost::asio::any_io_executor executor() { return io.get_executor(); }

    bool interrupted() const { return interruptedFlag.load(); }

    // `action` runs on the io thread when a signal arrives, or at once when one came already. It
    // must not block; it runs until the returned handle is released, never after.
    using Registration = std::shared_ptr<void>;
    Registration onInterrupt(std::function<void()> action);

private:
    void interrupt();

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::shared_ptr<UnitHub> unitHub;
    std::unique_ptr<EventInbox> events;
    std::unique_ptr<boost::asio::signal_set> signals;
    std::atomic<bool> interruptedFlag{false};
    std::mutex actionsMutex;
    std::list<std::function<void()>> actions;
    std::thread ioThread;
};

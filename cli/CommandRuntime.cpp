/*
 * Runs the unit model on its own io thread and passes interruptions to the command. A signal
 * reaches interrupt() on that thread, which sets the flag, wakes the inbox and runs the registered
 * actions. The destructor has to end the io thread before it releases what that thread uses.
 */
#include "cli/CommandRuntime.h"

#include <csignal>

CommandRuntime::CommandRuntime(bool catchSignals, UnitHubSettings settings)
    : work(boost::asio::make_work_guard(io)), unitHub(UnitHub::create(io, std::move(settings))),
      events(std::make_unique<EventInbox>(*unitHub, io.get_executor()))
{
    if (catchSignals)
    {
        // On this io_context, which outlives it: the handler never runs once the runtime is gone.
        signals = std::make_unique<boost::asio::signal_set>(io, SIGINT, SIGTERM);
        signals->async_wait(
            [this](const boost::system::error_code& error, int)
            {
                // Cancelling the wait at shutdown arrives here as an error and must not count as
                // an interruption.
                if (!error)
                    interrupt();
            });
    }
    ioThread = std::thread([this] { io.run(); });
}

CommandRuntime::~CommandRuntime()
{
    events->interrupt();
    unitHub->stop(
        [this]
        {
            if (signals)
                signals->cancel();
            // The work guard keeps run() from returning by itself, so without this the join below
            // would never end.
            io.stop();
        });
    ioThread.join();
    unitHub->stopLinks();
    events.reset();
}

CommandRuntime::Registration CommandRuntime::onInterrupt(std::function<void()> action)
{
    std::unique_lock<std::mutex> lock(actionsMutex);
    if (interruptedFlag)
    {
        lock.unlock();
        action();
        return nullptr;
    }
    const auto position = actions.insert(actions.end(), std::move(action));
    // Releasing the handle takes the lock, so it waits for an action that is running.
    return std::shared_ptr<void>(nullptr,
                                 [this, position](void*)
                                 {
                                     std::lock_guard<std::mutex> guard(actionsMutex);
                                     actions.erase(position);
                                 });
}

void CommandRuntime::interrupt()
{
    // Held while the actions run, so an action must not register another or release its own
    // handle.
    std::lock_guard<std::mutex> lock(actionsMutex);
    interruptedFlag = true;
    events->interrupt();
    for (auto& action : actions)
        action();
}

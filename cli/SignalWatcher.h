#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

// Turns Ctrl-C (SIGINT) and SIGTERM into a call on an ordinary thread, so a long-running command
// can end cleanly. Create it before any other thread: it blocks the signals for the whole process
// (threads inherit the mask) and waits for them on its own thread.
class SignalWatcher
{
public:
    SignalWatcher();
    ~SignalWatcher(); // restores the signal mask

    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Called on the watcher's thread; at once if a signal came before.
    void onSignal(std::function<void()> handler);
    bool signalled() const { return caught.load() != 0; }

private:
    void run();

    std::atomic<int> caught{0};
    std::atomic<bool> ending{false};
    std::mutex handlerMutex;
    std::function<void()> handler;
    std::thread waiter;
};

/*
 * Takes SIGINT and SIGTERM synchronously on one waiting thread and passes them to a replaceable
 * handler, which is copied under the lock and called outside it.
 */
#include "cli/SignalWatcher.h"

#include <csignal>
#include <ctime>

#include <pthread.h>

namespace
{
sigset_t watchedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
} // namespace

SignalWatcher::SignalWatcher()
{
    const sigset_t set = watchedSignals();
    // Must come before the thread starts, which inherits the mask; an unblocked signal could take
    // its default action instead of reaching sigtimedwait.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter = std::thread([this] { run(); });
}

SignalWatcher::~SignalWatcher()
{
    ending = true;
    waiter.join();
    const sigset_t set = watchedSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void SignalWatcher::onSignal(std::function<void()> newHandler)
{
    std::function<void()> callNow;
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        handler = std::move(newHandler);
        if (caught.load() != 0)
            callNow = handler;
    }
    if (callNow)
        callNow();
}

void SignalWatcher::run()
{
    const sigset_t set = watchedSignals();
    const timespec slice{0, 100 * 1000 * 1000}; // notices the end of its owner within 0.1 s
    while (!ending)
    {
        const int number = sigtimedwait(&set, nullptr, &slice);
        if (number <= 0)
            continue;
        // Stored before the lock is taken: a handler set meanwhile is either read below or called
        // by onSignal, or both, so it must bear repeated calls.
        caught = number;
        std::function<void()> call;
        {
            std::lock_guard<std::mutex> lock(handlerMutex);
            call = handler;
        }
        if (call)
            call();
    }
}

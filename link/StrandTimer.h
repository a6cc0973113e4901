#pragma once

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <utility>

// A steady timer whose expiry runs on a strand, and only for the latest wait: an expiry that was
// already queued when the timer was cancelled or re-armed is discarded instead of acting late.
// Use it only from its strand.
class StrandTimer
{
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    StrandTimer(boost::asio::io_context& ioContext, const Strand& timerStrand)
        : timer(ioContext), strand(timerStrand)
    {
    }

    // Replaces any pending wait. The handler must keep the timer's owner alive.
    template <typename Handler> void armAfter(boost::asio::steady_timer::duration delay, Handler onExpiry)
    {
        const uint64_t wait = ++currentWait;
        armed = true;
        timer.expires_after(delay);
        timer.async_wait(boost::asio::bind_executor(
            strand,
            [this, wait, onExpiry = std::move(onExpiry)](const boost::system::error_code& error) mutable
            {
                if (wait != currentWait)
                    return;
                armed = false;
                if (!error)
                    onExpiry();
            }));
    }

    void cancel()
    {
        if (!armed)
            return; // no wait that could still act: nothing to cancel, and no call into the timer service
        ++currentWait;
        armed = false;
        timer.cancel();
    }

    // A wait is pending whose expiry will still act.
    bool isArmed() const { return armed; }

private:
    boost::asio::steady_timer timer;
    Strand strand;
    uint64_t currentWait = 0;
    bool armed = false;
};

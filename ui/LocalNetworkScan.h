#pragma once

#include "discovery/InterfaceSource.h"
#include "unit/UnitHub.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

// The app's scan: every other host of the /24 block of each of the machine's own IPv4 addresses, in
// two passes a second apart, the second only of the addresses that did not answer. It prints each
// interface on standard output and logs when there is no address to scan from. When it ends, the units
// that answered join the model together, so their links start together, and `done` gets the model's
// units.
//
// Made on any thread; start() and stop() are called on the io thread, the only one that runs `io`.
class LocalNetworkScan final : public std::enable_shared_from_this<LocalNetworkScan>
{
public:
    using UnitsHandler = std::function<void(const std::vector<UnitView>&)>;

    LocalNetworkScan(boost::asio::io_context& io, std::shared_ptr<UnitHub> hub, InterfaceSource interfaces,
                     std::chrono::milliseconds probeTimeout, UnitsHandler done);

    void start();
    // Ends the probes still running; nothing joins the model and `done` is not called. `then` runs once
    // no probe is left, at once when the scan is over or has not started.
    void stop(std::function<void()> then);

private:
    void finish();

    boost::asio::io_context& io;
    const std::shared_ptr<UnitHub> hub;
    const InterfaceSource interfaces;
    const std::chrono::milliseconds probeTimeout;
    UnitsHandler done;
    std::vector<FoundUnit> found;
    std::shared_ptr<AsyncScanner> scanner; // while probes run
    std::function<void()> afterStop;       // set by stop() while probes run
};

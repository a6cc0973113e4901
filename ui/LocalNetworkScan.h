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
// units. Call it on the io thread; it returns at once.
void scanLocalNetworks(boost::asio::io_context& io, const std::shared_ptr<UnitHub>& hub,
                       const InterfaceSource& interfaces, std::chrono::milliseconds probeTimeout,
                       std::function<void(const std::vector<UnitView>&)> done);

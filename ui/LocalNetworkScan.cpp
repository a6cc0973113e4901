#include "ui/LocalNetworkScan.h"

#include "discovery/ProbeAddresses.h"
#include "ui/AppLogger.h"

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace
{
constexpr std::size_t scanPasses = 2;
constexpr auto pauseBetweenPasses = std::chrono::milliseconds(1000);
// Every probe of a pass at once, as far as the descriptors the application raised its limit to leave
// beside its links.
constexpr std::size_t maxProbesAtOnce = 4096;

const char* const noAddressesLogLine = "No IPs assigned to this computer!";

void logLine(const std::string& line)
{
    try
    {
        AppLogger::instance().log(line.c_str());
    }
    catch (const std::exception&)
    {
        // A log that cannot be written must not change what the scan does.
    }
}

// Every later connection goes to the address that answered, whatever address the unit reports.
void noteAnsweringAddress(const FoundUnit& unit)
{
    if (unit.reportedAddressDiffers())
        logLine("Vorn Discovery: unit " + unit.record.macText() + " reported address " +
                unit.record.ipText() + " but answered from " + unit.address + "; using " + unit.address);
}

std::vector<boost::asio::ip::address_v4> candidatesFrom(const InterfaceSource& interfaces)
{
    std::vector<std::string> ownAddresses;
    try
    {
        ownAddresses = collectOwnAddresses(interfaces ? interfaces() : std::vector<InterfaceAddress>{});
    }
    catch (const std::exception&)
    {
        // An unreadable interface list is the same as an empty one.
    }
    if (ownAddresses.empty())
        logLine(noAddressesLogLine);

    std::vector<boost::asio::ip::address_v4> candidates;
    for (const auto& text : buildProbeAddresses(ownAddresses))
    {
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address_v4(text, error);
        if (!error)
            candidates.push_back(address);
    }
    return candidates;
}
} // namespace

LocalNetworkScan::LocalNetworkScan(boost::asio::io_context& ioContext, std::shared_ptr<UnitHub> model,
                                   InterfaceSource interfaceSource, std::chrono::milliseconds timeout,
                                   UnitsHandler onDone)
    : io(ioContext), hub(std::move(model)), interfaces(std::move(interfaceSource)), probeTimeout(timeout),
      done(std::move(onDone))
{
}

void LocalNetworkScan::start()
{
    const auto candidates = candidatesFrom(interfaces);
    if (candidates.empty())
        return finish();

    AsyncScanner::Options options;
    options.timeout = probeTimeout;
    options.passes = scanPasses;
    options.passPause = pauseBetweenPasses;
    options.maxInFlight = std::min(candidates.size(), maxProbesAtOnce);
    scanner = AsyncScanner::create(io, candidates, options);
    scanner->start(
        [self = shared_from_this()](const FoundUnit& unit)
        {
            noteAnsweringAddress(unit);
            self->found.push_back(unit);
        },
        [self = shared_from_this()](const ScanSummary&)
        {
            self->scanner.reset();
            if (self->afterStop)
                return std::exchange(self->afterStop, nullptr)();
            self->finish();
        });
}

void LocalNetworkScan::stop(std::function<void()> then)
{
    done = nullptr;
    if (scanner == nullptr)
        return then();
    // The scanner ends every probe before it reports: none outlives the io thread's last turn.
    afterStop = std::move(then);
    scanner->stop();
}

void LocalNetworkScan::finish()
{
    if (done == nullptr)
        return;
    hub->applyScan(found, true);
    hub->units(io.get_executor(), std::exchange(done, nullptr));
}

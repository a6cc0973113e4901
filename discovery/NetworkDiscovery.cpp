/*
 * Finds units by asking each probe address for its record and keeps the records in a list with one
 * entry per MAC. startScan() starts a scan thread that goes through runScan() and runPasses(),
 * which gives each unanswered address its own discoverDevice() thread; setUserName() and
 * Identify() block their caller instead. The connections share one io_context, run by ioThread.
 * unitsMutex guards the list; the rest of the scan state is reset by startScan() only after the
 * previous scan thread has been joined.
 */
#include "discovery/NetworkDiscovery.h"

#include "comms/BoostSocketTCP.h"
#include "discovery/ProbeAddresses.h"
#include "log/AppLogger.h"
#include "protocol/DiscoveryRequests.h"

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <chrono>
#include <optional>

namespace
{
constexpr uint32_t scanPassCount = 2;
constexpr uint32_t scanPassDelayMs = 1000;
constexpr uint32_t pauseSliceMs = 10;

const char* const probeTag = "Vorn Discovery: discoverDevice";
const char* const renameTag = "Vorn Discovery: setUserName";
const char* const identifyTag = "Vorn Discovery: Identify";
const char* const noAddressesLogLine = "No IPs assigned to this computer!";

// In discoverDevice() an exception from here would skip mergeUnit() and lose a unit that did
// answer; in runScan() it could leave the scan thread and end the process.
void logLine(const std::string& line)
{
    try
    {
        AppLogger::instance().log(line.c_str());
    }
    catch (const std::exception&)
    {
        // A log that cannot be written must not change what discovery does.
    }
}

// Every later connection goes to the address that answered: a reply that names another address
// could otherwise send the control link, a rename or an identify to a host that never answered.
void keepAnsweringAddress(UnitRecord& record, const std::string& answeringIp)
{
    const auto reported = record.ipText();
    if (reported == answeringIp)
        return;
    boost::system::error_code error;
    // The error_code form does not throw: if answeringIp is not a dotted IPv4 address, the record
    // stays as the unit sent it.
    const auto address = boost::asio::ip::make_address_v4(answeringIp, error);
    if (error)
        return;
    logLine("Vorn Discovery: unit " + record.macText() + " reported address " + reported +
            " but answered from " + answeringIp + "; using " + answeringIp);
    record.setIpAddress(address.to_bytes());
}

// A transport attached to a unit's discovery service, or null when no connection came in time.
std::shared_ptr<aComms::BoostSocketTCP> attachedTransport(boost::asio::io_context& io, uint16_t port,
                                                          const std::string& ip, const char* tag,
                                                          uint32_t timeoutMs)
{
    auto transport = std::make_shared<aComms::BoostSocketTCP>(io, tag);
    transport->connect(port, ip);
    // The wait and the later read each get the full timeoutMs, so it does not bound the whole
    // exchange. isConnected() afterwards decides whether the attach worked.
    transport->waitForAttach(timeoutMs);
    return transport->isConnected() ? transport : nullptr;
}

// Sends a request and takes the unit's 123-byte record in answer; raises on transport errors.
template <std::size_t RequestSize>
std::optional<UnitRecord> requestRecord(aComms::BoostSocketTCP& transport,
                                        const std::array<uint8_t, RequestSize>& request, uint32_t timeoutMs)
{
    if (transport.write(request.data(), static_cast<int32_t>(request.size())) == 0)
        return std::nullopt;
    std::array<uint8_t, UnitRecordSize> reply{};
    const int32_t received =
        transport.read(reply.data(), static_cast<int32_t>(reply.size()), static_cast<int32_t>(timeoutMs));
    // A short reply is dropped whole, because fromBytes() gets a bare pointer and cannot know how
    // many bytes are valid.
    if (received != static_cast<int32_t>(reply.size()))
        return std::nullopt;
    return UnitRecord::fromBytes(reply.data());
}
} // namespace

NetworkDiscovery::NetworkDiscovery(InterfaceSource interfaces, uint32_t replyTimeoutMs)
    : discoveryPort(DiscoveryPort), ioWork(boost::asio::make_work_guard(ioContext)),
      timeoutMs(replyTimeoutMs), interfaceSource(std::move(interfaces))
{
    // The work guard keeps run() from returning while no connection is pending, so this one thread
    // serves the object until the destructor stops the context.
    ioThread = std::make_shared<std::thread>([this] { ioContext.run(); });
}

NetworkDiscovery::~NetworkDiscovery()
{
    stopRequested.exchange(true);
    // The scan is joined before the io_context stops, because its probes still need ioThread for
    // their connections. Probes already running are not interrupted, so this can wait for their
    // time-outs.
    if (scanThread && scanThread->joinable())
        scanThread->join();
    scanThread.reset();
    ioContext.stop();
    if (ioThread && ioThread->joinable())
        ioThread->join();
    ioThread.reset();
}

bool NetworkDiscovery::startScan(std::function<void()> onComplete)
{
    if (!scanComplete)
        return false;
    // scanComplete is set before the completion callback runs, so the old thread may still be
    // inside that callback. Joining it first keeps completionCallback from being replaced during
    // the call, and destroying a joinable std::thread would terminate the process.
    if (scanThread && scanThread->joinable())
        scanThread->join();
    scanThread.reset();
    {
        std::lock_guard<std::mutex> lock(unitsMutex);
        units.clear();
    }
    answeredAddresses.clear();
    passCount = scanPassCount;
    passDelayMs = scanPassDelayMs;
    completionCallback = std::move(onComplete);
    // Cleared before the thread starts: a very short scan could otherwise set it to true first and
    // have that overwritten, leaving the object busy for good.
    scanComplete.exchange(false);
    try
    {
        scanThread = startScanThread([this] { runScan(); });
    }
    catch (const std::exception& error)
    {
        // Left busy, the object would refuse every later scan and the panel would wait forever.
        completionCallback = nullptr;
        scanComplete.exchange(true);
        logLine(std::string("Vorn Discovery: scan not started: ") + error.what());
        return false;
    }
    return true;
}

std::shared_ptr<std::thread> NetworkDiscovery::startScanThread(std::function<void()> body)
{
    return std::make_shared<std::thread>(std::move(body));
}

std::vector<UnitRecord> NetworkDiscovery::getUnits() const
{
    // The caller gets a copy, so it can read the list while a running scan goes on changing it.
    std::lock_guard<std::mutex> lock(unitsMutex);
    return units;
}

void NetworkDiscovery::mergeUnit(const UnitRecord& record)
{
    std::lock_guard<std::mutex> lock(unitsMutex);
    // Matching by MAC keeps one entry for a unit that answers on two addresses or comes back
    // renamed. The newest record replaces the old one in place, so the order of the list does not
    // change.
    const auto mac = record.macAddress();
    for (auto& known : units)
    {
        if (known.macAddress() == mac)
        {
            known = record;
            return;
        }
    }
    units.push_back(record);
}

void NetworkDiscovery::discoverDevice(std::string ip, std::atomic<bool>& answered)
{
    // Duplicates in the probe list share one flag, so a thread that starts late can skip an
    // address that has already answered.
    if (answered)
        return;
    try
    {
        auto transport = attachedTransport(ioContext, discoveryPort, ip, probeTag, timeoutMs);
        if (!transport)
            return;
        if (auto record = requestRecord(*transport, makeDiscoverRequest(), timeoutMs))
        {
            keepAnsweringAddress(*record, ip);
            mergeUnit(*record);
            // Set only once the record is in the list. After a failure it stays false, and the
            // next pass probes the address again.
            answered.store(true);
        }
    }
    catch (const std::exception&)
    {
        // Silence is the answer: the address counts as having no unit in this pass.
    }
}

void NetworkDiscovery::setUserName(std::string ip, std::string name, int deviceType)
{
    try
    {
        auto transport = attachedTransport(ioContext, discoveryPort, ip, renameTag, timeoutMs);
        if (!transport)
            return;
        // The list takes the record the unit sends back, not the requested name, so it shows what
        // the unit reports.
        if (auto record = requestRecord(*transport, makeSetNameRequest(name, deviceType), timeoutMs))
        {
            keepAnsweringAddress(*record, ip);
            mergeUnit(*record);
        }
    }
    catch (const std::exception&)
    {
        // The list keeps the old record; the caller sees the outcome there.
    }
}

void NetworkDiscovery::Identify(std::string ip, int deviceType)
{
    try
    {
        auto transport = attachedTransport(ioContext, discoveryPort, ip, identifyTag, timeoutMs);
        if (!transport)
            return;
        const auto request = makeIdentifyRequest(deviceType);
        transport->write(request.data(), static_cast<int32_t>(request.size()));
    }
    catch (const std::exception&)
    {
        // Nothing to report: the unit either makes itself known or it does not.
    }
}

void NetworkDiscovery::runScan()
{
    probeAddresses.clear();
    std::vector<std::string> ownAddresses;
    try
    {
        ownAddresses =
            collectOwnAddresses(interfaceSource ? interfaceSource() : std::vector<InterfaceAddress>{});
    }
    catch (const std::exception&)
    {
        // An unreadable interface list is the same as an empty one.
    }
    // An empty list does not end the scan here; buildProbeAddresses() still decides what there is
    // to probe.
    if (ownAddresses.empty())
        logLine(noAddressesLogLine);

    try
    {
        probeAddresses = buildProbeAddresses(ownAddresses);
    }
    catch (const std::exception&)
    {
        probeAddresses.clear();
    }
    if (!probeAddresses.empty())
        runPasses();

    // Reached also when there was nothing to probe or the destructor asked to stop. The flag goes
    // first so that the callback sees a completed scan. The callback runs on the scan thread,
    // possibly during destruction, so what it uses must still exist then.
    scanComplete.exchange(true);
    if (completionCallback)
        completionCallback();
}

void NetworkDiscovery::runPasses()
{
    for (uint32_t pass = 0; pass < passCount; ++pass)
    {
        if (stopRequested)
            return;

        std::vector<std::thread> probes;
        bool startFailed = false;
        try
        {
            // Reserving first means emplace_back() never has to reallocate while threads are
            // running.
            probes.reserve(probeAddresses.size());
            for (const auto& ip : probeAddresses)
            {
                // The thread keeps a reference to this flag, so the entry must stay in place until
                // the joins below. try_emplace() leaves the value from an earlier pass untouched.
                auto& answered = answeredAddresses.try_emplace(ip, false).first->second;
                if (!answered)
                    probes.emplace_back(&NetworkDiscovery::discoverDevice, this, ip, std::ref(answered));
            }
        }
        catch (const std::exception&)
        {
            startFailed = true;
        }
        // Threads started before a failure are joined as well, since destroying a joinable
        // std::thread terminates the process.
        for (auto& probe : probes)
            probe.join();

        // No probes means that every address has answered, so a further pass would only add its
        // pause.
        if (startFailed || probes.empty())
            return;
        if (pass + 1 < passCount)
            pauseBetweenPasses();
    }
}

void NetworkDiscovery::pauseBetweenPasses()
{
    if (passDelayMs < pauseSliceMs)
        return;
    // Sleeping in slices lets a stop request take effect after about 10 ms: 1000 / 10 gives 100
    // slices. A remainder is dropped, so 1005 ms would also pause for 100 slices.
    for (uint32_t slice = 0; slice < passDelayMs / pauseSliceMs; ++slice)
    {
        if (stopRequested)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseSliceMs));
    }
}

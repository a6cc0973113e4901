#include "link/CommunicationThreadManager.h"

#include "protocol/MessageCatalogue.h"

#include <chrono>

namespace
{
constexpr unsigned MaxWorkers = 2;
constexpr auto StopSettlePoll = std::chrono::milliseconds(10);
} // namespace

CommunicationThreadManager::CommunicationThreadManager()
    : CommunicationThreadManager(LinkTimings(), std::thread::hardware_concurrency())
{
}

CommunicationThreadManager::CommunicationThreadManager(const LinkTimings& linkTimings,
                                                       unsigned reportedHardwareThreads)
    : timings(linkTimings)
{
    for (unsigned i = 0; i < workerCountFor(reportedHardwareThreads); ++i)
        ioContexts.push_back(std::make_unique<boost::asio::io_context>(1)); // run by one thread
    startWorkers();
}

CommunicationThreadManager::~CommunicationThreadManager()
{
    // Set before stopAll() so that reports raised while the links close no longer reach consumers.
    // A plain stopAll() leaves the flag alone and still forwards them.
    callbacksDisabled = true;
    stopAll();
}

unsigned CommunicationThreadManager::workerCountFor(unsigned reportedHardwareThreads)
{
    // The standard library reports 0 when it cannot tell the thread count. So 0 and 1 give one
    // worker, and 8 gives two.
    return reportedHardwareThreads == 0 ? 1 : std::min(reportedHardwareThreads, MaxWorkers);
}

void CommunicationThreadManager::startWorkers()
{
    // Running workers make this a no-op, so it can follow every link creation; only after
    // stopAll() has emptied the list are threads made again.
    if (!workers.empty())
        return;
    for (auto& context : ioContexts)
    {
        // stopAll() leaves the contexts stopped, and run() on a stopped context returns at once
        // until restart() is called.
        if (context->stopped())
            context->restart();
        // Without the guard run() would return, and the thread end, as soon as no link had work
        // pending.
        workGuards.push_back(boost::asio::make_work_guard(*context));
        workers.emplace_back([&context = *context] { context.run(); });
    }
    stopped = false;
}

void CommunicationThreadManager::setConnectionStateCallback(ConnectionStateCallback callback)
{
    std::lock_guard<std::mutex> lock(connectionStateCallbackMutex);
    connectionStateCallback = std::move(callback);
}

void CommunicationThreadManager::setPacketReceivedCallback(PacketReceivedCallback callback)
{
    // Forwarders copy the function under this mutex, so a replacement applies from the next report
    // while one in progress finishes with the old function.
    std::lock_guard<std::mutex> lock(packetCallbackMutex);
    packetCallback = std::move(callback);
}

void CommunicationThreadManager::setNumberedCallbacks(NumberedStateCallback state,
                                                      NumberedPacketCallback packet)
{
    {
        std::lock_guard<std::mutex> lock(connectionStateCallbackMutex);
        numberedStateCallback = std::move(state);
    }
    std::lock_guard<std::mutex> lock(packetCallbackMutex);
    numberedPacketCallback = std::move(packet);
}

void CommunicationThreadManager::manageCommunicationThread(VornDeviceTypes deviceType,
                                                           const std::string& unitId,
                                                           const std::string& ipText,
                                                           const std::string& macText,
                                                           enCommunicationThreadControl control)
{
    const uint16_t port = controlPortFor(deviceType);
    if (port == 0)
        return;

    const LinkKey key{deviceType, unitId};
    const auto existing = links.find(key);

    if (control == Stop)
    {
        if (existing == links.end())
            return;
        existing->second->stop();
        links.erase(existing);
        return;
    }

    if (existing != links.end())
        return;

    boost::asio::io_context& context = *ioContexts[nextContext++ % ioContexts.size()];
    auto link =
        std::make_shared<CommunicationThread>(context, unitId, macText, ipText, port, deviceType, timings);

    // The forwarders only check that the manager is alive instead of locking it: a worker thread must
    // never end up holding the last reference, since destruction joins the workers. The destructor
    // joins them before any member goes, so the plain pointer stays valid while a forwarder runs. The
    // link calls them on its strand, where its connection number is stable.
    CommunicationThreadManager* manager = this;
    const CommunicationThread* source = link.get();
    const std::weak_ptr<CommunicationThreadManager> alive = shared_from_this();
    link->setConnectionStateCallback(
        [manager, source, alive](VornDeviceTypes type, const std::string& id, bool isConnected)
        {
            if (alive.expired() || manager->callbacksDisabled)
                return;
            ConnectionStateCallback callback;
            NumberedStateCallback numbered;
            {
                std::lock_guard<std::mutex> lock(manager->connectionStateCallbackMutex);
                callback = manager->connectionStateCallback;
                numbered = manager->numberedStateCallback;
            }
            if (callback)
                callback(type, id, isConnected);
            if (numbered)
                numbered(type, id, source->connectionNumber(), isConnected);
        });
    link->setPacketReceivedCallback(
        [manager, source, alive](VornDeviceTypes type, const std::string& id,
                                 const std::vector<uint8_t>& bytes)
        {
            if (alive.expired() || manager->callbacksDisabled)
                return;
            PacketReceivedCallback callback;
            NumberedPacketCallback numbered;
            {
                std::lock_guard<std::mutex> lock(manager->packetCallbackMutex);
                callback = manager->packetCallback;
                numbered = manager->numberedPacketCallback;
            }
            if (callback)
                callback(type, id, bytes);
            if (numbered)
                numbered(type, id, source->connectionNumber(), bytes);
        });

    links.emplace(key, link);
    link->start();
    startWorkers();
}

// The pointer is borrowed from the map and is valid only until the link is erased, so callers use
// it at once and do not keep it.
CommunicationThread* CommunicationThreadManager::findLink(VornDeviceTypes deviceType,
                                                          const std::string& unitId) const
{
    const auto found = links.find(LinkKey{deviceType, unitId});
    return found == links.end() ? nullptr : found->second.get();
}

void CommunicationThreadManager::sendPacket(VornDeviceTypes deviceType, const std::string& unitId,
                                            const OruPacketTxItem& item)
{
    if (CommunicationThread* link = findLink(deviceType, unitId))
        link->transmitQueue().push(item);
}

bool CommunicationThreadManager::sendPacketOn(VornDeviceTypes deviceType, const std::string& unitId,
                                              uint64_t connection, const OruPacketTxItem& item, bool now)
{
    CommunicationThread* link = findLink(deviceType, unitId);
    return link != nullptr && link->transmitOn(connection, item, now);
}

void CommunicationThreadManager::restartCommunicationThread(VornDeviceTypes deviceType,
                                                            const std::string& unitId,
                                                            const std::string& ipText,
                                                            const std::string& macText)
{
    const auto existing = links.find(LinkKey{deviceType, unitId});
    if (existing != links.end())
    {
        existing->second->stopWithoutWaiting();
        links.erase(existing);
    }
    manageCommunicationThread(deviceType, unitId, ipText, macText, Start);
}

std::pair<bool, bool> CommunicationThreadManager::getLinkStatus(VornDeviceTypes deviceType,
                                                                const std::string& unitId) const
{
    const CommunicationThread* link = findLink(deviceType, unitId);
    return {link != nullptr, link != nullptr && link->isConnected()};
}

std::optional<LinkStats> CommunicationThreadManager::linkStats(VornDeviceTypes deviceType,
                                                               const std::string& unitId) const
{
    const CommunicationThread* link = findLink(deviceType, unitId);
    return link != nullptr ? std::optional<LinkStats>(link->stats()) : std::nullopt;
}

bool CommunicationThreadManager::popReceivedPacket(VornDeviceTypes deviceType, const std::string& unitId,
                                                   CommunicationThread::RawRxPacket& out)
{
    CommunicationThread* link = findLink(deviceType, unitId);
    return link != nullptr && link->receiveQueue().pop(out);
}

void CommunicationThreadManager::stopAll()
{
    if (stopped)
        return;
    stopped = true;

    // Needs running workers, since each link closes on its strand. The waits add up: three links
    // that do not close in time cost three stop timeouts.
    for (auto& entry : links)
        entry.second->stop();
    for (auto& entry : links)
    {
        // The deadline is taken anew for each link, not shared between them.
        const auto deadline = std::chrono::steady_clock::now() + timings.stopSettleTimeout;
        while (entry.second->isRunning() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(StopSettlePoll);
    }

    workGuards.clear();
    // Makes run() return after the handler in progress, even with others still queued.
    for (auto& context : ioContexts)
        context->stop();
    links.clear();

    try
    {
        // Waits for a consumer callback that is still running, so the caller must not hold a lock
        // which such a callback needs.
        for (std::thread& worker : workers)
            worker.join();
    }
    catch (const std::system_error&)
    {
        return;
    }
    // An empty list is what lets startWorkers() create threads again.
    workers.clear();
}

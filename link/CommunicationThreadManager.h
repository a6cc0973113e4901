#pragma once

#include "link/CommunicationThread.h"
#include "link/LinkKey.h"
#include "link/LinkTimings.h"
#include "protocol/OruPacketTxItem.h"
#include "protocol/VornDeviceTypes.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

// What manageCommunicationThread does with a link; any non-zero value acts as Start.
enum enCommunicationThreadControl : int32_t
{
    Stop = 0,
    Start = 1
};

// Owns every control link and the one or two worker threads they run on. Each worker runs an
// io_context of its own and serves the links given to it (new links go to the workers in turn): a
// link's handlers never hop between threads, which on a shared context cost more than the links'
// work itself. Every operation but the callbacks is for one thread (the user interface's); the map of
// links has no lock for that reason. Create it with std::make_shared: links call back through weak pointers.
class CommunicationThreadManager : public std::enable_shared_from_this<CommunicationThreadManager>
{
public:
    // The workers start at once: real timings, the machine's own hardware concurrency.
    CommunicationThreadManager();
    CommunicationThreadManager(const LinkTimings& timings, unsigned reportedHardwareThreads);
    ~CommunicationThreadManager();

    CommunicationThreadManager(const CommunicationThreadManager&) = delete;
    CommunicationThreadManager& operator=(const CommunicationThreadManager&) = delete;

    // One worker when nothing is reported, never more than two whatever the machine.
    static unsigned workerCountFor(unsigned reportedHardwareThreads);

    void setConnectionStateCallback(ConnectionStateCallback callback);
    void setPacketReceivedCallback(PacketReceivedCallback callback);
    // For a consumer that keeps state per connection: the same reports, each with the number of the
    // connection it belongs to (CommunicationThread::connectionNumber). Set both before any link starts.
    using NumberedStateCallback =
        std::function<void(VornDeviceTypes, const std::string&, uint64_t connection, bool connected)>;
    using NumberedPacketCallback = std::function<void(VornDeviceTypes, const std::string&,
                                                      uint64_t connection, const std::vector<uint8_t>&)>;
    void setNumberedCallbacks(NumberedStateCallback state, NumberedPacketCallback packet);

    // Start creates and starts the link for (deviceType, unitId) unless it exists (then ipText and
    // macText are ignored); Stop stops and forgets it. Device types without a control port do nothing.
    void manageCommunicationThread(VornDeviceTypes deviceType, const std::string& unitId,
                                   const std::string& ipText, const std::string& macText,
                                   enCommunicationThreadControl control);
    // Queues the item on the link; dropped without notice if there is no link or its queue is full.
    void sendPacket(VornDeviceTypes deviceType, const std::string& unitId, const OruPacketTxItem& item);
    // Queues the item for that connection of the link only (see CommunicationThread::transmitOn); false
    // when it is no longer connected, or there is no link.
    bool sendPacketOn(VornDeviceTypes deviceType, const std::string& unitId, uint64_t connection,
                      const OruPacketTxItem& item, bool now);
    // Replaces the link with one to another address without waiting for the old one to close, so an
    // io thread may call it. Its reports stop at once: a late one carries the old connection's number.
    void restartCommunicationThread(VornDeviceTypes deviceType, const std::string& unitId,
                                    const std::string& ipText, const std::string& macText);
    // (a link exists, it is connected).
    std::pair<bool, bool> getLinkStatus(VornDeviceTypes deviceType, const std::string& unitId) const;
    // The link's heartbeat figures; nothing when there is no link.
    std::optional<LinkStats> linkStats(VornDeviceTypes deviceType, const std::string& unitId) const;
    // Takes the oldest received packet; false when there is no link or nothing waiting. Never blocks.
    bool popReceivedPacket(VornDeviceTypes deviceType, const std::string& unitId,
                           CommunicationThread::RawRxPacket& out);
    // Stops every link and the workers; later calls return at once.
    void stopAll();

    std::size_t workerCount() const { return workers.size(); }

private:
    void startWorkers();
    CommunicationThread* findLink(VornDeviceTypes deviceType, const std::string& unitId) const;

    std::atomic<bool> callbacksDisabled{false};
    std::mutex connectionStateCallbackMutex;
    std::mutex packetCallbackMutex;
    ConnectionStateCallback connectionStateCallback;
    PacketReceivedCallback packetCallback;
    NumberedStateCallback numberedStateCallback;
    NumberedPacketCallback numberedPacketCallback;
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    // One context per worker, made with the manager; a worker runs only its own.
    std::vector<std::unique_ptr<boost::asio::io_context>> ioContexts;
    std::vector<std::thread> workers;
    std::vector<WorkGuard> workGuards;
    std::size_t nextContext = 0;
    std::unordered_map<LinkKey, std::shared_ptr<CommunicationThread>> links;
    bool stopped = false;

    const LinkTimings timings;
};

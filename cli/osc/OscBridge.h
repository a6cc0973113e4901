#pragma once

#include "cli/osc/OscAddressSpace.h"
#include "cli/osc/OscPacketDecoder.h"
#include "cli/osc/RateLimitedLog.h"
#include "discovery/AsyncScanner.h"
#include "link/CommunicationThreadManager.h"
#include "protocol/UnitStateReport.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct OscBridgeSettings
{
    static constexpr uint16_t defaultPort = 9000;
    static constexpr const char* defaultBindAddress = "127.0.0.1";

    std::string bindAddress = defaultBindAddress;
    uint16_t port = defaultPort; // 0: any free port (tests)
    std::vector<boost::asio::ip::udp::endpoint> feedbackTargets;
    // What /oru/scan and the periodic rescan probe; the links connect to the address that answered.
    std::vector<boost::asio::ip::address_v4> scanAddresses;
    std::chrono::milliseconds scanTimeout{1000};
    std::size_t scanConcurrency = 256;
    std::chrono::seconds rescanInterval{0}; // 0: scan only when asked
    std::chrono::milliseconds identifyTimeout{2500};
};

// Controls units from OSC: receives OSC over UDP, maps messages onto the units through the address
// space, changes a unit's last reported state and queues it on the unit's control link, and mirrors
// every connection change and status report back to the feedback targets.
//
// Every handler runs on the bridge's strand, and only there does it call the link manager, so the
// manager keeps its one-caller rule whatever threads run the io_context. The manager's owner stops
// the links (stopAll) once the io_context has stopped running the bridge's handlers.
class OscBridge : public std::enable_shared_from_this<OscBridge>
{
public:
    // Called on the io_context's threads with lines about dropped input; they are rate-limited first.
    using LogSink = std::function<void(const std::string&)>;

    OscBridge(boost::asio::io_context& io, std::shared_ptr<CommunicationThreadManager> manager,
              OscBridgeSettings settings, LogSink log);
    ~OscBridge();
    OscBridge(const OscBridge&) = delete;
    OscBridge& operator=(const OscBridge&) = delete;

    // Binds the OSC socket (throws boost::system::system_error) and starts a link to every unit.
    void start(std::vector<FoundUnit> units);
    // Closes the OSC socket, the timers and a running scan, then calls `then` on the bridge's strand;
    // idempotent. Links are left to the manager's owner.
    void stop(std::function<void()> then = nullptr);

    boost::asio::ip::udp::endpoint localEndpoint() const { return boundEndpoint; }

    // Counters for tests and benchmarks.
    uint64_t packetsReceived() const { return receivedPackets.load(); }
    uint64_t commandsQueued() const { return queuedCommands.load(); }
    uint64_t refusals() const { return refusedCount.load(); }

private:
    struct UnitEntry
    {
        FoundUnit found;
        VornDeviceTypes deviceType = DeviceTypeOru24;
        std::string macText;
        int channelCount = 0;
        std::string feedbackToken;
        std::optional<UnitStateReport> reported;
        // The state that changes build on: the last report, plus every change sent since, until the
        // report answering the last status request arrives.
        std::optional<std::array<uint8_t, UnitStateBodySize>> working;
        int unansweredStatusRequests = 0;
        std::optional<bool> announcedConnected;
    };

    void applyUnits(std::vector<FoundUnit> found);
    void rebuildViews();
    void startReceive();
    void handleDatagram(std::size_t size);
    void handleMessage(const char* path, const char* types, lo_arg** argv, int argc);
    void apply(const OscAction& action);
    void changeState(UnitEntry& unit,
                     const std::function<void(std::array<uint8_t, UnitStateBodySize>&)>& change,
                     const char* what);
    void requestStatus(UnitEntry& unit);
    void onConnectionState(VornDeviceTypes deviceType, const std::string& unitId, bool connected);
    void drainReports(VornDeviceTypes deviceType, const std::string& unitId);
    UnitEntry* findUnit(VornDeviceTypes deviceType, const std::string& unitId);
    void replyUnitList();
    void sendFeedback(const UnitEntry& unit);
    void sendTo(const boost::asio::ip::udp::endpoint& target, const std::vector<uint8_t>& datagram);
    void startScan();
    void armRescan();
    void logLine(const std::string& line);

    boost::asio::io_context& io;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint boundEndpoint;
    boost::asio::ip::udp::endpoint sender;
    std::vector<uint8_t> receiveBuffer;
    boost::asio::steady_timer rescanTimer;
    std::shared_ptr<CommunicationThreadManager> manager;
    const OscBridgeSettings settings;
    OscPacketDecoder decoder;
    RateLimitedLog log;

    std::vector<UnitEntry> units;
    std::vector<OscUnitView> views;
    std::shared_ptr<AsyncScanner> scanner; // the running scan, if any
    bool stopped = false;

    std::atomic<uint64_t> receivedPackets{0};
    std::atomic<uint64_t> queuedCommands{0};
    std::atomic<uint64_t> refusedCount{0};
};

#pragma once

#include "cli/osc/AddressBlock.h"
#include "cli/osc/OscAddressSpace.h"
#include "cli/osc/OscPacketDecoder.h"
#include "log/RateLimitedLog.h"
#include "protocol/ValueResult.h"
#include "show/Show.h"
#include "unit/UnitHub.h"
#include "unit/UnitMirror.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
    // Senders besides loopback and the feedback targets' hosts whose datagrams are taken.
    std::vector<AddressBlock> allowedSenders;
    // What /oru/scan and the periodic rescan probe; the links connect to the address that answered.
    std::vector<boost::asio::ip::address_v4> scanAddresses;
    std::chrono::milliseconds scanTimeout{1000};
    std::size_t scanConcurrency = 256;
    std::chrono::seconds rescanInterval{0}; // 0: scan only when asked
    // A show file: its snapshots and groups answer over OSC. Read at start and again (off the io
    // threads) before each of its commands, so snapshots saved meanwhile (by oru snapshot save) are there.
    std::string showFile;
};

// Controls units from OSC: receives OSC over UDP, maps messages onto the units through the address
// space and hands the changes to the model of the units, and mirrors every connection change and
// status report of the model back to the feedback targets.
//
// Every handler runs on the bridge's strand; the model's events arrive there too. Datagrams from
// senders that are not loopback, a feedback target's host or an allowed block are dropped unread,
// so a forged sender address cannot make the bridge answer (or act) for it.
class OscBridge : public std::enable_shared_from_this<OscBridge>
{
public:
    // Lines about dropped input, rate-limited first; called on the io_context's threads, so the sink
    // must not block.
    using LogSink = std::function<void(const std::string&)>;

    OscBridge(boost::asio::io_context& io, std::shared_ptr<UnitHub> hub, OscBridgeSettings settings,
              LogSink log);
    ~OscBridge();
    OscBridge(const OscBridge&) = delete;
    OscBridge& operator=(const OscBridge&) = delete;

    // Binds the OSC socket (throws boost::system::system_error; std::runtime_error for an unreadable
    // show file), follows the model and hands it these units, if any.
    void start(std::vector<FoundUnit> units = {});
    // Scans the bridge's scan addresses through the model; `done` runs on the bridge's strand.
    void scan(std::function<void(const ScanSummary&)> done = nullptr);
    // Closes the OSC socket and the timers and stops following the model, then calls `then` on the
    // bridge's strand; idempotent. The model and its links are left to their owner.
    void stop(std::function<void()> then = nullptr);

    boost::asio::ip::udp::endpoint localEndpoint() const { return boundEndpoint; }

    // Counters for tests and benchmarks.
    uint64_t packetsReceived() const { return receivedPackets.load(); }
    uint64_t commandsQueued() const { return queuedCommands.load(); }
    uint64_t refusals() const { return refusedCount.load(); }
    uint64_t foreignDatagrams() const { return foreignCount.load(); }

private:
    void onEvent(const UnitEvent& event);
    void rebuildViews();
    void startReceive();
    bool senderAllowed(const boost::asio::ip::address& address) const;
    void handleDatagram(std::size_t size);
    void handleMessage(const char* path, const char* types, lo_arg** argv, int argc);
    void apply(const OscAction& action);
    void change(const UnitView& unit, const UnitChange& change, const char* what);
    void applyShowAction(const OscAction& action);
    bool takeShow(const ValueResult<Show>& loaded);
    void applyShowPlan(const OscAction& action);
    void sendShowFeedback(const std::string& unitMac);
    void sendSnapshotFeedback(const std::string& active, bool modified);
    const UnitView* unitOfShow(const std::string& mac) const;
    void replyUnitList();
    void sendFeedback(const UnitView& unit);
    void sendTo(const boost::asio::ip::udp::endpoint& target, const std::vector<uint8_t>& datagram);
    void armRescan();
    void logLine(const std::string& line);
    std::string origin() const;

    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint boundEndpoint;
    boost::asio::ip::udp::endpoint sender;
    std::vector<uint8_t> receiveBuffer;
    boost::asio::steady_timer rescanTimer;
    std::shared_ptr<UnitHub> hub;
    std::shared_ptr<UnitHub::Subscription> subscription;
    const OscBridgeSettings settings;
    OscPacketDecoder decoder;
    RateLimitedLog log;

    UnitMirror mirror;                             // the model's units, as its events told them
    std::vector<OscUnitView> views;                // the address space's list of the units
    std::vector<UnitKey> viewKeys;                 // the unit of each entry of views
    std::map<UnitKey, std::string> feedbackTokens; // the <unit> segment its feedback goes out under
    struct FeedbackSent
    {
        std::string token;
        std::optional<bool> connected;
        std::optional<UnitStateReport> state;
    };
    std::map<UnitKey, FeedbackSent> feedbackSent; // what the feedback targets were last told
    std::optional<Show> show;
    // Reads the show file again for each show command: a slow disk or a network file system
    // must not hold up the io thread, which may also serve the feedback and a web server.
    std::unique_ptr<boost::asio::thread_pool> showReader;
    std::vector<std::string> groupNames;
    std::map<std::string, int> groupMuteSent; // per group: 0 unmuted, 1 muted, 2 mixed, as last told
    bool stopped = false;

    std::atomic<uint64_t> receivedPackets{0};
    std::atomic<uint64_t> queuedCommands{0};
    std::atomic<uint64_t> refusedCount{0};
    std::atomic<uint64_t> foreignCount{0};
};

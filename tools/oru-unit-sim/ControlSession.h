#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/MacAddress.h"
#include "tools/oru-unit-sim/SimEvent.h"
#include "tools/oru-unit-sim/SimFaults.h"
#include "tools/oru-unit-sim/SimUnitContext.h"

struct PacketHeader;

// One client connection to a simulated unit's control service. Cuts the byte stream into packets
// (header, then body of the announced length), answers heartbeats and status requests, applies
// UnitState commands, and plays the unit's faults. Writes, scripted bytes and scripted closes go
// through one queue, so they happen in the order they were asked for.
class ControlSession : public std::enable_shared_from_this<ControlSession>
{
public:
    ControlSession(boost::asio::ip::tcp::socket accepted, SimUnitContext& unitContext,
                   uint64_t connectionNumber);

    static constexpr const char* ServiceName = SimEvent::Control;
    // Accepted sockets inherit the listener's receive buffer, and with it the window they offer.
    static void prepareListener(boost::asio::ip::tcp::acceptor& acceptor, const SimUnitContext& unit);

    void start();
    bool isOpen() const { return open; }

    void queueBytes(std::vector<uint8_t> bytes, std::optional<int> messageType = std::nullopt);
    void queueStateReport();
    void queueReset();
    void queueClose();
    void closeNow(const char* why, bool reset = false);
    void resumeReading(); // after a stall is cleared

private:
    enum class After
    {
        Nothing,
        Close,
        Reset
    };
    struct WriteEntry
    {
        std::vector<uint8_t> bytes;
        std::optional<int> messageType;
        After after = After::Nothing;
        // A late report leaves no sooner than this.
        std::chrono::steady_clock::time_point notBefore{};
    };

    void startRead();
    void onRead(const boost::system::error_code& error, std::size_t bytesRead);
    void extractPackets();
    void handlePacket(const PacketHeader& header, std::vector<uint8_t> packet);
    void replyToHeartbeat(MacBytes replyMac, const SimFaults& faults);
    // The unit's state now as a report, logged as made at this moment.
    std::vector<uint8_t> stateReportBytes();
    // A reply that a slow-reply fault holds back for delayMs (0: queued at once). State reports keep
    // their order: one made later never overtakes a late one, as on one connection of a slow unit.
    void queueAfter(int delayMs, std::vector<uint8_t> bytes, int messageType);
    void releaseDueReports();
    void queue(WriteEntry entry);
    void startWrite();
    void onWrite(const boost::system::error_code& error, std::size_t bytesWritten);

    boost::asio::ip::tcp::socket socket;
    SimUnitContext& unit;
    const uint64_t connectionId;
    boost::asio::steady_timer closeTimer;
    std::list<boost::asio::steady_timer> delayedReplies; // late heartbeat replies
    std::deque<WriteEntry> heldReports;                  // late state reports, and those made after them
    boost::asio::steady_timer reportTimer;
    bool reportTimerArmed = false;

    std::array<uint8_t, 4096> readBuffer{};
    std::vector<uint8_t> pending; // bytes read but not yet a whole packet
    bool reading = false;

    std::deque<WriteEntry> writeQueue;
    bool writing = false;
    bool open = true;
};

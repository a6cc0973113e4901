#pragma once

#include "link/CommunicationThread.h"
#include "link/LinkTimings.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace linktest
{
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: sanitizer builds on a shared two-core machine are slow.
constexpr auto WaitLimit = 10s;

// Short time-outs so that error paths play out in well under a second.
LinkTimings fastTimings();

// What a link reported through its three callbacks, with the time of each report.
class LinkRecorder
{
public:
    struct StateReport
    {
        bool connected;
        Clock::time_point at;
    };
    struct Diagnostic
    {
        boost::system::error_code error;
        std::string text;
    };
    struct Reports
    {
        std::vector<StateReport> states;
        std::vector<std::vector<uint8_t>> packets;
        std::vector<Diagnostic> diagnostics;

        std::size_t count(bool connected) const;
        bool hasDiagnostic(const std::string& text) const;
    };

    void attachTo(CommunicationThread& link);
    ConnectionStateCallback stateCallback();

    Reports snapshot() const;
    // Waits until the condition holds over the reports so far; false on time-out.
    bool waitFor(const std::function<bool(const Reports&)>& condition,
                 Clock::duration timeout = WaitLimit) const;

private:
    template <typename Change> void record(Change change);

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Reports reports;
};

// An io_context with worker threads of its own for the links made on it. Stops the links still
// alive and the workers before the context goes.
class LinkHarness
{
public:
    explicit LinkHarness(unsigned workerCount = 2);
    ~LinkHarness();

    std::shared_ptr<CommunicationThread> startLink(const std::string& ipText, int32_t deviceType,
                                                   const std::string& macText, const LinkTimings& timings,
                                                   LinkRecorder& recorder);
    // Where the links run: a test may hold up the workers with work of its own.
    boost::asio::io_context& context() { return io; }
    // A link on this context that is not started yet.
    std::shared_ptr<CommunicationThread> makeLink(const std::string& ipText, int32_t deviceType,
                                                  const std::string& macText, const LinkTimings& timings,
                                                  LinkRecorder& recorder);

private:
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::vector<std::thread> workers;
    std::vector<std::weak_ptr<CommunicationThread>> links;
};

// A simulator playing one unit at the given address; started.
struct SimulatedUnitFixture
{
    explicit SimulatedUnitFixture(const std::string& address, int32_t deviceType = DeviceTypeOru24,
                                  const SimFaults& faults = SimFaults());

    UnitSimulator simulator;
    SimulatedUnit* unit = nullptr;

    std::size_t count(const char* kind) const;
    std::size_t countMessages(int messageType) const;
    // Waits for the n-th (1-based) control event of this kind; its time in ms since the simulator began.
    std::optional<SimEvent> waitForNth(const char* kind, std::size_t n,
                                       Clock::duration timeout = WaitLimit) const;
    std::optional<SimEvent> waitForNthMessage(int messageType, std::size_t n,
                                              Clock::duration timeout = WaitLimit) const;
};

// A control port that never answers a connect, like a switched-off unit: a listener that never
// accepts and whose one-entry accept queue is already taken, so further SYNs are dropped.
class SilentListener
{
public:
    SilentListener(const std::string& address, uint16_t port);

private:
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::ip::tcp::socket filler;
};

// Waits until the predicate holds, polling; false on time-out.
bool eventually(const std::function<bool()>& condition, Clock::duration timeout = WaitLimit);

// A UnitState item whose attenuation code tells it apart.
OruPacketTxItem unitStateItem(uint8_t attenuation);
OruPacketTxItem statusRequestItem();
// A set and a status request after it, so that the set is not replaced by the next one in its batch.
bool pushSetAndRequest(CommunicationThread& link, uint8_t attenuation);
// Raw packet bytes: header fields as given, then the body.
std::vector<uint8_t> rawPacket(uint32_t bodyLength, uint32_t magic, uint16_t messageType, uint16_t deviceType,
                               const std::vector<uint8_t>& body);

double secondsBetween(Clock::time_point from, Clock::time_point to);
} // namespace linktest

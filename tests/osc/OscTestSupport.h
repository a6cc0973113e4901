#pragma once

#include "cli/osc/OscBridge.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace osctest
{
using namespace std::chrono_literals;

// Generous: sanitizer builds on a shared two-core machine are slow.
constexpr auto WaitLimit = 15s;

// A child process whose standard output is collected line by line; terminated (by its own id) and
// reaped when the object goes.
class ChildProcess
{
public:
    // With withErrors, standard error goes into the same lines as standard output.
    explicit ChildProcess(const std::vector<std::string>& arguments, bool withErrors = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::vector<std::string> lines() const;
    // Waits for a line for which the predicate holds, looking at lines from index `from` on.
    bool waitForLine(const std::function<bool(const std::string&)>& matches,
                     std::chrono::milliseconds timeout, std::size_t from = 0) const;
    // Sends a signal and waits for the exit; returns the exit status (or -1 on a time-out).
    int signalAndWait(int signalNumber, std::chrono::milliseconds timeout);
    pid_t id() const { return pid; }

private:
    void readLoop();

    pid_t pid = -1;
    int outputFd = -1;
    std::thread reader;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> output;
    bool reaped = false;
};

// Log lines a component under test writes, from any thread, for a test to wait for.
class LogLines
{
public:
    void add(const std::string& line);
    std::vector<std::string> lines() const;
    // Whether a line holding `part` came within the time-out.
    bool waitFor(const std::string& part, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> all;
};

// Runs a program to its end; returns its exit status.
int runToEnd(const std::vector<std::string>& arguments);

// oscsend host port address types values...
int oscsend(const std::string& host, uint16_t port, const std::vector<std::string>& message);

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t freeUdpPort();

// oscdump listening for feedback; its lines read "<time tag> <address> <types> <values...>".
class OscDump
{
public:
    OscDump();
    uint16_t port() const { return listenPort; }
    // The value text of the latest message to `address` at or after line `from`, once one has come.
    bool waitForValue(const std::string& address, const std::string& value, std::chrono::milliseconds timeout,
                      std::size_t from = 0) const;
    std::size_t lineCount() const { return process->lines().size(); }
    std::vector<std::string> lines() const { return process->lines(); }

private:
    uint16_t listenPort = 0;
    std::unique_ptr<ChildProcess> process;
};

// Simulated units, the model of the units with the real link timings, and the bridge in this process, with
// the io_context run by one thread.
class BridgeHarness
{
public:
    explicit BridgeHarness(const std::vector<SimUnitConfig>& configs,
                           std::vector<boost::asio::ip::udp::endpoint> feedback = {},
                           std::string showFile = {});
    ~BridgeHarness();

    uint16_t port() const { return bridge->localEndpoint().port(); }
    UnitSimulator& simulator() { return sim; }
    SimulatedUnit& unit(std::size_t index) { return *sim.units().at(index); }
    OscBridge& theBridge() { return *bridge; }
    UnitHub& theHub() { return *hub; }
    std::vector<std::string> logLines() const;
    bool waitForLog(const std::string& part, std::chrono::milliseconds timeout) const;
    // Waits until the unit received a UnitState set matching the predicate, from event index `from`.
    bool waitForSet(std::size_t unitIndex, const std::function<bool(const SimUnitState&)>& matches,
                    std::size_t from = 0);
    std::size_t setCount(); // UnitState sets received by all units so far

private:
    UnitSimulator sim;
    boost::asio::io_context io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread ioThread;
    std::shared_ptr<UnitHub> hub;
    std::shared_ptr<OscBridge> bridge;
    LogLines log;
};

std::vector<FoundUnit> foundUnitsOf(UnitSimulator& sim);
// Waits until the unit with this MAC received a UnitState matching the predicate, from event index `from`.
bool waitForUnitState(UnitSimulator& sim, const std::string& mac,
                      const std::function<bool(const SimUnitState&)>& matches, std::size_t from = 0);
// UnitState sets received by all units so far.
std::size_t unitStatesReceived(UnitSimulator& sim);
// 127.79.<block>.<host>: each test case has its own block, so cases can run at the same time.
std::string testAddress(int block, int host);
SimUnitConfig unitAt(const std::string& address, int32_t deviceType, const std::string& name);
} // namespace osctest

/*
 * Starts the programs and simulated units the OSC tests work against and lets a test wait for what
 * they produce. A child process's output goes through a pipe to a reader thread, which splits it
 * into lines under a mutex and wakes the waiting test. BridgeHarness keeps simulator, model and
 * bridge in this process: it starts them in that order and takes them down bridge first, while its
 * io thread still runs. The waits have a time limit, so a missing message gives a false result
 * instead of a hanging test.
 */
#include "tests/osc/OscTestSupport.h"

#include "link/CommunicationThreadManager.h"

#include <boost/asio/ip/address_v4.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace osctest
{
namespace
{
// The pointers lead into the caller's strings, so the arguments must outlive the spawn call and
// stay unchanged until then.
std::vector<char*> argvOf(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // posix_spawnp finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    return argv;
}
} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, bool withErrors)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of other children started meanwhile; one holding the
    // write end would delay end of file for the reader. The copies that adddup2 makes lose the
    // flag, so this child keeps its output.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (withErrors)
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    auto argv = argvOf(arguments);
    // Whatever a test asks, oru never scans this machine's own networks.
    setenv("ORU_NO_LOCAL_NETWORKS", "1", 1);
    // The result is the error number itself, not -1 with errno, so anything but 0 means that no
    // child exists.
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The child holds its own copy of the write end now. The parent's must be closed too, or
    // readLoop would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (failed != 0)
    {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + arguments.at(0));
    }
    outputFd = fds[0];
    // Started last: the thread reads outputFd without a lock, and an exception thrown above must
    // not meet a running thread.
    reader = std::thread([this] { readLoop(); });
}

// The kill comes first because the join waits for end of file, which needs the child's write end
// gone. The descriptor closes last, since the reader uses it until it is joined. After an earlier
// successful signalAndWait no signal is sent.
ChildProcess::~ChildProcess()
{
    signalAndWait(SIGKILL, 5s);
    if (reader.joinable())
        reader.join();
    if (outputFd >= 0)
        ::close(outputFd);
}

// A read may end in mid-line: "ab\ncd" stores "ab" and keeps "cd" until its newline comes. Text
// after the last newline is dropped at the end of the output.
void ChildProcess::readLoop()
{
    std::string partial;
    char buffer[4096];
    for (;;)
    {
        const ssize_t got = ::read(outputFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        partial.append(buffer, static_cast<std::size_t>(got));
        std::size_t newline;
        while ((newline = partial.find('\n')) != std::string::npos)
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                output.push_back(partial.substr(0, newline));
            }
            changed.notify_all();
            partial.erase(0, newline + 1);
        }
    }
}

std::vector<std::string> ChildProcess::lines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return output;
}

// Lines already there count, as the condition is tested before the first wait. The predicate runs
// with the mutex held, so it must not call lines() on the same object.
bool ChildProcess::waitForLine(const std::function<bool(const std::string&)>& matches,
                               std::chrono::milliseconds timeout, std::size_t from) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout,
                            [&]
                            {
                                for (std::size_t i = from; i < output.size(); ++i)
                                    if (matches(output[i]))
                                        return true;
                                return false;
                            });
}

// The result is the raw waitpid status, to be taken apart with WIFEXITED and its like. Polling
// with WNOHANG is what allows a time limit. Once the child is reaped its id may belong to another
// process, so later calls send nothing and return -1.
int ChildProcess::signalAndWait(int signalNumber, std::chrono::milliseconds timeout)
{
    if (reaped || pid <= 0)
        return -1;
    ::kill(pid, signalNumber);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
        {
            reaped = true;
            return status;
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// Waits without a time limit. -1 stands for a program that did not start as well as for one ended
// by a signal.
int runToEnd(const std::vector<std::string>& arguments)
{
    pid_t pid = -1;
    auto argv = argvOf(arguments);
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int oscsend(const std::string& host, uint16_t port, const std::vector<std::string>& message)
{
    std::vector<std::string> arguments = {OSCSEND_PATH, host, std::to_string(port)};
    arguments.insert(arguments.end(), message.begin(), message.end());
    return runToEnd(arguments);
}

uint16_t freeUdpPort()
{
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

OscDump::OscDump()
{
    // oscdump says nothing when it is ready: send it messages until one shows.
    for (int attempt = 0; attempt < 5 && !process; ++attempt)
    {
        // A new port for each attempt, as another process may take one between the probe closing
        // and oscdump opening it. A candidate that stays silent for 50 probes is killed when it
        // goes out of scope.
        listenPort = freeUdpPort();
        auto candidate = std::make_unique<ChildProcess>(
            std::vector<std::string>{OSCDUMP_PATH, "-L", std::to_string(listenPort)});
        for (int probe = 0; probe < 50; ++probe)
        {
            oscsend("127.0.0.1", listenPort, {"/ready", "i", "1"});
            if (candidate->waitForLine([](const std::string& line)
                                       { return line.find(" /ready ") != std::string::npos; },
                                       100ms))
            {
                process = std::move(candidate);
                break;
            }
        }
    }
    if (!process)
        throw std::runtime_error("oscdump did not start");
}

// Only the newest message to the address counts: after values 1 and then 2, waiting for 1 goes on
// until another 1 arrives. The comparison is on text and on the first value alone.
bool OscDump::waitForValue(const std::string& address, const std::string& value,
                           std::chrono::milliseconds timeout, std::size_t from) const
{
    // The spaces on both sides keep "/mute/1" from matching "/mute/10".
    const std::string wanted = " " + address + " ";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto all = process->lines();
        std::string latest;
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].find(wanted) != std::string::npos)
                latest = all[i];
        if (!latest.empty())
        {
            // "<tag> <address> <types> <values>"
            std::istringstream fields(latest);
            std::string tag, path, types, first;
            fields >> tag >> path >> types >> first;
            if (first == value)
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::string testAddress(int block, int host)
{
    return "127.79." + std::to_string(block) + "." + std::to_string(host);
}

SimUnitConfig unitAt(const std::string& address, int32_t deviceType, const std::string& name)
{
    SimUnitConfig config;
    config.address = address;
    config.deviceType = deviceType;
    config.name = name;
    return config;
}

std::vector<FoundUnit> foundUnitsOf(UnitSimulator& sim)
{
    std::vector<FoundUnit> units;
    for (SimulatedUnit* unit : sim.units())
        units.push_back({unit->address(), unit->record()});
    return units;
}

BridgeHarness::BridgeHarness(const std::vector<SimUnitConfig>& configs,
                             std::vector<boost::asio::ip::udp::endpoint> feedback, std::string showFile)
{
    for (const auto& config : configs)
        sim.addUnit(config);
    sim.start();

    // Without the guard, run() would return at once on an io_context that has no work yet.
    work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io.get_executor());
    ioThread = std::thread([this] { io.run(); });
    hub = UnitHub::create(io);

    OscBridgeSettings settings;
    settings.port = 0;
    settings.feedbackTargets = std::move(feedback);
    settings.showFile = std::move(showFile);
    bridge =
        std::make_shared<OscBridge>(io, hub, settings, [this](const std::string& line) { log.add(line); });
    bridge->start(foundUnitsOf(sim));
}

// The bridge stops while io still runs, and the wait is limited so that a stuck stop cannot hang
// the test. The thread is joined before the links stop and the objects go, and bridge is released
// here because its log callback uses this harness.
BridgeHarness::~BridgeHarness()
{
    std::promise<void> closed;
    bridge->stop([&closed] { closed.set_value(); });
    closed.get_future().wait_for(WaitLimit);
    work.reset();
    io.stop();
    ioThread.join();
    hub->stopLinks();
    bridge.reset();
    hub.reset();
    sim.stop();
}

std::vector<std::string> BridgeHarness::logLines() const
{
    return log.lines();
}

bool BridgeHarness::waitForLog(const std::string& part, std::chrono::milliseconds timeout) const
{
    return log.waitFor(part, timeout);
}

void LogLines::add(const std::string& line)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        all.push_back(line);
    }
    changed.notify_all();
}

std::vector<std::string> LogLines::lines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return all;
}

// Searches from the first line, so a match logged before the call also counts.
bool LogLines::waitFor(const std::string& part, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout,
                            [&]
                            {
                                for (const auto& line : all)
                                    if (line.find(part) != std::string::npos)
                                        return true;
                                return false;
                            });
}

bool BridgeHarness::waitForSet(std::size_t unitIndex, const std::function<bool(const SimUnitState&)>& matches,
                               std::size_t from)
{
    return waitForUnitState(sim, unit(unitIndex).macText(), matches, from);
}

std::size_t BridgeHarness::setCount()
{
    return unitStatesReceived(sim);
}

bool waitForUnitState(UnitSimulator& sim, const std::string& mac,
                      const std::function<bool(const SimUnitState&)>& matches, std::size_t from)
{
    return sim
        .waitForEvent(
            [&](const SimEvent& e)
            {
                if (e.unit != mac || !e.isMessage(SimEvent::Control, UnitStateMessage) || !e.mutes ||
                    !e.attenuation)
                    return false;
                // Only mutes and attenuation are filled in; the predicate sees defaults in the
                // other fields.
                SimUnitState state;
                state.mutes = *e.mutes;
                state.attenuation = static_cast<uint8_t>(*e.attenuation);
                return matches(state);
            },
            WaitLimit, from)
        .has_value();
}

// A count of UnitState messages, not a position among all events, so it cannot serve as the `from`
// of waitForUnitState.
std::size_t unitStatesReceived(UnitSimulator& sim)
{
    std::size_t count = 0;
    for (const auto& e : sim.events())
        if (e.isMessage(SimEvent::Control, UnitStateMessage))
            ++count;
    return count;
}
} // namespace osctest

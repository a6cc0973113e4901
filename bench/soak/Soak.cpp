// Chaos soak: the real CommunicationThreadManager, with its real timings, links many simulated
// units on 127.5.x.y while faults are injected at random: a unit drops off (reset) or refuses
// (orderly close), stops reading, stops answering heartbeats, answers connects with garbage, an
// oversized header or a close, or answers slowly. Each fault lasts a few seconds, then the unit is
// healthy again. Meanwhile UnitState commands numbered per unit go to every healthy, connected
// unit, status requests go out and received packets are drained, as the panel does.
//
// It stops by itself and prints a table; the exit code says whether every target was met:
//   0 all met, 1 a target missed, 2 bad arguments.
#include "bench/soak/ProcessStats.h"
#include "link/CommunicationThreadManager.h"
#include "protocol/MessageCatalogue.h"
#include "protocol/PacketHeader.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Targets and the allowances around them.
constexpr auto ComebackLimit = 3s;         // from the first connection a returned unit takes to linked
// 6.5 s in all, counted from the return to the first connection; from that connection on
// ComebackLimit applies.
constexpr auto CadenceLimit = 5s + 1500ms; // slow reconnect delay, plus a connect and scheduling
constexpr auto InFlightWindow = 2s;        // commands pushed this shortly before a fault may be lost
constexpr auto SettleLimit = 20s;          // the quiet end: every link back within this
constexpr auto Tick = 20ms;
constexpr auto CommandPeriod = 100ms;
constexpr auto StatusPeriod = 2s;
constexpr auto PollPeriod = 40ms; // the panel's receive poll
constexpr int ThreadSlack = 0;
// Allowed in both directions, as the difference is judged by its absolute value.
constexpr int DescriptorSlack = 2;

// How a fault reaches a connection the link already has.
enum class Break
{
    None,  // it acts on the open connection
    Reset, // the connection is reset, so the fault meets the next one
    Close  // the connection is closed in order, likewise
};

// One row of the fault table. apply sets just the fields of its own fault and gets slowMs whether
// it uses it or not; breaks tells inject what to do with the connection that is already open.
struct FaultKind
{
    const char* name;
    void (*apply)(SimFaults& faults, int slowMs);
    Break breaks;
    int longestMs; // an episode lasts 1 s to this long
};

// inject picks a row with equal chance, so an added row lowers the share of the others. The name
// is also the key of faultsByKind: two rows of one name would be counted together. The lambdas
// must stay free of captures to convert to plain function pointers.
const FaultKind faultKinds[] = {
    {"drop", [](SimFaults& f, int) { f.controlRefusal = SimRefusal::NotListening; }, Break::Reset, 6000},
    {"refuse", [](SimFaults& f, int) { f.controlRefusal = SimRefusal::NotListening; }, Break::Close, 6000},
    {"stall reader", [](SimFaults& f, int) { f.stallControl = true; }, Break::None, 6000},
    // Long enough, now and then, for nine heartbeats to go unanswered.
    {"no heartbeat reply", [](SimFaults& f, int) { f.noHeartbeatReply = true; }, Break::None, 18000},
    {"garbage on accept", [](SimFaults& f, int) { f.garbageOnConnect = true; }, Break::Reset, 6000},
    {"close on accept", [](SimFaults& f, int) { f.controlRefusal = SimRefusal::CloseAtOnce; }, Break::Close,
     6000},
    {"oversized header", [](SimFaults& f, int) { f.oversizedHeaderOnConnect = true; }, Break::Reset, 6000},
    {"slow replies",
     [](SimFaults& f, int slowMs)
     {
         f.heartbeatReplyDelayMs = slowMs;
         f.statusReplyDelayMs = slowMs;
     },
     Break::None, 6000},
};

struct Options
{
    int units = 16;
    int seconds = 30;
    int warmupSeconds = 5;
    unsigned seed = 1;
    // 0 gives a run without faults.
    int maxFaults = 100000;
    int faultIntervalMs = 400;
    double maxWorkerCpuPercent = 15;
    double rssToleranceMiB = 8;
    bool json = false;
};

// What the units saw, counted on the simulator's thread.
struct UnitTally
{
    uint32_t lastSequence = 0; // sequences start at 1
    uint64_t commandsReceived = 0;
    uint64_t bytesReceived = 0;
    uint64_t reordered = 0;
    std::vector<bool> received;            // by sequence
    std::deque<Clock::time_point> accepts; // the latest clean connections
};

// The soak's own view of one unit, kept on the main thread.
struct UnitPlan
{
    SimulatedUnit* unit = nullptr;
    VornDeviceTypes deviceType{};
    // Points into the static faultKinds table, so nothing has to be freed.
    const FaultKind* fault = nullptr; // none: healthy
    Clock::time_point faultEnds{};
    // Set at a return while the link is not connected: waiting for it to come back.
    bool awaitingComeback = false;
    // Read from the clock after the faults are cleared, so a connection stamped at or after it met
    // a healthy unit.
    Clock::time_point returnedAt{};
    uint32_t nextSequence = 1;
    std::vector<bool> mustArrive; // by sequence: pushed while healthy and connected, no fault soon after
    // Oldest first, as pushes are appended with rising times; pushCommands relies on this when it
    // trims from the front.
    std::deque<std::pair<uint32_t, Clock::time_point>> recentPushes;
};

struct Results
{
    uint64_t faultsInjected = 0;
    std::map<std::string, uint64_t> faultsByKind;
    uint64_t returns = 0;
    uint64_t comebackMisses = 0;
    uint64_t cadenceMisses = 0;
    uint64_t unsettled = 0; // links not back at the quiet end
    std::vector<std::string> missNotes;

    uint64_t commandsPushed = 0;
    uint64_t commandsReceived = 0;
    uint64_t bytesPushed = 0;
    uint64_t bytesReceived = 0;
    uint64_t lost = 0;
    uint64_t reordered = 0;
    uint64_t statusRequests = 0;
    uint64_t packetsPolled = 0;

    // warm is taken once as the warm-up ends, peak restarts from it, and last is renewed about
    // once a second and a final time before the links are stopped.
    processstats::Snapshot warm, peak, last;
    // CPU seconds per second of run: 0.15 is 15 % of one core.
    double workerCpuPerSecond = 0;
    double processCpuPerSecond = 0;
    double chaosSeconds = 0;
};

std::string unitAddress(int index)
{
    return "127.5." + std::to_string(index / 200) + "." + std::to_string(index % 200 + 1);
}

// Writes the sequence number into the first four body bytes, lowest byte first, from where the
// simulator reports it back as mutes. Sequence 300 becomes 44, 1, 0, 0, since 300 = 1 * 256 + 44.
OruPacketTxItem numberedCommand(uint32_t sequence)
{
    OruPacketTxItem item;
    item.messageType = UnitStateMessage;
    for (int i = 0; i < 4; ++i)
        item.body[static_cast<std::size_t>(i)] = static_cast<uint8_t>(sequence >> (8 * i));
    // The low byte again, so commands in a row also differ in attenuation; 300 gives 44, and 256
    // wraps to 0.
    item.body[UnitStateAttenuationOffset] = static_cast<uint8_t>(sequence);
    return item;
}

// Reverses numberedCommand: 44, 1, 0, 0 gives 44 + (1 << 8) = 300. Each byte is widened before the
// shift, as a plain int shifted by 24 could run into its sign bit.
uint32_t sequenceOf(const std::array<uint8_t, UnitChannelCount>& mutes)
{
    uint32_t sequence = 0;
    for (int i = 0; i < 4; ++i)
        sequence |= static_cast<uint32_t>(mutes[static_cast<std::size_t>(i)]) << (8 * i);
    return sequence;
}

// CPU time is left out: it is a running total, and the report uses differences of it instead.
void peakOf(processstats::Snapshot& peak, const processstats::Snapshot& now)
{
    peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
    peak.fileDescriptors = std::max(peak.fileDescriptors, now.fileDescriptors);
    peak.threads = std::max(peak.threads, now.threads);
}

// Runs one soak. The main thread keeps plans, results and the random numbers to itself; the
// simulator's thread comes in through onEvent and writes tallies. What the two share is either
// guarded by tallyMutex or fixed before the simulator starts.
class Soak
{
public:
    explicit Soak(const Options& runOptions) : options(runOptions), random(runOptions.seed) {}

    // Meant for one call per object, since results, plans and tallies are not reset.
    Results run();

private:
    void addUnits();
    void onEvent(const SimEvent& event);
    bool linked(const UnitPlan& plan) const;
    void inject(UnitPlan& plan, Clock::time_point now);
    void restore(UnitPlan& plan, Clock::time_point now);
    void checkComeback(UnitPlan& plan, Clock::time_point now);
    void pushCommands(UnitPlan& plan, Clock::time_point now);
    void poll();
    void sample();
    void showProgress(Clock::time_point start, Clock::time_point now);
    void miss(const UnitPlan& plan, const std::string& what);

    const Options options;
    // The same seed gives the same stream of numbers, but which unit a number picks depends on the
    // links that are up at that moment, so two runs can still differ.
    std::mt19937 random;
    // The progress line rewrites itself with a carriage return, which makes sense on a terminal
    // but not in a log.
    const bool progress = isatty(STDERR_FILENO) != 0;
    Results results;
    std::vector<UnitPlan> plans;
    // Read on the simulator's thread without a lock, so it must not change after
    // simulator.start().
    std::unordered_map<std::string, std::size_t> indexByMac;
    std::mutex tallyMutex;
    // Has the same index as plans; its elements are read and written under tallyMutex once the
    // simulator runs.
    std::vector<UnitTally> tallies;
    // Destroyed first: the simulator's sink and the links' callbacks use what is above.
    UnitSimulator simulator;
    std::shared_ptr<CommunicationThreadManager> manager;
    // Kernel ids of the threads that appeared while the manager was constructed; their CPU time is
    // the one judged.
    std::set<pid_t> workers;
};

// Gives a unit the same index in plans, indexByMac and tallies. It has to finish before the
// simulator starts, because onEvent looks units up without a lock and must find the containers at
// their final size.
void Soak::addUnits()
{
    for (int i = 0; i < options.units; ++i)
    {
        SimUnitConfig config;
        config.address = unitAddress(i);
        // Even indexes are of one device type and odd ones of the other, so a run of two or more
        // units covers both.
        config.deviceType = i % 2 == 0 ? DeviceTypeOru24 : DeviceTypeOru16;
        config.name = "Soak " + std::to_string(i);
        UnitPlan plan;
        plan.unit = &simulator.addUnit(config);
        plan.deviceType = static_cast<VornDeviceTypes>(config.deviceType);
        // The size before push_back is the index the plan is about to get.
        indexByMac[plan.unit->macText()] = plans.size();
        plans.push_back(std::move(plan));
    }
    tallies.resize(plans.size());
}

// Simulator's thread.
void Soak::onEvent(const SimEvent& event)
{
    if (event.service != SimEvent::Control)
        return;
    const bool accept = event.kind == SimEvent::Connect;
    // Without mutes there is no sequence number to read, so such a message is not counted.
    const bool command = event.isMessage(SimEvent::Control, UnitStateMessage) && event.mutes;
    if (!accept && !command)
        return;
    const auto found = indexByMac.find(event.unit);
    if (found == indexByMac.end())
        return;
    std::lock_guard<std::mutex> lock(tallyMutex);
    UnitTally& tally = tallies[found->second];
    if (accept)
    {
        tally.accepts.push_back(Clock::now());
        // Keeps the list short however long the run is; the oldest entry goes first.
        if (tally.accepts.size() > 8)
            tally.accepts.pop_front();
        return;
    }
    const uint32_t sequence = sequenceOf(*event.mutes);
    ++tally.commandsReceived;
    tally.bytesReceived += event.bytes.size();
    // A repeated command counts as well, hence <=. For 1, 2, 4, 3 the last one counts, as 3 <= 4,
    // and lastSequence stays at 4. A gap is not noticed here; run finds it through the received
    // flags.
    if (sequence <= tally.lastSequence)
        ++tally.reordered;
    tally.lastSequence = std::max(tally.lastSequence, sequence);
    // Grows in steps rather than for each command: sequence 1 on an empty vector makes 1025
    // entries, enough up to sequence 1024.
    if (tally.received.size() <= sequence)
        tally.received.resize(sequence + 1024);
    tally.received[sequence] = true;
}

// Asks the manager anew each time, so two calls within one pass can give different answers.
bool Soak::linked(const UnitPlan& plan) const
{
    const auto status = manager->getLinkStatus(plan.deviceType, plan.unit->macText());
    return status.first && status.second;
}

// Expects a healthy, linked unit, which the choice of candidates in run provides. It draws the
// kind and length of the fault, excuses the commands that may be lost with it, then applies the
// fault and breaks the connection if the kind asks for that.
void Soak::inject(UnitPlan& plan, Clock::time_point now)
{
    const FaultKind& kind =
        faultKinds[std::uniform_int_distribution<std::size_t>(0, std::size(faultKinds) - 1)(random)];
    plan.fault = &kind;
    plan.faultEnds =
        now + std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, kind.longestMs)(random));
    ++results.faultsInjected;
    ++results.faultsByKind[kind.name];

    // Commands still on their way may go down with the connection.
    for (const auto& [sequence, pushedAt] : plan.recentPushes)
        if (now - pushedAt <= InFlightWindow)
            plan.mustArrive[sequence] = false;
    // A command pushed 1.5 s ago is excused by now; one pushed 2.5 s ago still has to have
    // arrived.
    plan.recentPushes.clear();

    const int slowMs = std::uniform_int_distribution<int>(300, 2500)(random);
    // The fault must be in place before the connection is broken, or a quick reconnect could slip
    // through to a healthy unit.
    plan.unit->updateFaults([&](SimFaults& f) { kind.apply(f, slowMs); });
    if (kind.breaks == Break::Reset)
        plan.unit->resetControl();
    else if (kind.breaks == Break::Close)
        plan.unit->closeControl();
}

void Soak::restore(UnitPlan& plan, Clock::time_point)
{
    // A default SimFaults replaces the whole set, so this need not know which fault was active.
    plan.unit->setFaults(SimFaults());
    plan.fault = nullptr;
    ++results.returns;
    // After the change is in place on the simulator's thread: every connection from now on is clean.
    plan.returnedAt = Clock::now();
    // Some faults pass without costing the link its connection, for example a short stall. Then
    // there is no comeback to time, and the unit can take commands again at once.
    plan.awaitingComeback = !linked(plan);
}

// Notes stop after 20 so that a bad run stays readable; the counters in results go on.
void Soak::miss(const UnitPlan& plan, const std::string& what)
{
    if (results.missNotes.size() < 20)
        results.missNotes.push_back(plan.unit->address() + ": " + what);
}

// Judges a return until its outcome is known, then clears awaitingComeback, so one return adds at
// most one miss here. With the return at 0 s, a first connection at 5 s and the link up at 7.5 s,
// both limits are kept: 5 s is under 6.5 s, and 2.5 s is under 3 s. The link's own waiting time
// before it reconnects is thus not held against the comeback limit.
void Soak::checkComeback(UnitPlan& plan, Clock::time_point now)
{
    if (!plan.awaitingComeback)
        return;
    // Copied out under the lock, so the manager is not called below while the simulator's thread
    // may be waiting for tallyMutex.
    std::optional<Clock::time_point> firstAccept;
    {
        std::lock_guard<std::mutex> lock(tallyMutex);
        // The index comes from the plan's address, so plan must be an element of plans and not a
        // copy. Accepts are stored in order of time, so the first match is the earliest since the
        // return.
        for (const auto at : tallies[static_cast<std::size_t>(&plan - plans.data())].accepts)
            if (at >= plan.returnedAt)
            {
                firstAccept = at;
                break;
            }
    }
    if (linked(plan))
    {
        // A connection taken before the return may come up too, once its heartbeats are answered.
        const Clock::time_point from = firstAccept ? *firstAccept : plan.returnedAt;
        plan.awaitingComeback = false;
        // One Tick is added because the link is looked at once per pass, so it may have come up
        // that much earlier. now can also lie before from, as it was read at the start of the
        // pass; the difference is then negative and counts as in time.
        if (now - from > ComebackLimit + Tick)
        {
            ++results.comebackMisses;
            miss(plan, "linked " +
                           std::to_string(
                               std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count()) +
                           " ms after its first connection since its return");
        }
        return;
    }
    // No connection at all since the return: the link did not even try in time, which is counted
    // apart from a slow handshake.
    if (!firstAccept && now - plan.returnedAt > CadenceLimit)
    {
        plan.awaitingComeback = false;
        ++results.cadenceMisses;
        miss(plan, "no connection within the reconnect cadence after its return");
        return;
    }
    // Recorded as soon as the limit has passed, without waiting for the link. If it comes up
    // later, the unit gets commands and faults again like the others.
    if (firstAccept && now - *firstAccept > ComebackLimit + Tick)
    {
        plan.awaitingComeback = false;
        ++results.comebackMisses;
        miss(plan, "not linked 3 s after its first connection");
    }
}

// Call it only for a healthy, linked unit that is not awaited: each command pushed here is marked
// as one that must arrive.
void Soak::pushCommands(UnitPlan& plan, Clock::time_point now)
{
    // These are too old to be excused by a coming fault, so their marks in mustArrive are final.
    while (!plan.recentPushes.empty() && now - plan.recentPushes.front().second > InFlightWindow)
        plan.recentPushes.pop_front();
    const int count = std::uniform_int_distribution<int>(1, 3)(random);
    // Each command is followed by a status request, as the model of the units sends them: of sets in
    // a row the link sends only the newest, and every numbered command must arrive.
    OruPacketTxItem status;
    status.messageType = StatusRequest;
    for (int i = 0; i < count; ++i)
    {
        const uint32_t sequence = plan.nextSequence++;
        manager->sendPacket(plan.deviceType, plan.unit->macText(), numberedCommand(sequence));
        manager->sendPacket(plan.deviceType, plan.unit->macText(), status);
        // Makes room for the index before it is written, with some to spare, as onEvent does for
        // received.
        if (plan.mustArrive.size() <= sequence)
            plan.mustArrive.resize(sequence + 1024);
        // Holds unless a fault within InFlightWindow takes it back in inject.
        plan.mustArrive[sequence] = true;
        plan.recentPushes.emplace_back(sequence, now);
        ++results.commandsPushed;
        // Counts the commands alone, to compare with bytesReceived; the status requests are not
        // part of either.
        results.bytesPushed += UnitStatePacketSize;
    }
}

// Empties the queue of each unit and drops the contents, since just the number of packets is
// reported.
void Soak::poll()
{
    CommunicationThread::RawRxPacket packet;
    for (const UnitPlan& plan : plans)
        while (manager->popReceivedPacket(plan.deviceType, plan.unit->macText(), packet))
            ++results.packetsPolled;
}

void Soak::sample()
{
    results.last = processstats::now();
    peakOf(results.peak, results.last);
}

// Counts the links by asking the manager about every unit, which is skipped when nobody sees the
// line.
void Soak::showProgress(Clock::time_point start, Clock::time_point now)
{
    if (!progress)
        return;
    int linkedCount = 0;
    for (const UnitPlan& plan : plans)
        linkedCount += linked(plan) ? 1 : 0;
    // Trailing blanks cover what a longer line before may have left behind.
    std::fprintf(stderr, "\r%5.0f s  linked %d/%zu  faults %llu  commands %llu  RSS %ld KiB   ",
                 std::chrono::duration<double>(now - start).count(), linkedCount, plans.size(),
                 static_cast<unsigned long long>(results.faultsInjected),
                 static_cast<unsigned long long>(results.commandsPushed), results.last.rssKiB);
}

// Goes through five phases: set up units and links, warm up without faults, inject faults while
// traffic runs, restore the units and wait for the links, then compare what was pushed with what
// arrived. The baseline is taken between warm-up and faults, and the final sample before anything
// is torn down, so both describe the same set of running parts.
Results Soak::run()
{
    addUnits();
    simulator.eventLog().setKeeping(false);
    // The sink is set before start, so the first connections are already counted.
    simulator.eventLog().setSink([this](const SimEvent& event) { onEvent(event); });
    simulator.start();

    // Taken after the simulator has started, so its threads are not mistaken for link workers.
    const auto threadsBefore = processstats::threadIds();
    manager = std::make_shared<CommunicationThreadManager>();
    for (const pid_t tid : processstats::threadIds())
        if (!threadsBefore.count(tid))
            workers.insert(tid);
    for (const UnitPlan& plan : plans)
        manager->manageCommunicationThread(plan.deviceType, plan.unit->macText(), plan.unit->address(),
                                           plan.unit->macText(), Start);

    const auto start = Clock::now();
    const auto warmEnd = start + std::chrono::seconds(options.warmupSeconds);
    const auto chaosEnd = warmEnd + std::chrono::seconds(options.seconds);
    // Faults wait for the end of the warm-up, while commands, status requests and polling begin at
    // once, so the baseline already includes normal traffic.
    auto nextFault = warmEnd;
    auto nextCommands = start;
    auto nextStatus = start;
    auto nextPoll = start;
    auto nextSample = start;
    auto nextProgress = start;
    bool warmedUp = false;
    double workerCpuAtWarm = 0, processCpuAtWarm = 0;

    // One pass takes about a Tick. The steps share one now, so what is due is decided against the
    // same moment throughout a pass.
    for (auto now = Clock::now(); now < chaosEnd; now = Clock::now())
    {
        if (!warmedUp && now >= warmEnd)
        {
            warmedUp = true;
            results.warm = processstats::now();
            // Drops the peaks of the warm-up, which sample has been collecting since the start.
            results.peak = results.warm;
            workerCpuAtWarm = processstats::threadCpuSeconds(workers);
            processCpuAtWarm = results.warm.cpuSeconds;
        }
        // Faults that are over end first, which frees their place for a new one further down in
        // the same pass.
        for (UnitPlan& plan : plans)
        {
            if (plan.fault != nullptr && now >= plan.faultEnds)
                restore(plan, now);
            checkComeback(plan, now);
        }
        if (warmedUp && now >= nextFault && static_cast<int>(results.faultsInjected) < options.maxFaults)
        {
            // Moves on even if no fault can be injected this time, so a missed turn is not made up
            // later.
            nextFault = now + std::chrono::milliseconds(options.faultIntervalMs);
            const auto faulty = std::count_if(plans.begin(), plans.end(),
                                              [](const UnitPlan& p) { return p.fault != nullptr; });
            // At most a quarter of the units are faulty at once, but one is allowed in small runs:
            // 16 units give 4, and 3 units give 1.
            if (faulty < std::max<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(plans.size()) / 4))
            {
                // A unit still awaited is left out, because a new fault would make its comeback
                // impossible to judge.
                std::vector<UnitPlan*> candidates;
                for (UnitPlan& plan : plans)
                    if (plan.fault == nullptr && !plan.awaitingComeback && linked(plan))
                        candidates.push_back(&plan);
                // The check also protects size() - 1, which would wrap round to a huge value for
                // an empty list.
                if (!candidates.empty())
                    inject(*candidates[std::uniform_int_distribution<std::size_t>(0, candidates.size() -
                                                                                         1)(random)],
                           now);
            }
        }
        if (now >= nextCommands)
        {
            // Counted from now and not from the planned time, so a late pass shifts the schedule
            // instead of causing a burst. The other periods work the same way.
            nextCommands = now + CommandPeriod;
            for (UnitPlan& plan : plans)
                if (plan.fault == nullptr && !plan.awaitingComeback && linked(plan))
                    pushCommands(plan, now);
        }
        if (now >= nextStatus)
        {
            nextStatus = now + StatusPeriod;
            OruPacketTxItem status;
            status.messageType = StatusRequest;
            // Unlike commands, these also go to linked units with an active fault, so a stalled or
            // silent unit still has traffic sent to it.
            for (const UnitPlan& plan : plans)
                if (linked(plan))
                {
                    manager->sendPacket(plan.deviceType, plan.unit->macText(), status);
                    ++results.statusRequests;
                }
        }
        if (now >= nextPoll)
        {
            nextPoll = now + PollPeriod;
            poll();
        }
        if (now >= nextSample)
        {
            nextSample = now + 1s;
            sample();
        }
        if (now >= nextProgress)
        {
            nextProgress = now + 1s;
            showProgress(start, now);
        }
        // A pass that took longer than a Tick goes straight on to the next.
        std::this_thread::sleep_until(now + Tick);
    }
    // The measured time, since the last pass can run past chaosEnd; the CPU rates are divided by
    // it.
    results.chaosSeconds = std::chrono::duration<double>(Clock::now() - warmEnd).count();
    // Has to be read while the manager is alive, as threads that have ended count 0. For example,
    // 3 CPU seconds over 30 s give 0.1, shown as 10 %.
    results.workerCpuPerSecond =
        (processstats::threadCpuSeconds(workers) - workerCpuAtWarm) / results.chaosSeconds;
    results.processCpuPerSecond = (processstats::now().cpuSeconds - processCpuAtWarm) / results.chaosSeconds;

    // The quiet end: every unit healthy again, every link back, the last commands delivered.
    const auto quietFrom = Clock::now();
    for (UnitPlan& plan : plans)
        if (plan.fault != nullptr)
            restore(plan, quietFrom);
    // Leaves as soon as all links are up. Comebacks are still judged here, so a return shortly
    // before the end is held to the same limits.
    for (auto now = Clock::now(); now - quietFrom < SettleLimit; now = Clock::now())
    {
        bool allLinked = true;
        for (UnitPlan& plan : plans)
        {
            checkComeback(plan, now);
            allLinked = allLinked && linked(plan);
        }
        poll();
        if (allLinked)
            break;
        std::this_thread::sleep_for(Tick);
    }
    for (UnitPlan& plan : plans)
        if (!linked(plan))
        {
            ++results.unsettled;
            miss(plan, "not linked at the end");
        }
    // Delivered within milliseconds when linked; give the slowest builds room.
    for (int i = 0; i < 100; ++i)
    {
        // 100 passes of 20 ms make about 2 s, with polling going on so that received packets do
        // not pile up.
        std::this_thread::sleep_for(Tick);
        poll();
    }
    // The manager and the simulator still run, as they did at the baseline, so threads and
    // descriptors can be compared directly.
    sample();
    if (progress)
        std::fprintf(stderr, "\n");

    {
        // The simulator's thread can still deliver events at this point.
        std::lock_guard<std::mutex> lock(tallyMutex);
        for (std::size_t i = 0; i < plans.size(); ++i)
        {
            const UnitPlan& plan = plans[i];
            const UnitTally& tally = tallies[i];
            results.commandsReceived += tally.commandsReceived;
            results.bytesReceived += tally.bytesReceived;
            results.reordered += tally.reordered;
            // nextSequence is one past the last push: after three pushes it is 4, and 1 to 3 are
            // checked. A sequence beyond the end of received was not seen by the unit, so it is
            // lost too.
            for (uint32_t sequence = 1; sequence < plan.nextSequence; ++sequence)
                if (plan.mustArrive[sequence] &&
                    (sequence >= tally.received.size() || !tally.received[sequence]))
                {
                    // One note for the first loss of the whole run; the rest show in the count.
                    if (++results.lost == 1)
                        miss(plan, "command " + std::to_string(sequence) + " lost while connected");
                }
        }
    }

    // The links stop before the units they talk to, so the shutdown is not seen by the links as
    // one more failure.
    manager->stopAll();
    manager.reset();
    simulator.stop();
    return results;
}

// One line of the report. A row that is not judged keeps met at true, so it cannot fail the run,
// and it shows an empty result or null in place of a verdict.
struct Row
{
    std::string measure;
    std::string value;
    std::string target;
    bool met = true;
    bool judged = false;
};

// Each conversion in format must take a double, even for whole numbers, hence %.0f. Surplus
// arguments are ignored by snprintf, and a text over 127 characters is cut off.
std::string fmt(const char* format, double a, double b = 0, double c = 0)
{
    char text[128];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// Covers quotes and backslashes, so the text passed in must hold no control characters.
std::string jsonEscape(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    CLI::App app{"Chaos soak: the control link manager against many simulated units on 127.5.x.y with faults "
                 "injected at random; prints a table and exits non-zero when a target is missed."};
    app.set_version_flag("--version", "oru_soak 1.0");
    app.add_option("--units", options.units, "simulated units")
        ->check(CLI::Range(1, 2000))
        ->capture_default_str();
    app.add_option("--seconds", options.seconds, "length of the fault phase")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    app.add_option("--warmup", options.warmupSeconds, "seconds without faults before the baseline is taken")
        ->check(CLI::Range(2, 600))
        ->capture_default_str();
    app.add_option("--seed", options.seed, "seed of the fault choice")->capture_default_str();
    app.add_option("--max-faults", options.maxFaults, "at most this many faults")
        ->check(CLI::Range(0, 10000000))
        ->capture_default_str();
    app.add_option("--fault-interval-ms", options.faultIntervalMs, "time between injections")
        ->check(CLI::Range(10, 600000))
        ->capture_default_str();
    app.add_option("--max-worker-cpu", options.maxWorkerCpuPercent,
                   "target: CPU of the link workers, percent of one core")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--rss-tolerance-mib", options.rssToleranceMiB,
                   "target: final resident memory at most this much above the value after warm-up")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_flag("--json", options.json, "print the results as one JSON object");
    app.footer("Targets: every link back within 3 s of the first connection its returned unit takes, that "
               "connection within the reconnect cadence; no command lost while its unit was healthy and "
               "connected, none reordered; threads and file descriptors after the run as after warm-up, "
               "resident memory within the tolerance; worker CPU under the limit.\n"
               "Exit codes: 0 every target met, 1 a target missed, 2 bad arguments.");
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& error)
    {
        const int code = app.exit(error);
        // A request for help or the version also arrives as a ParseError but with code 0, which
        // stays 0. The library's various error codes all become 2.
        return code == 0 ? 0 : 2;
    }

    Results r;
    try
    {
        // The Soak object is gone once this line ends; the report below works from the returned
        // results alone.
        r = Soak(options).run();
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "oru_soak: %s\n", error.what());
        // Kept apart from 1, so that 1 means a finished run that missed a target.
        return 2;
    }

    const double mib = 1024.0;
    std::vector<Row> rows;
    // The two helpers append to rows, and the order of the calls below is the order of the report.
    const auto judged = [&](std::string measure, std::string value, std::string target, bool met) {
        rows.push_back({std::move(measure), std::move(value), std::move(target), met, true});
    };
    const auto shown = [&](std::string measure, std::string value) {
        rows.push_back({std::move(measure), std::move(value), "", true, false});
    };

    judged("links not back within 3 s of their unit's return", std::to_string(r.comebackMisses), "0",
           r.comebackMisses == 0);
    judged("returned units not reconnected within the cadence", std::to_string(r.cadenceMisses), "0",
           r.cadenceMisses == 0);
    judged("links not back at the end", std::to_string(r.unsettled), "0", r.unsettled == 0);
    shown("faults injected / units returned",
          fmt("%.0f / %.0f", double(r.faultsInjected), double(r.returns)));
    shown("commands pushed / received by units",
          fmt("%.0f / %.0f", double(r.commandsPushed), double(r.commandsReceived)));
    shown("command bytes pushed / received",
          fmt("%.0f / %.0f", double(r.bytesPushed), double(r.bytesReceived)));
    judged("commands lost while connected", std::to_string(r.lost), "0", r.lost == 0);
    judged("commands reordered or repeated", std::to_string(r.reordered), "0", r.reordered == 0);
    shown("status requests sent / packets polled",
          fmt("%.0f / %.0f", double(r.statusRequests), double(r.packetsPolled)));
    // Just the final value is judged; the peak is for information. A tolerance of 8 MiB allows
    // 8192 KiB above the baseline.
    judged("RSS MiB after warm-up / peak / final",
           fmt("%.1f / %.1f / %.1f", r.warm.rssKiB / mib, r.peak.rssKiB / mib, r.last.rssKiB / mib),
           fmt("final <= warm-up + %.0f", options.rssToleranceMiB),
           r.last.rssKiB <= r.warm.rssKiB + static_cast<long>(options.rssToleranceMiB * mib));
    judged("file descriptors after warm-up / peak / final",
           fmt("%.0f / %.0f / %.0f", r.warm.fileDescriptors, r.peak.fileDescriptors, r.last.fileDescriptors),
           "final = warm-up (+-2)",
           std::abs(r.last.fileDescriptors - r.warm.fileDescriptors) <= DescriptorSlack);
    // Fewer threads than at the baseline miss the target too: a worker that died is as wrong as
    // one left over.
    judged("threads after warm-up / peak / final",
           fmt("%.0f / %.0f / %.0f", r.warm.threads, r.peak.threads, r.last.threads), "final = warm-up",
           std::abs(r.last.threads - r.warm.threads) <= ThreadSlack);
    judged("link workers' CPU, % of a core", fmt("%.2f", 100 * r.workerCpuPerSecond),
           fmt("< %.0f", options.maxWorkerCpuPercent),
           100 * r.workerCpuPerSecond < options.maxWorkerCpuPercent);
    shown("whole process CPU (simulator included), % of a core", fmt("%.2f", 100 * r.processCpuPerSecond));

    bool allMet = true;
    for (const Row& row : rows)
        allMet = allMet && row.met;

    // The JSON object replaces the table, but the exit code follows the same rule.
    if (options.json)
    {
        std::printf("{\"units\":%d,\"seconds\":%.1f,\"seed\":%u,\"met\":%s,\"rows\":[", options.units,
                    r.chaosSeconds, options.seed, allMet ? "true" : "false");
        // The value goes out unescaped, which holds as long as values are built from numbers and
        // slashes.
        for (std::size_t i = 0; i < rows.size(); ++i)
            std::printf("%s{\"measure\":\"%s\",\"value\":\"%s\",\"target\":\"%s\",\"met\":%s}", i ? "," : "",
                        jsonEscape(rows[i].measure).c_str(), rows[i].value.c_str(),
                        jsonEscape(rows[i].target).c_str(),
                        rows[i].judged ? (rows[i].met ? "true" : "false") : "null");
        std::printf("],\"faults\":{");
        bool first = true;
        // Sorted by name, and a kind that was not drawn in this run does not appear.
        for (const auto& [kind, count] : r.faultsByKind)
        {
            std::printf("%s\"%s\":%llu", first ? "" : ",", kind.c_str(),
                        static_cast<unsigned long long>(count));
            first = false;
        }
        std::printf("},\"notes\":[");
        for (std::size_t i = 0; i < r.missNotes.size(); ++i)
            std::printf("%s\"%s\"", i ? "," : "", jsonEscape(r.missNotes[i]).c_str());
        std::printf("]}\n");
        return allMet ? 0 : 1;
    }

    std::printf("Chaos soak: %d units, %.0f s of faults after %d s of warm-up, seed %u\n\n", options.units,
                r.chaosSeconds, options.warmupSeconds, options.seed);
    std::printf("| %-54s | %-26s | %-22s | %-6s |\n", "measure", "value", "target", "result");
    // Each rule is two wider than its column, for the blanks on either side: 54 + 2 = 56.
    std::printf("|%s|%s|%s|%s|\n", std::string(56, '-').c_str(), std::string(28, '-').c_str(),
                std::string(24, '-').c_str(), std::string(8, '-').c_str());
    for (const Row& row : rows)
        std::printf("| %-54s | %-26s | %-22s | %-6s |\n", row.measure.c_str(), row.value.c_str(),
                    row.target.c_str(), row.judged ? (row.met ? "met" : "MISSED") : "");
    std::printf("\nFaults by kind:");
    for (const auto& [kind, count] : r.faultsByKind)
        std::printf("  %s %llu", kind.c_str(), static_cast<unsigned long long>(count));
    std::printf("\n");
    for (const std::string& note : r.missNotes)
        std::printf("missed: %s\n", note.c_str());
    return allMet ? 0 : 1;
}

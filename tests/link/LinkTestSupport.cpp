/*
 * Runs links against simulated units and turns what happens into reports and events that a test
 * can wait for. LinkHarness runs the io_context on its worker threads and makes links whose
 * callbacks append to a LinkRecorder, under a mutex that waitFor and snapshot share.
 * SimulatedUnitFixture shows the unit's side by polling the simulator's event list. The callbacks
 * keep a plain pointer to the recorder, so declare it before the harness, whose destructor then
 * stops the links and joins the workers first.
 */
#include "tests/link/LinkTestSupport.h"

#include "protocol/MessageCatalogue.h"
#include "protocol/PacketHeader.h"

#include <algorithm>

namespace linktest
{
// Fields not set here, such as fastReconnectLimit, keep their LinkTimings defaults. Tests compare
// measured gaps with the 100 ms and 250 ms reconnect delays, so change them together.
LinkTimings fastTimings()
{
    LinkTimings timings;
    timings.connectTimeout = 500ms;
    timings.fastReconnectDelay = 100ms;
    timings.slowReconnectDelay = 250ms;
    timings.bodyReadTimeout = 300ms;
    timings.writeTimeout = 300ms;
    timings.heartbeatInterval = 100ms;
    timings.heartbeatReplyTimeout = 300ms;
    return timings;
}

std::size_t LinkRecorder::Reports::count(bool connected) const
{
    return static_cast<std::size_t>(std::count_if(states.begin(), states.end(),
                                                  [connected](const StateReport& r)
                                                  { return r.connected == connected; }));
}

bool LinkRecorder::Reports::hasDiagnostic(const std::string& text) const
{
    return std::any_of(diagnostics.begin(), diagnostics.end(),
                       [&](const Diagnostic& d) { return d.text == text; });
}

// The change runs with the mutex held and must not call snapshot or waitFor, which lock it again.
// Waiters are woken after the unlock, so they need not block on it.
template <typename Change> void LinkRecorder::record(Change change)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        change(reports);
    }
    changed.notify_all();
}

ConnectionStateCallback LinkRecorder::stateCallback()
{
    return [this](VornDeviceTypes, const std::string&, bool connected) {
        record([&](Reports& r) { r.states.push_back({connected, Clock::now()}); });
    };
}

void LinkRecorder::attachTo(CommunicationThread& link)
{
    link.setConnectionStateCallback(stateCallback());
    link.setPacketReceivedCallback(
        [this](VornDeviceTypes, const std::string&, const std::vector<uint8_t>& bytes)
        { record([&](Reports& r) { r.packets.push_back(bytes); }); });
    link.setDiagnosticCallback(
        [this](VornDeviceTypes, const std::string&, const boost::system::error_code& error,
               const std::string& text) {
            record([&](Reports& r) { r.diagnostics.push_back({error, text}); });
        });
}

LinkRecorder::Reports LinkRecorder::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
}

// The condition is tested before the first wait, so a report that came earlier counts too. It runs
// under the mutex and must look at its argument instead of calling snapshot.
bool LinkRecorder::waitFor(const std::function<bool(const Reports&)>& condition,
                           Clock::duration timeout) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return condition(reports); });
}

// The work guard keeps io.run() from returning while no link has given it anything to do.
LinkHarness::LinkHarness(unsigned workerCount) : guard(boost::asio::make_work_guard(io))
{
    for (unsigned i = 0; i < workerCount; ++i)
        workers.emplace_back([this] { io.run(); });
}

// Links still alive are stopped while the workers can run their handlers. io.stop() then ends
// run() even with work pending, without which join could wait for ever.
LinkHarness::~LinkHarness()
{
    for (auto& weak : links)
        if (auto link = weak.lock())
            link->stop();
    guard.reset();
    io.stop();
    for (std::thread& worker : workers)
        worker.join();
}

std::shared_ptr<CommunicationThread> LinkHarness::makeLink(const std::string& ipText, int32_t deviceType,
                                                           const std::string& macText,
                                                           const LinkTimings& timings, LinkRecorder& recorder)
{
    auto link =
        std::make_shared<CommunicationThread>(io, macText, macText, ipText, controlPortFor(deviceType),
                                              static_cast<VornDeviceTypes>(deviceType), timings);
    // Attached before the link is handed out, so that startLink cannot miss the first report.
    recorder.attachTo(*link);
    links.push_back(link);
    return link;
}

std::shared_ptr<CommunicationThread> LinkHarness::startLink(const std::string& ipText, int32_t deviceType,
                                                            const std::string& macText,
                                                            const LinkTimings& timings,
                                                            LinkRecorder& recorder)
{
    auto link = makeLink(ipText, deviceType, macText, timings, recorder);
    link->start();
    return link;
}

SimulatedUnitFixture::SimulatedUnitFixture(const std::string& address, int32_t deviceType,
                                           const SimFaults& faults)
{
    SimUnitConfig config;
    config.address = address;
    config.deviceType = deviceType;
    config.faults = faults;
    unit = &simulator.addUnit(config);
    simulator.start();
}

std::size_t SimulatedUnitFixture::count(const char* kind) const
{
    const auto events = simulator.events();
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [kind](const SimEvent& e) { return e.is(SimEvent::Control, kind); }));
}

std::size_t SimulatedUnitFixture::countMessages(int messageType) const
{
    const auto events = simulator.events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                  [messageType](const SimEvent& e)
                                                  { return e.isMessage(SimEvent::Control, messageType); }));
}

namespace
{
// Each poll counts again from the oldest event, with n starting at 1: for n = 2 and matches at
// positions 3 and 7 it returns the event at 7. On time-out the result is empty.
std::optional<SimEvent> waitForNthMatch(const UnitSimulator& simulator,
                                        const std::function<bool(const SimEvent&)>& match, std::size_t n,
                                        Clock::duration timeout)
{
    std::optional<SimEvent> nth;
    eventually(
        [&]
        {
            std::size_t seen = 0;
            for (const SimEvent& e : simulator.events())
                if (match(e) && ++seen == n)
                {
                    nth = e;
                    return true;
                }
            return false;
        },
        timeout);
    return nth;
}
} // namespace

std::optional<SimEvent> SimulatedUnitFixture::waitForNth(const char* kind, std::size_t n,
                                                         Clock::duration timeout) const
{
    return waitForNthMatch(
        simulator, [kind](const SimEvent& e) { return e.is(SimEvent::Control, kind); }, n, timeout);
}

// Counts across connections: after a reconnect the numbering goes on and does not start at 1
// again.
std::optional<SimEvent> SimulatedUnitFixture::waitForNthMessage(int messageType, std::size_t n,
                                                                Clock::duration timeout) const
{
    return waitForNthMatch(
        simulator, [messageType](const SimEvent& e) { return e.isMessage(SimEvent::Control, messageType); },
        n, timeout);
}

// Nothing accepts here, yet the blocking connect of filler completes because the kernel does the
// handshake. A link connecting later gets neither an answer nor a refusal and runs into its
// connect time-out.
SilentListener::SilentListener(const std::string& address, uint16_t port) : acceptor(io), filler(io)
{
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4(address), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(0);
    // Takes the only place in the accept queue; the kernel drops every later SYN.
    filler.connect(endpoint);
}

// The condition is tested at least once, even with a zero time-out, and once more after the last
// sleep, so a change during that sleep still counts.
bool eventually(const std::function<bool()>& condition, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition())
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

OruPacketTxItem unitStateItem(uint8_t attenuation)
{
    OruPacketTxItem item;
    item.messageType = UnitStateMessage;
    item.body[0] = 1;
    item.body[UnitStateAttenuationOffset] = attenuation;
    return item;
}

OruPacketTxItem statusRequestItem()
{
    OruPacketTxItem item;
    item.messageType = StatusRequest;
    return item;
}

// False does not mean that nothing was queued: if the second push is refused, the unit state item
// stays in the queue. If the first is refused, the request is not tried.
bool pushSetAndRequest(CommunicationThread& link, uint8_t attenuation)
{
    return link.transmitQueue().push(unitStateItem(attenuation)) &&
           link.transmitQueue().push(statusRequestItem());
}

// bodyLength is written as given and not compared with body, so a test can build a header that
// announces 897 bytes and send none of them. The result has HeaderSize + body.size() bytes.
std::vector<uint8_t> rawPacket(uint32_t bodyLength, uint32_t magic, uint16_t messageType, uint16_t deviceType,
                               const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> bytes(HeaderSize);
    PacketHeader{bodyLength, magic, messageType, deviceType}.encodeTo(bytes.data());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}
} // namespace linktest

// One exchange with a unit's discovery service (probe, rename, identify), against simulated units and
// scripted peers on loopback.
#include "discovery/DiscoveryExchange.h"
#include "protocol/DiscoveryRequests.h"
#include "tests/discovery/DiscoveryTestSupport.h"
#include "tests/discovery/LoopbackPeer.h"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

using namespace discoverytest;
using std::chrono::milliseconds;
using Reply = DiscoveryExchange::Reply;

namespace
{
constexpr milliseconds shortTimeout{300};
// How much later than its time-out an exchange may end on a busy machine.
constexpr milliseconds lateness{1000};

// What the completion callback reported. A default error means success, so calls has to be checked
// as well to tell a good end from a callback that never ran.
struct Outcome
{
    // A counter and not a flag, so that a second completion shows up.
    int calls = 0;
    boost::system::error_code error;
    std::optional<UnitRecord> record;
    milliseconds took{};
};

// The request arrays differ in size by kind. As vectors they fit in one case table and compare
// directly with the bytes a peer received.
template <std::size_t Size> std::vector<uint8_t> bytesOf(const std::array<uint8_t, Size>& request)
{
    return {request.begin(), request.end()};
}

// Only starts the exchange: the callback runs later, inside io.run(), and writes through a
// reference, so outcome must stay in place until then. The returned pointer is needed only to
// cancel; exchange() drops it and the exchange still runs to its end. The ip must be a dotted IPv4
// address, as make_address_v4 throws on anything else.
std::shared_ptr<DiscoveryExchange> startExchange(boost::asio::io_context& io, const std::string& ip,
                                                 std::vector<uint8_t> request, Reply reply,
                                                 milliseconds timeout, Outcome& outcome)
{
    return DiscoveryExchange::start(
        io, {boost::asio::ip::make_address_v4(ip), DiscoveryPort}, std::move(request), reply, timeout,
        [&outcome](const boost::system::error_code& error, std::optional<UnitRecord> record)
        {
            ++outcome.calls;
            outcome.error = error;
            outcome.record = std::move(record);
        });
}

// Runs one exchange to its end on an io_context of its own.
Outcome exchange(const std::string& ip, std::vector<uint8_t> request, Reply reply,
                 milliseconds timeout = shortTimeout)
{
    boost::asio::io_context io;
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    startExchange(io, ip, std::move(request), reply, timeout, outcome);
    // Returns only when no work is left on the io_context. The time taken therefore also covers a
    // deadline timer left pending after the callback, not just the wait for the callback itself.
    io.run();
    outcome.took = elapsedSince(start);
    return outcome;
}

Outcome probe(const std::string& ip)
{
    return exchange(ip, bytesOf(makeDiscoverRequest()), Reply::Record);
}

// Builds a SimFaults inside an initializer: starts from the defaults and applies the change, so a
// case names only the fields it sets.
SimFaults faults(const std::function<void(SimFaults&)>& change)
{
    SimFaults result;
    change(result);
    return result;
}

// An exchange that ended on its deadline: not before it, and not much after.
void expectTimedOut(const Outcome& outcome, milliseconds timeout = shortTimeout)
{
    // With the 300 ms time-out, the exchange has to end at 300 ms or later and before 1300 ms.
    EXPECT_EQ(outcome.error, boost::asio::error::timed_out);
    EXPECT_GE(outcome.took, timeout);
    EXPECT_LT(outcome.took, timeout + lateness);
}
} // namespace

TEST(DiscoveryExchange, AProbeGivesARecordOnlyForA123ByteReplyInTime)
{
    // Seven bytes more than a record. All 130 values differ (they wrap from 0xFF to 0x00 at index
    // 96), so a record read from the wrong offset would not match.
    std::vector<uint8_t> longReply(130);
    for (std::size_t i = 0; i < longReply.size(); ++i)
        longReply[i] = static_cast<uint8_t>(0xA0 + i);
    std::vector<uint8_t> noHeader(123, 0xFF);
    noHeader[48] = 0x02; // a MAC of its own

    enum class Expect
    {
        TheUnitsRecord,
        ThePeersFirst123Bytes,
        TimedOut,
        OtherError // ended by the unit before the deadline
    };
    struct Case
    {
        const char* name;
        std::string ip;
        // An engaged but default SimFaults{} means a healthy unit; only std::nullopt selects the
        // scripted peer.
        std::optional<SimFaults> unitFaults; // a simulated unit with these faults, or else...
        std::vector<uint8_t> peerReply;      // ...a peer that reads the request and sends these bytes
        Expect expect;
    };
    const std::vector<Case> cases{
        {"unit answers", "127.0.20.10", SimFaults{}, {}, Expect::TheUnitsRecord},
        {"12 bytes, then silence",
         "127.0.20.11",
         faults(
             [](SimFaults& f)
             {
                 // With the hang the unit keeps the connection open after 12 bytes, so only the
                 // deadline can end the exchange. The next case sends the same 12 bytes but
                 // closes, which ends it earlier with another error.
                 f.discoveryReplyShortBytes = 12;
                 f.discoveryShortReplyHangs = true;
             }),
         {},
         Expect::TimedOut},
        {"12 bytes, then close",
         "127.0.20.12",
         faults([](SimFaults& f) { f.discoveryReplyShortBytes = 12; }),
         {},
         Expect::OtherError},
        {"reply after the time-out",
         "127.0.20.13",
         faults([](SimFaults& f) { f.discoveryReplyDelayMs = 3 * static_cast<int>(shortTimeout.count()); }),
         {},
         Expect::TimedOut},
        {"closes at once",
         "127.0.20.14",
         faults([](SimFaults& f) { f.discoveryRefusal = SimRefusal::CloseAtOnce; }),
         {},
         Expect::OtherError},
        {"not listening",
         "127.0.20.15",
         faults([](SimFaults& f) { f.discoveryRefusal = SimRefusal::NotListening; }),
         {},
         Expect::OtherError},
        {"130 bytes", "127.0.20.16", std::nullopt, longReply, Expect::ThePeersFirst123Bytes},
        {"123 bytes without a header", "127.0.20.17", std::nullopt, noHeader, Expect::ThePeersFirst123Bytes},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        UnitSimulator sim;
        // Declared outside the branch so that the peer outlives the probe and its received bytes
        // can be checked at the end of the round.
        std::optional<testpeer::ScriptedPeer> peer;
        std::optional<UnitRecord> unitRecord;
        if (c.unitFaults)
        {
            auto config = unitAt(c.ip);
            config.faults = *c.unitFaults;
            unitRecord = sim.addUnit(config).record();
            sim.start();
        }
        else
        {
            // The peer reads 12 bytes, the whole discover request, before it sends its reply.
            peer.emplace(c.ip, DiscoveryPort, testpeer::ScriptedPeer::Script{12, c.peerReply, false});
        }

        const auto outcome = probe(c.ip);
        EXPECT_EQ(outcome.calls, 1);
        switch (c.expect)
        {
        case Expect::TheUnitsRecord:
            EXPECT_FALSE(outcome.error) << outcome.error.message();
            // unitRecord is set in this case, so an outcome without a record fails here too.
            EXPECT_EQ(outcome.record, unitRecord);
            break;
        case Expect::ThePeersFirst123Bytes:
            // Byte for byte, the address it names too: the scanner decides which address to keep.
            EXPECT_FALSE(outcome.error) << outcome.error.message();
            // fromBytes gets only a pointer to the start of the reply, so for the 130-byte reply
            // the last seven bytes must have been ignored.
            EXPECT_EQ(outcome.record, UnitRecord::fromBytes(c.peerReply.data()));
            break;
        case Expect::TimedOut:
            expectTimedOut(outcome);
            EXPECT_FALSE(outcome.record);
            break;
        case Expect::OtherError:
            EXPECT_TRUE(outcome.error);
            // A close or a refused connection has to be reported as such, not waited out until the
            // deadline.
            EXPECT_NE(outcome.error, boost::asio::error::timed_out);
            EXPECT_FALSE(outcome.record);
            break;
        }
        if (peer)
        {
            EXPECT_EQ(peer->received(), bytesOf(makeDiscoverRequest()));
        }
    }
}

TEST(DiscoveryExchange, EveryRequestToASilentAddressEndsAtItsTimeOut)
{
    // The connection is never accepted, as with an empty address on a real network.
    testpeer::SilentPeer silent("127.0.20.30", DiscoveryPort);
    struct Case
    {
        const char* name;
        std::vector<uint8_t> request;
        Reply reply;
    };
    const std::vector<Case> cases{
        {"probe", bytesOf(makeDiscoverRequest()), Reply::Record},
        {"rename", bytesOf(makeSetNameRequest("Renamed", DeviceTypeOru24)), Reply::Record},
        {"identify", bytesOf(makeIdentifyRequest(DeviceTypeOru24)), Reply::None},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Identify awaits no reply, yet it times out here as well: the deadline also covers the
        // connection, which has to be made before anything can be written.
        const auto outcome = exchange("127.0.20.30", c.request, c.reply);
        EXPECT_EQ(outcome.calls, 1);
        expectTimedOut(outcome);
        EXPECT_FALSE(outcome.record);
    }
}

TEST(DiscoveryExchange, ARenameIsAnsweredWithTheRecordThatCarriesTheNewName)
{
    UnitSimulator sim;
    SimulatedUnit& prompt = sim.addUnit(unitAt("127.0.25.10", "Prompt"));
    SimulatedUnit& late = sim.addUnit(unitAt("127.0.25.11", "Late"));
    SimulatedUnit& terse = sim.addUnit(unitAt("127.0.25.12", "Terse", DeviceTypeOru16));
    // The reply comes after 900 ms, three times the deadline of the exchange.
    late.updateFaults([](SimFaults& f)
                      { f.discoveryReplyDelayMs = 3 * static_cast<int>(shortTimeout.count()); });
    terse.updateFaults([](SimFaults& f) { f.discoveryReplyShortBytes = 100; });
    sim.start();

    struct Case
    {
        // A reference, so that name() and record() below show the unit as it is after the rename.
        SimulatedUnit& unit;
        std::string newName;
        bool answered; // false: the unit takes the name, but its reply does not arrive whole in time
    };
    const std::vector<Case> cases{
        {prompt, "Front of house", true},
        {late, "Too late", false},
        {terse, "Too short", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.newName);
        const auto outcome = exchange(
            c.unit.address(), bytesOf(makeSetNameRequest(c.newName, c.unit.deviceType())), Reply::Record);
        EXPECT_EQ(outcome.calls, 1);
        // Holds for all three cases. The late unit has the new name when the exchange gives up at
        // 300 ms, long before its reply is due, so a failed rename does not mean that the unit
        // kept its old name.
        EXPECT_EQ(c.unit.name(), c.newName);
        if (c.answered)
        {
            EXPECT_FALSE(outcome.error) << outcome.error.message();
            ASSERT_TRUE(outcome.record);
            EXPECT_EQ(outcome.record->unitName(), c.newName);
            // record() is read after the exchange, so the expected record already has the new
            // name.
            EXPECT_EQ(*outcome.record, c.unit.record());
        }
        else
        {
            // Any error will do: the late reply runs into the deadline, while the short one can
            // end the exchange sooner.
            EXPECT_TRUE(outcome.error);
            EXPECT_FALSE(outcome.record);
        }
    }
}

TEST(DiscoveryExchange, IdentifyEndsOnceWrittenWithoutWaitingForAReply)
{
    UnitSimulator sim;
    sim.addUnit(unitAt("127.0.27.10", "Blinky", DeviceTypeOru16));
    sim.start();

    // The unit never replies: an exchange that waited for one would end on its time-out.
    const milliseconds longTimeout{5000};
    const auto outcome =
        exchange("127.0.27.10", bytesOf(makeIdentifyRequest(DeviceTypeOru16)), Reply::None, longTimeout);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.error) << outcome.error.message();
    EXPECT_FALSE(outcome.record);
    // Also shows that the deadline timer is dropped when the exchange ends; left pending, it would
    // keep io.run() going for the full 5 s.
    EXPECT_LT(outcome.took, longTimeout);

    // The exchange ends once the request is written, which may be before the unit has read it, so
    // the test waits for the unit to log the message.
    const auto received =
        sim.waitForEvent([](const SimEvent& e) { return e.isMessage(SimEvent::Discovery, IdentifyRequest); },
                         std::chrono::seconds(10));
    // Stops the test here if nothing arrived, because the next line dereferences the result.
    ASSERT_TRUE(received);
    EXPECT_EQ(received->bytes, bytesOf(makeIdentifyRequest(DeviceTypeOru16)));
}

// The exchange ends exactly once however its steps and its deadline or a cancel cross; the sanitizer
// builds catch a step that still runs on a closed socket or a freed exchange.
TEST(DiscoveryExchange, ACancelOrADeadlineBetweenTwoStepsEndsItExactlyOnce)
{
    {
        testpeer::SilentPeer silent("127.0.28.10", DiscoveryPort);
        boost::asio::io_context io;
        Outcome outcome;
        const auto start = std::chrono::steady_clock::now();
        // The pointer is kept this time so that the timer below can cancel the exchange. The 10 s
        // deadline is far enough off that only the cancel at 50 ms can end it.
        auto running = startExchange(io, "127.0.28.10", bytesOf(makeDiscoverRequest()), Reply::Record,
                                     milliseconds(10000), outcome);
        boost::asio::steady_timer soon(io, milliseconds(50));
        // The handler runs inside io.run(), on the same thread as the steps of the exchange, and
        // its copy of the pointer keeps the exchange alive until the cancel.
        soon.async_wait([running](const boost::system::error_code&) { running->cancel(); });
        io.run();
        EXPECT_EQ(outcome.calls, 1);
        // A cancel is reported as operation_aborted, which tells it apart from a deadline's
        // timed_out.
        EXPECT_EQ(outcome.error, boost::asio::error::operation_aborted);
        // Well under the 10 s deadline, so the cancel must also have released the timer; otherwise
        // io.run() would still be waiting for it.
        EXPECT_LT(elapsedSince(start), milliseconds(2000));
    }

    // 12 of the 123 bytes arrive, then nothing: deadlines of 0 to 2 ms land on every step.
    testpeer::ScriptedPeer peer("127.0.28.11", DiscoveryPort, {0, std::vector<uint8_t>(12, 0x5a), false});
    boost::asio::io_context io;
    // Given its full size up front and never grown, because each callback holds a reference to its
    // own element and a reallocation would leave those dangling.
    std::vector<Outcome> outcomes(200);
    // All 200 exchanges share one io_context and are started before it runs, so their steps and
    // deadlines interleave. The deadline cycles through 0, 1 and 2 ms: rounds 0, 3 and 6 get 0 ms,
    // rounds 1, 4 and 7 get 1 ms.
    for (std::size_t round = 0; round < outcomes.size(); ++round)
        startExchange(io, "127.0.28.11", bytesOf(makeDiscoverRequest()), Reply::Record,
                      milliseconds(round % 3), outcomes[round]);
    io.run();
    for (std::size_t round = 0; round < outcomes.size(); ++round)
    {
        SCOPED_TRACE(round);
        EXPECT_EQ(outcomes[round].calls, 1);
        // Which error is left open, as it may depend on the step that was reached. Success is
        // ruled out, since 12 bytes never make up a 123-byte record.
        EXPECT_TRUE(outcomes[round].error);
        EXPECT_FALSE(outcomes[round].record);
    }
}

/*
 * Runs the TCP transport against scripted or silent loopback peers, and separately checks the text
 * carried by each communication error code. A transport starts an attempt with connect, and
 * waitForAttach then collects its outcome; only after that do the tests move bytes, with or
 * without a deadline. Failed transfers surface as exceptions whose code is compared, after which
 * the transport must report itself detached. The fixture owns the io thread that all transports of
 * a test share, and elapsed time is measured to tell a prompt failure from an expired timeout.
 */
#include "comms/BoostSocketTCP.h"
#include "comms/GenericCommsBaseError.h"
#include "tests/comms/LoopbackPeer.h"
#include "tests/comms/TransportFixture.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <numeric>
#include <optional>

using aComms::BoostSocketTCP;
using aComms::GenericCommsBaseError;
using aComms::GenericCommsErrorCode;
using Clock = std::chrono::steady_clock;

namespace
{
// One port serves all the tests; they keep apart by using different 127.0.10.x addresses, so a new
// test needs addresses of its own.
constexpr uint16_t testPort = 51000;

// The cast drops fractions of a millisecond, so 2499.9 ms counts as 2499 and a lower bound of 2500
// is never met early.
std::chrono::milliseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Values run 1, 2, 3 and would wrap to 0 after 255. The longest sequence used here is 246 bytes,
// so no value repeats and a shifted, lost or duplicated byte shows up in a comparison.
std::vector<uint8_t> counting(std::size_t count)
{
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    return bytes;
}

// Code raised by `action`, or nothing if it raised no GenericCommsBaseError.
template <typename Action> std::optional<GenericCommsErrorCode> raisedCode(Action&& action)
{
    // Only the one error type is turned into a code; an unrelated exception leaves the helper and
    // fails the calling test.
    try
    {
        action();
    }
    catch (const GenericCommsBaseError& error)
    {
        return error.code;
    }
    return std::nullopt;
}

class BoostSocketTCPTest : public ::testing::Test
{
protected:
    std::shared_ptr<BoostSocketTCP> makeTransport(const std::string& tag = "test transport")
    {
        return std::make_shared<BoostSocketTCP>(ioThread.io, tag);
    }

    // Gives a test a transport whose attach has already been awaited. The result of connect is
    // ignored because waitForAttach delivers the outcome. A failed attach is recorded with EXPECT,
    // since a fatal assertion cannot be used in a function that returns a value, so the transport
    // is returned even then.
    std::shared_ptr<BoostSocketTCP> attachedTo(const std::string& ip)
    {
        auto transport = makeTransport();
        transport->connect(testPort, ip);
        EXPECT_TRUE(transport->waitForAttach(2500));
        return transport;
    }

    // Returns once every completion queued on the io thread so far has run.
    void drainIoThread()
    {
        // The posted handler refers to this local promise, and the wait keeps it alive until the
        // handler has set it. Calling this from the io thread itself would block forever, as the
        // handler could then never run.
        std::promise<void> reached;
        boost::asio::post(ioThread.io, [&reached] { reached.set_value(); });
        reached.get_future().wait();
    }

    // As a fixture member it outlives the transports that are local to a test body.
    IoThread ioThread;
};
} // namespace

TEST(GenericCommsBaseErrorTest, TextOfEveryCodeAndOfValuesOutsideTheTable)
{
    // The strings are compared character for character, spelling included. The rows after 24 lie
    // beyond the named codes, and they must give the same text as code 0.
    const std::vector<std::pair<int64_t, const char*>> table{
        {0, "Unknown Error"},
        {1, "No Error"},
        {2, "Read: Using Bufferred Fucntion when buffering off"},
        {3, "Read: Using None Bufferred Fucntion when buffering on"},
        {4, "Write: Using Bufferred Fucntion when buffering off"},
        {5, "Write: Using None Bufferred Fucntion when buffering on"},
        {6, "RegistryAccessError"},
        {7, "UnimplmentedCommand"},
        {8, "NotSupported"},
        {9, "LinkAlreadyUsed"},
        {10, "LinkNotOpened"},
        {11, "UnknownFileSystemError"},
        {12, "ReadTimeout"},
        {13, "WriteTimeout"},
        {14, "SocketNotOpen"},
        {15, "SocketResetError"},
        {16, "SocketClosedError"},
        {17, "LinkReadAborted"},
        {18, "WrongTagIdent"},
        {19, "SerialPackingError"},
        {20, "SerialPackingCheckSumFailed"},
        {21, "DataTooLargeError"},
        {22, "WrongSizedData"},
        {23, "DataError"},
        {24, "DataClosingDown"},
        {25, "Unknown Error"},
        {-1, "Unknown Error"},
        {INT32_MIN, "Unknown Error"},
        {INT32_MAX, "Unknown Error"},
    };
    for (const auto& [value, text] : table)
    {
        const GenericCommsBaseError error(static_cast<GenericCommsErrorCode>(value));
        EXPECT_STREQ(error.what(), text) << "code " << value;
        // The text has to survive copying and still be reached through the standard base class,
        // which is how a generic handler would read it.
        const GenericCommsBaseError copy = error;
        const std::exception& asStd = copy;
        EXPECT_STREQ(asStd.what(), text) << "copy of code " << value;
    }
}

TEST_F(BoostSocketTCPTest, RefusedConnectIsReportedLongBeforeTheTimeout)
{
    auto transport = makeTransport();
    const auto start = Clock::now();
    EXPECT_FALSE(transport->connect(testPort, "127.0.10.1"));
    EXPECT_FALSE(transport->waitForAttach(2500));
    // The limit is well under the 2500 ms allowed for the wait, so passing it shows that the
    // refusal itself ended the wait.
    EXPECT_LT(since(start), std::chrono::milliseconds(1000));
    EXPECT_FALSE(transport->isConnected());

    // The outcome was consumed; a second wait on the same attempt does not block.
    const auto again = Clock::now();
    EXPECT_FALSE(transport->waitForAttach(2500));
    EXPECT_LT(since(again), std::chrono::milliseconds(100));
}

TEST_F(BoostSocketTCPTest, AddressesThatDoNotParseFailAtOnceWithoutResolving)
{
    struct Case
    {
        std::string tag;
        std::string address;
    };
    // The last two rows are malformed as IPv4: one has an octet above 255, the other has only
    // three octets. "localhost" is a usable host name, but it would need a lookup.
    const std::vector<Case> cases{
        {"Vorn Discovery: discoverDevice", ""}, // the tag stands in for the address
        {"test transport", "localhost"},
        {"test transport", "127.0.10.256"},
        {"test transport", "127.0.10"},
    };
    for (const auto& c : cases)
    {
        auto transport = makeTransport(c.tag);
        const auto start = Clock::now();
        EXPECT_FALSE(transport->connect(testPort, c.address));
        EXPECT_FALSE(transport->waitForAttach(2500)) << c.address;
        EXPECT_LT(since(start), std::chrono::milliseconds(100)) << c.address;
        EXPECT_FALSE(transport->isConnected());
    }
}

TEST_F(BoostSocketTCPTest, UnansweredConnectTimesOutAndDestructionAbandonsTheAttempt)
{
    testpeer::SilentPeer silent("127.0.10.20", testPort);
    auto transport = makeTransport();
    transport->connect(testPort, "127.0.10.20");
    // The clock starts after connect, so the measured time covers the wait alone.
    const auto start = Clock::now();
    EXPECT_FALSE(transport->waitForAttach(2500));
    const auto waited = since(start);
    EXPECT_GE(waited, std::chrono::milliseconds(2500));
    EXPECT_LT(waited, std::chrono::milliseconds(4000));
    EXPECT_FALSE(transport->isConnected());

    // Destroying the transport cancels the attempt; its completion must find nothing.
    transport.reset();
    drainIoThread();
}

TEST_F(BoostSocketTCPTest, SecondConnectSupersedesAPendingFirst)
{
    testpeer::SilentPeer silent("127.0.10.30", testPort);
    // The script reads as: take 12 bytes, answer with 123, then keep the connection open.
    testpeer::ScriptedPeer peer("127.0.10.31", testPort, {12, counting(123), false});
    auto transport = makeTransport();
    transport->connect(testPort, "127.0.10.30");
    // No wait separates the two calls, so the first attempt is still unanswered when the second
    // begins. As the first address never answers, only the second can attach.
    transport->connect(testPort, "127.0.10.31");
    EXPECT_TRUE(transport->waitForAttach(2500));
    EXPECT_TRUE(transport->isConnected());

    // The link is the second peer's.
    const auto request = counting(12);
    EXPECT_EQ(transport->write(request.data(), 12), 12);
    std::vector<uint8_t> reply(123);
    EXPECT_EQ(transport->read(reply.data(), 123, 2500), 123);
    EXPECT_EQ(reply, counting(123));
    EXPECT_EQ(peer.received(), request);
}

TEST_F(BoostSocketTCPTest, SecondConnectAfterAFailedOneAttaches)
{
    testpeer::ScriptedPeer peer("127.0.10.41", testPort, {});
    auto transport = makeTransport();
    // No peer is set up at this address, so the attempt fails, and the same transport object is
    // then used again.
    transport->connect(testPort, "127.0.10.40");
    EXPECT_FALSE(transport->waitForAttach(2500));
    transport->connect(testPort, "127.0.10.41");
    EXPECT_TRUE(transport->waitForAttach(2500));
}

TEST_F(BoostSocketTCPTest, TransfersOfBothKindsMoveExactByteCounts)
{
    // The peer replies only after 24 bytes, which takes both 12-byte writes, the untimed and the
    // timed one.
    testpeer::ScriptedPeer peer("127.0.10.50", testPort, {24, counting(246), false});
    auto transport = attachedTo("127.0.10.50");
    const auto request = counting(12);
    EXPECT_EQ(transport->write(request.data(), 12), 12);
    EXPECT_EQ(transport->write(request.data(), 12, 2500), 12);

    std::vector<uint8_t> first(123);
    std::vector<uint8_t> second(123);
    EXPECT_EQ(transport->read(first.data(), 123), 123);
    // The 246-byte reply is taken in two halves of 123, so the second must begin with value 124.
    // Had the first read consumed extra bytes, this half would be shifted or come up short.
    EXPECT_EQ(transport->read(second.data(), 123, 2500), 123);
    const auto expected = counting(246);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), expected.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), expected.begin() + 123));

    EXPECT_TRUE(transport->isConnected());
    transport->disconnect();
    EXPECT_FALSE(transport->isConnected());
}

// A peer that sends 12 of the 123 expected bytes, or never reads a large write.
TEST_F(BoostSocketTCPTest, FailedTransfersRaiseTheirCodeAndDetach)
{
    enum class Op
    {
        TimedRead,
        Read,
        TimedWrite
    };
    struct Case
    {
        const char* name;
        std::string ip;
        bool peerCloses;
        Op op;
        int32_t length;
        int32_t timeoutMs;
        GenericCommsErrorCode expected;
    };
    // The untimed row's timeout of 0 is not passed to the transport, while in the expired row 0 is
    // a real deadline. The write is 16 << 20, or 16777216 bytes, large enough that it cannot
    // finish into socket buffers while the peer does not read.
    const std::vector<Case> cases{
        {"12 of 123, peer holds", "127.0.10.60", false, Op::TimedRead, 123, 2500, aComms::ReadTimeout},
        {"12 of 123, peer closes", "127.0.10.61", true, Op::TimedRead, 123, 2500, aComms::SocketClosedError},
        {"12 of 123 untimed, peer closes", "127.0.10.62", true, Op::Read, 123, 0, aComms::SocketClosedError},
        {"expired deadline", "127.0.10.63", false, Op::TimedRead, 123, 0, aComms::ReadTimeout},
        {"write nobody reads", "127.0.10.64", false, Op::TimedWrite, 16 << 20, 300, aComms::WriteTimeout},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // With 0 bytes to wait for, the peer sends its 12 bytes without needing a request.
        testpeer::ScriptedPeer peer(c.ip, testPort, {0, counting(12), c.peerCloses});
        auto transport = attachedTo(c.ip);
        std::vector<uint8_t> buffer(static_cast<std::size_t>(c.length));
        const auto start = Clock::now();
        const auto code = raisedCode(
            [&]
            {
                if (c.op == Op::TimedRead)
                    transport->read(buffer.data(), c.length, c.timeoutMs);
                else if (c.op == Op::Read)
                    transport->read(buffer.data(), c.length);
                else
                    transport->write(buffer.data(), c.length, c.timeoutMs);
            });
        EXPECT_EQ(code, c.expected);
        // Only timeouts have a predictable duration: for 2500 ms the accepted range is 2500 up to,
        // but not including, 4000 ms. A close by the peer may end the read at any moment.
        if (c.expected == aComms::ReadTimeout || c.expected == aComms::WriteTimeout)
        {
            EXPECT_GE(since(start), std::chrono::milliseconds(c.timeoutMs));
            EXPECT_LT(since(start), std::chrono::milliseconds(c.timeoutMs + 1500));
        }
        EXPECT_FALSE(transport->isConnected());
        // The first failure's code is not repeated; a later transfer just finds no open socket.
        EXPECT_EQ(raisedCode([&] { transport->read(buffer.data(), 1, 100); }), aComms::SocketNotOpen);
    }
}

// A read that times out with 12 of its 123 bytes in is between two steps on the io thread. It must be
// over before the caller closes and drops the transport: the sanitizer builds catch a next step started
// on a closed or freed socket.
TEST_F(BoostSocketTCPTest, TransportDroppedRightAfterATimedOutReadIsNotTouchedAgain)
{
    testpeer::ScriptedPeer peer("127.0.10.65", testPort, {0, counting(12), false});
    std::vector<uint8_t> buffer(123);
    for (int round = 0; round < 200; ++round)
    {
        auto transport = attachedTo("127.0.10.65");
        // The timeout cycles through 0, 1 and 2 ms, so over 200 rounds the deadline falls at
        // different points relative to the arrival of the 12 bytes. The transport is dropped at
        // the end of each round.
        EXPECT_EQ(raisedCode([&] { transport->read(buffer.data(), 123, round % 3); }), aComms::ReadTimeout);
        EXPECT_FALSE(transport->isConnected());
    }
    // Leftover completions run here, while the buffer they might touch still exists.
    drainIoThread();
}

TEST_F(BoostSocketTCPTest, DetachedTransportRefusesTransfersButNotEmptyOnes)
{
    testpeer::ScriptedPeer peer("127.0.10.70", testPort, {});
    auto neverConnected = makeTransport();
    auto disconnected = attachedTo("127.0.10.70");
    disconnected->disconnect();

    std::vector<uint8_t> buffer(12);
    // Both ways of being detached, never attached and explicitly disconnected, must behave alike.
    for (const auto& transport : {neverConnected, disconnected})
    {
        EXPECT_EQ(raisedCode([&] { transport->read(buffer.data(), 12); }), aComms::SocketNotOpen);
        EXPECT_EQ(raisedCode([&] { transport->write(buffer.data(), 12); }), aComms::SocketNotOpen);
        EXPECT_EQ(raisedCode([&] { transport->read(buffer.data(), 12, 100); }), aComms::SocketNotOpen);
        EXPECT_EQ(raisedCode([&] { transport->write(buffer.data(), 12, 100); }), aComms::SocketNotOpen);
        EXPECT_FALSE(transport->isConnected());

        // A zero length returns 0 even with a null buffer and no connection, so an empty transfer
        // is not an error in any of the four forms.
        EXPECT_EQ(transport->read(nullptr, 0), 0);
        EXPECT_EQ(transport->write(nullptr, 0), 0);
        EXPECT_EQ(transport->read(nullptr, 0, 100), 0);
        EXPECT_EQ(transport->write(nullptr, 0, 100), 0);
    }
}

TEST_F(BoostSocketTCPTest, TransferAfterAFailedAttemptRaisesASystemError)
{
    auto transport = makeTransport();
    transport->connect(testPort, "127.0.10.80");
    EXPECT_FALSE(transport->waitForAttach(2500));

    const uint8_t request[12]{};
    // The order of these two checks matters: the first write after the failed attempt raises the
    // system error, and only the next one reports that the socket is not open.
    EXPECT_THROW(transport->write(request, 12), boost::system::system_error);
    EXPECT_EQ(raisedCode([&] { transport->write(request, 12); }), aComms::SocketNotOpen);
}

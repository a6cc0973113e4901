/*
 * Checks the decision rules of a control link with plain function calls, with no socket or thread
 * involved. Each table case describes one packet: the header is encoded into a receive buffer and
 * given to the header rule, and if that asks for a body, the body bytes are copied in behind the
 * header and the body rule decides from the same buffer. The final decision is then compared with
 * the action, length, reason and error code the case expects. Separate tests walk through the
 * oversized body lengths, check the text for a foreign heartbeat, and pin down which errors count
 * as a closed connection.
 */
#include "link/ControlLinkRules.h"
#include "protocol/MessageCatalogue.h"
#include "protocol/PacketHeader.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

namespace
{
using boost::system::error_code;

const MacBytes LinkMac{0x00, 0x1B, 0x2C, 0x0A, 0xFF, 0x03};

// Has no default label, so a compiler that checks switches can report an action that is not
// listed. Add new actions here: the table compares these names, and two unlisted actions would
// both come out as "?" and count as equal.
const char* actionName(LinkAction action)
{
    switch (action)
    {
    case LinkAction::ReadNextHeader:
        return "ReadNextHeader";
    case LinkAction::ReadBody:
        return "ReadBody";
    case LinkAction::Deliver:
        return "Deliver";
    case LinkAction::Drop:
        return "Drop";
    case LinkAction::HeartbeatReplyValid:
        return "HeartbeatReplyValid";
    case LinkAction::HeartbeatReplyForeign:
        return "HeartbeatReplyForeign";
    case LinkAction::LinkError:
        return "LinkError";
    }
    return "?";
}

// One packet arriving on a link of device type 4 (unless changed): what the header read and the
// body read return, and what the link must do in the end.
struct RuleCase
{
    std::string name;
    LinkView link{DeviceTypeOru24, LinkMac, true};
    PacketHeader header;
    // A case that does not call headerRead() stands for a complete header read without error on an
    // open socket.
    std::size_t headerBytesRead = HeaderSize;
    error_code headerError;
    bool socketOpen = true;
    std::optional<std::vector<uint8_t>> body; // present when the body read completes with these bytes
    error_code bodyError;

    // Also steers the test: when empty, the header rule's decision is the final one and the body
    // rule is not called.
    std::optional<std::size_t> expectedBodyRead; // the header rule asks for this many body bytes
    LinkAction expectedAction = LinkAction::Drop;
    // Length of the whole packet, header included: a body of 25 bytes is delivered as 37.
    std::size_t expectedLength = 0;
    const char* expectedReason = nullptr;
    // True when the decision must carry the code the read itself returned, false when the rule has
    // to supply operation_canceled because the read reported no error.
    bool expectedReadOwnError = false;

    // Sets only what the header announces. The bytes that arrive are set separately by bodyRead()
    // or fullBody(), so the two can differ, as in ShortBody with 25 announced and 10 received.
    RuleCase& packet(uint32_t bodyLength, uint16_t messageType, uint16_t deviceType = DeviceTypeOru24,
                     uint32_t magic = PacketMagic)
    {
        header.bodyLength = bodyLength;
        header.messageType = messageType;
        header.deviceType = deviceType;
        header.magic = magic;
        return *this;
    }
    RuleCase& notConnected()
    {
        link.connected = false;
        return *this;
    }
    RuleCase& linkMac(const MacBytes& mac)
    {
        link.macBytes = mac;
        return *this;
    }
    // The socket state decides the reason only for errors that are not closed-or-reset: timed_out
    // on an open socket and aborted on a closed one give different texts, while eof gives the same
    // kind of reason as not_connected.
    RuleCase& headerRead(std::size_t bytes, error_code error = {}, bool open = true)
    {
        headerBytesRead = bytes;
        headerError = error;
        socketOpen = open;
        return *this;
    }
    // An empty vector still counts as a completed read, which is how BodyReset describes an error
    // with no bytes received.
    RuleCase& bodyRead(std::vector<uint8_t> bytes, error_code error = {})
    {
        body = std::move(bytes);
        bodyError = error;
        return *this;
    }
    RuleCase& fullBody(std::size_t length, uint8_t fill = 0x11)
    {
        return bodyRead(std::vector<uint8_t>(length, fill));
    }
    // Needs bodyRead() or fullBody() in the same case, or the test stops at its check that a body
    // is present.
    RuleCase& readsBody(std::size_t length)
    {
        expectedBodyRead = length;
        return *this;
    }
    RuleCase& expect(LinkAction action, std::size_t length = 0)
    {
        expectedAction = action;
        expectedLength = length;
        return *this;
    }
    RuleCase& expectError(const char* reason, bool readOwn)
    {
        expectedAction = LinkAction::LinkError;
        expectedReason = reason;
        expectedReadOwnError = readOwn;
        return *this;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RuleCase; otherwise failures would not show the case by its name.
void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << c.name;
}

// The name becomes part of the GoogleTest test name, so it must be unique in the table and use
// only letters, digits and underscores.
RuleCase named(std::string name)
{
    RuleCase c;
    c.name = std::move(name);
    return c;
}

// The body-size cases sit on both sides of two limits. A body of 884 bytes makes a packet of 896
// and is delivered; 885 to 896 are read but dropped; 897 is a link error before any body is read.
std::vector<RuleCase> ruleCases()
{
    const error_code eof = boost::asio::error::eof;
    const error_code reset = boost::asio::error::connection_reset;
    const error_code notConnected = boost::asio::error::not_connected;
    const error_code aborted = boost::asio::error::operation_aborted;
    const error_code timedOut = boost::asio::error::timed_out;
    MacBytes otherMac = LinkMac;
    // Changes only the last byte, from 0x03 to 0x02, so a comparison that left out the end of the
    // address would fail the foreign-address case.
    otherMac[5] ^= 0x01;

    // A wrong magic, a foreign device type or a link not yet connected does not spare the body
    // read: the announced bytes are taken off the stream first and the packet is dropped
    // afterwards. With no body to read, the header rule drops it directly. A heartbeat reply is
    // the exception to the connected check, as HeartbeatReplyValid expects it to be accepted
    // before the link is connected.
    return {
        // Header reads.
        named("EmptyHeaderReadReadsAgain").headerRead(0).expect(LinkAction::ReadNextHeader),
        named("ShortHeaderRead")
            .packet(25, 2)
            .headerRead(5)
            .expectError(LinkErrorText::InvalidHeaderSize, false),
        named("HeaderEof").headerRead(3, eof).expectError(LinkErrorText::HeaderClosedOrReset, true),
        named("HeaderReset").headerRead(0, reset).expectError(LinkErrorText::HeaderClosedOrReset, true),
        named("HeaderNotConnected")
            .headerRead(0, notConnected, false)
            .expectError(LinkErrorText::HeaderClosedOrReset, true),
        named("HeaderOtherErrorSocketOpen")
            .headerRead(0, timedOut, true)
            .expectError(LinkErrorText::HeaderErrorSocketOpen, true),
        named("HeaderOtherErrorSocketClosed")
            .headerRead(0, aborted, false)
            .expectError(LinkErrorText::HeaderErrorSocketClosed, true),

        // Header-only packets.
        named("HeaderOnlyStatusDelivered").packet(0, 1).expect(LinkAction::Deliver, 12),
        named("HeaderOnlyBeforeConnectedDropped").packet(0, 1).notConnected().expect(LinkAction::Drop),
        named("HeaderOnlyTypeZeroDropped").packet(0, 0).expect(LinkAction::Drop),
        named("HeaderOnlyAnyDeviceDropped").packet(0, 1, AnyDeviceType).expect(LinkAction::Drop),
        named("HeaderOnlyOtherDeviceDropped").packet(0, 1, DeviceTypeOru16).expect(LinkAction::Drop),
        named("HeaderOnlyWrongMagicDropped")
            .packet(0, 1, DeviceTypeOru24, 0x0DEFACEE)
            .expect(LinkAction::Drop),

        // Body sizes.
        named("LargestDeliverable")
            .packet(884, 7)
            .fullBody(884)
            .readsBody(884)
            .expect(LinkAction::Deliver, 896),
        named("JustTooLongDropped").packet(885, 7).fullBody(885).readsBody(885).expect(LinkAction::Drop),
        named("LargestAnnouncedReadThenDropped")
            .packet(896, 2)
            .fullBody(896)
            .readsBody(896)
            .expect(LinkAction::Drop),
        named("AnnouncedTooLong").packet(897, 2).expectError(LinkErrorText::InvalidBodySize, false),
        named("AnnouncedHuge").packet(0xFFFFFFFF, 2).expectError(LinkErrorText::InvalidBodySize, false),

        // Bodies of packets with type other than 0.
        named("UnitStateDelivered").packet(25, 2).fullBody(25).readsBody(25).expect(LinkAction::Deliver, 37),
        named("UnitStateBeforeConnectedDropped")
            .packet(25, 2)
            .notConnected()
            .fullBody(25)
            .readsBody(25)
            .expect(LinkAction::Drop),
        named("AnyDeviceTypeDropped")
            .packet(25, 2, AnyDeviceType)
            .fullBody(25)
            .readsBody(25)
            .expect(LinkAction::Drop),
        named("WrongMagicCostsOneBodyRead")
            .packet(20, 2, DeviceTypeOru24, 0xDEADBEEF)
            .fullBody(20)
            .readsBody(20)
            .expect(LinkAction::Drop),

        // Heartbeat replies.
        named("HeartbeatReplyValid")
            .packet(6, 0)
            .notConnected()
            .bodyRead({LinkMac.begin(), LinkMac.end()})
            .readsBody(6)
            .expect(LinkAction::HeartbeatReplyValid),
        named("HeartbeatReplyForeignMac")
            .packet(6, 0)
            .bodyRead({otherMac.begin(), otherMac.end()})
            .readsBody(6)
            .expect(LinkAction::HeartbeatReplyForeign),
        named("HeartbeatReplyOtherDeviceDropped")
            .packet(6, 0, DeviceTypeOru16)
            .bodyRead({LinkMac.begin(), LinkMac.end()})
            .readsBody(6)
            .expect(LinkAction::Drop),
        named("HeartbeatReplyZeroMacForUnparsedLink")
            .packet(6, 0)
            .linkMac({})
            .fullBody(6, 0)
            .readsBody(6)
            .expect(LinkAction::HeartbeatReplyValid),
        named("TypeZeroOtherLengthDropped").packet(7, 0).fullBody(7).readsBody(7).expect(LinkAction::Drop),

        // Body reads.
        named("ShortBody")
            .packet(25, 2)
            .fullBody(10)
            .readsBody(25)
            .expectError(LinkErrorText::IncompleteBody, false),
        named("BodyEof")
            .packet(25, 2)
            .bodyRead({1, 2}, eof)
            .readsBody(25)
            .expectError(LinkErrorText::BodyClosedOrReset, true),
        named("BodyReset")
            .packet(25, 2)
            .bodyRead({}, reset)
            .readsBody(25)
            .expectError(LinkErrorText::BodyClosedOrReset, true),
        named("BodyTimeoutCancelled")
            .packet(25, 2)
            .bodyRead({}, aborted)
            .readsBody(25)
            .expectError(LinkErrorText::BodyError, true),
    };
}

class ControlLinkRulesTable : public ::testing::TestWithParam<RuleCase>
{
};

TEST_P(ControlLinkRulesTable, DecidesWhatTheLinkDoes)
{
    const RuleCase& c = GetParam();
    std::vector<uint8_t> rxBuffer(2 * MaxPacketSize, 0);
    // The full header is written even for a short read, so in ShortHeaderRead only the byte count
    // of 5 tells the rule that the header is incomplete.
    c.header.encodeTo(rxBuffer.data());

    LinkDecision decision =
        ControlLinkRules::onHeader(c.link, rxBuffer.data(), c.headerBytesRead, c.headerError, c.socketOpen);
    if (c.expectedBodyRead)
    {
        // Fatal checks, because the body step makes sense only after a request for exactly this
        // body.
        ASSERT_EQ(decision.action, LinkAction::ReadBody) << actionName(decision.action);
        ASSERT_EQ(decision.length, *c.expectedBodyRead);
        ASSERT_TRUE(c.body.has_value());
        std::copy(c.body->begin(), c.body->end(), rxBuffer.begin() + HeaderSize);
        // Takes the start of the buffer, not of the body, since the header in front holds the
        // announced length. The size passed is what arrived, so 10 bytes against 25 announced
        // shows up as an incomplete body.
        decision = ControlLinkRules::onBody(c.link, rxBuffer.data(), c.body->size(), c.bodyError);
    }

    // The std::string on one side makes this compare the text and not two pointers.
    EXPECT_EQ(actionName(decision.action), std::string(actionName(c.expectedAction)));
    if (c.expectedAction == LinkAction::LinkError)
    {
        ASSERT_NE(decision.reason, nullptr);
        EXPECT_STREQ(decision.reason, c.expectedReason);
        EXPECT_EQ(decision.errorIsReadOwn, c.expectedReadOwnError);
        // The error of the last read made: BodyEof expects the body's eof, HeaderEof the header's.
        const error_code readError = c.expectedBodyRead ? c.bodyError : c.headerError;
        // Error codes compare by category as well as number, so this generic code is not the same
        // as Asio's operation_aborted.
        const error_code expectedCode =
            c.expectedReadOwnError
                ? readError
                : boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
        EXPECT_EQ(decision.errorCode, expectedCode);
    }
    else
    {
        EXPECT_EQ(decision.length, c.expectedLength);
        EXPECT_EQ(decision.reason, nullptr);
    }
}

// Yields names such as Cases/ControlLinkRulesTable.DecidesWhatTheLinkDoes/BodyEof, so a single
// case can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, ControlLinkRulesTable, ::testing::ValuesIn(ruleCases()),
                         [](const ::testing::TestParamInfo<RuleCase>& ruleCase)
                         { return ruleCase.param.name; });

// The table tries only the two ends of this range. Here the link is connected and the device type
// matches, so neither of those checks can be what drops the packet.
TEST(ControlLinkRules, EveryOversizedBodyUpToTheLimitIsReadAndDropped)
{
    std::vector<uint8_t> rxBuffer(2 * MaxPacketSize, 0x22);
    const LinkView link{DeviceTypeOru16, LinkMac, true};
    for (uint32_t length = MaxDeliveredBodyLength + 1; length <= MaxAnnouncedBodyLength; ++length)
    {
        PacketHeader header;
        header.bodyLength = length;
        header.messageType = UnitStateMessage;
        header.deviceType = DeviceTypeOru16;
        header.encodeTo(rxBuffer.data());
        const LinkDecision onHeader = ControlLinkRules::onHeader(link, rxBuffer.data(), HeaderSize);
        ASSERT_EQ(onHeader.action, LinkAction::ReadBody) << length;
        ASSERT_EQ(onHeader.length, length);
        // Passes exactly the announced length, as a shorter one would give a link error instead of
        // a drop.
        EXPECT_EQ(ControlLinkRules::onBody(link, rxBuffer.data(), length).action, LinkAction::Drop) << length;
    }
}

TEST(ControlLinkRules, ForeignHeartbeatDiagnosticNamesTheSender)
{
    // Bytes below 0x10 check that each one is printed as two lowercase digits, 0x0A as 0a. The
    // function takes the body alone, without the header in front.
    const uint8_t body[] = {0x0A, 0x00, 0xBC, 0x01, 0x02, 0xEF};
    EXPECT_EQ(ControlLinkRules::foreignHeartbeatText(body, "192.168.1.20"),
              "Invalid heartbeat reply detected (Mac/IP: 0a:00:bc:01:02:ef/192.168.1.20)");
}

// The header and body rules give their closed-or-reset reasons for these same errors. Cancelled
// and timed-out operations stay outside, and so do connection_aborted, despite its similar name,
// and the default code, which means success.
TEST(ControlLinkRules, OnlyPeerGoneErrorsCountAsClosedOrReset)
{
    EXPECT_TRUE(ControlLinkRules::isClosedOrReset(boost::asio::error::eof));
    EXPECT_TRUE(ControlLinkRules::isClosedOrReset(boost::asio::error::connection_reset));
    EXPECT_TRUE(ControlLinkRules::isClosedOrReset(boost::asio::error::not_connected));
    EXPECT_FALSE(ControlLinkRules::isClosedOrReset(boost::asio::error::operation_aborted));
    EXPECT_FALSE(ControlLinkRules::isClosedOrReset(boost::asio::error::timed_out));
    EXPECT_FALSE(ControlLinkRules::isClosedOrReset(boost::asio::error::connection_aborted));
    EXPECT_FALSE(ControlLinkRules::isClosedOrReset(error_code{}));
}
} // namespace

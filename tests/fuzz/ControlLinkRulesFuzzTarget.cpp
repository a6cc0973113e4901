// Feeds arbitrary byte streams through the control link's receive rules the way the link reads
// them, and traps when a decision breaks what the link relies on.
//
// Input: one flag byte (bit 0 connected, bit 1 24-channel link, bit 2 socket still open, bits 3-5
// error of a short header read, bits 6-7 error of a short body read), six link MAC bytes, then the
// received byte stream. A read that gets fewer bytes than it asked for ends with the chosen error.

#include "link/ControlLinkRules.h"
#include "protocol/MessageCatalogue.h"
#include "protocol/PacketHeader.h"
#include "protocol/UnitStateReport.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

boost::system::error_code errorFor(unsigned selector)
{
    switch (selector)
    {
    case 1:
        return boost::asio::error::eof;
    case 2:
        return boost::asio::error::connection_reset;
    case 3:
        return boost::asio::error::not_connected;
    case 4:
        return boost::asio::error::operation_aborted;
    case 5:
        return boost::asio::error::timed_out;
    default:
        return {};
    }
}

bool isKnownReason(const char* reason)
{
    for (const char* known : {LinkErrorText::HeaderClosedOrReset, LinkErrorText::HeaderErrorSocketOpen,
                              LinkErrorText::HeaderErrorSocketClosed, LinkErrorText::InvalidHeaderSize,
                              LinkErrorText::InvalidBodySize, LinkErrorText::BodyClosedOrReset,
                              LinkErrorText::BodyError, LinkErrorText::IncompleteBody})
        if (reason != nullptr && std::strcmp(reason, known) == 0)
            return true;
    return false;
}

void checkError(const LinkDecision& decision, const boost::system::error_code& readError)
{
    require(isKnownReason(decision.reason));
    require(static_cast<bool>(decision.errorCode));
    require(decision.errorIsReadOwn == static_cast<bool>(readError));
    require(decision.errorIsReadOwn ? decision.errorCode == readError
                                    : decision.errorCode == boost::system::errc::operation_canceled);
}

// What a delivered or accepted packet must look like, whatever the route.
void checkAccepted(const LinkView& link, const PacketHeader& header)
{
    require(header.magic == PacketMagic);
    require(header.deviceType == headerDeviceType(link.deviceType));
    require(header.bodyLength <= MaxDeliveredBodyLength);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 7)
        return 0;
    const uint8_t flags = data[0];
    LinkView link;
    link.connected = (flags & 0x01) != 0;
    link.deviceType = (flags & 0x02) != 0 ? DeviceTypeOru24 : DeviceTypeOru16;
    const bool socketOpen = (flags & 0x04) != 0;
    const auto headerError = errorFor((flags >> 3) & 0x07);
    static const unsigned bodyErrorSelectors[] = {0, 1, 4, 2}; // none, eof, cancelled by time-out, reset
    const auto bodyError = errorFor(bodyErrorSelectors[(flags >> 6) & 0x03]);
    std::copy_n(data + 1, link.macBytes.size(), link.macBytes.begin());

    const uint8_t* stream = data + 7;
    std::size_t remaining = size - 7;
    std::vector<uint8_t> rxBuffer(2 * MaxPacketSize, 0);

    while (remaining > 0)
    {
        const std::size_t headerBytes = std::min(remaining, HeaderSize);
        std::copy_n(stream, headerBytes, rxBuffer.begin());
        stream += headerBytes;
        remaining -= headerBytes;
        const auto headerReadError = headerBytes < HeaderSize ? headerError : boost::system::error_code{};

        LinkDecision decision =
            ControlLinkRules::onHeader(link, rxBuffer.data(), headerBytes, headerReadError, socketOpen);
        const PacketHeader header = PacketHeader::decodeFrom(rxBuffer.data());
        boost::system::error_code lastReadError = headerReadError;

        if (decision.action == LinkAction::ReadBody)
        {
            require(headerBytes == HeaderSize && !headerReadError);
            require(decision.length >= 1 && decision.length <= MaxAnnouncedBodyLength);
            require(decision.length == header.bodyLength);

            const std::size_t bodyBytes = std::min(remaining, decision.length);
            std::copy_n(stream, bodyBytes, rxBuffer.begin() + HeaderSize);
            stream += bodyBytes;
            remaining -= bodyBytes;
            lastReadError = bodyBytes < decision.length ? bodyError : boost::system::error_code{};
            decision = ControlLinkRules::onBody(link, rxBuffer.data(), bodyBytes, lastReadError);
            require(decision.action != LinkAction::ReadBody && decision.action != LinkAction::ReadNextHeader);
        }

        switch (decision.action)
        {
        case LinkAction::LinkError:
            checkError(decision, lastReadError);
            return 0; // the link closes; nothing more is read from this connection
        case LinkAction::ReadNextHeader:
            require(headerBytes == 0); // only an empty read repeats
            break;
        case LinkAction::Deliver:
        {
            require(link.connected && header.messageType != HeartbeatMessage);
            require(decision.length == HeaderSize + header.bodyLength && decision.length <= MaxPacketSize);
            checkAccepted(link, header);
            RawRxPacket packet;
            std::copy_n(rxBuffer.begin(), decision.length, packet.data.begin());
            packet.length = decision.length;
            if (UnitStateReport::accepts(packet, link.deviceType))
                require(decision.length == UnitStatePacketSize && header.messageType == UnitStateMessage);
            break;
        }
        case LinkAction::HeartbeatReplyValid:
            checkAccepted(link, header);
            require(header.messageType == HeartbeatMessage && header.bodyLength == HeartbeatBodySize);
            require(std::equal(link.macBytes.begin(), link.macBytes.end(), rxBuffer.begin() + HeaderSize));
            link.connected = true; // as the link does on the first valid reply
            break;
        case LinkAction::HeartbeatReplyForeign:
            checkAccepted(link, header);
            require(!std::equal(link.macBytes.begin(), link.macBytes.end(), rxBuffer.begin() + HeaderSize));
            break;
        case LinkAction::Drop:
        case LinkAction::ReadBody:
            require(decision.action == LinkAction::Drop && decision.reason == nullptr);
            break;
        }
        if (decision.action != LinkAction::LinkError)
            require(decision.reason == nullptr);
    }
    return 0;
}

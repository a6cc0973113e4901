#include "link/ControlLinkRules.h"

#include "protocol/MessageCatalogue.h"
#include "protocol/PacketHeader.h"

#include <boost/asio/error.hpp>

#include <algorithm>

namespace
{
LinkDecision decide(LinkAction action, std::size_t length = 0)
{
    LinkDecision decision;
    decision.action = action;
    decision.length = length;
    return decision;
}

LinkDecision readError(const char* reason, const boost::system::error_code& error)
{
    LinkDecision decision = decide(LinkAction::LinkError);
    decision.reason = reason;
    decision.errorCode = error;
    decision.errorIsReadOwn = true;
    return decision;
}

LinkDecision protocolError(const char* reason)
{
    LinkDecision decision = decide(LinkAction::LinkError);
    decision.reason = reason;
    decision.errorCode = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
    return decision;
}

// Packets of other units or of no unit at all are dropped, not fought over.
bool addressedToLink(const PacketHeader& header, const LinkView& link)
{
    return header.magic == PacketMagic && header.deviceType == headerDeviceType(link.deviceType);
}

LinkDecision deliverIfConnected(const LinkView& link, std::size_t length)
{
    return link.connected ? decide(LinkAction::Deliver, length) : decide(LinkAction::Drop);
}
} // namespace

LinkDecision ControlLinkRules::onHeader(const LinkView& link, const uint8_t* buffer, std::size_t bytesRead,
                                        const boost::system::error_code& readErrorCode, bool socketOpen)
{
    if (readErrorCode)
    {
        if (isClosedOrReset(readErrorCode))
            return readError(LinkErrorText::HeaderClosedOrReset, readErrorCode);
        return readError(socketOpen ? LinkErrorText::HeaderErrorSocketOpen
                                    : LinkErrorText::HeaderErrorSocketClosed,
                         readErrorCode);
    }
    if (bytesRead == 0)
        return decide(LinkAction::ReadNextHeader);
    if (bytesRead != HeaderSize)
        return protocolError(LinkErrorText::InvalidHeaderSize);

    const PacketHeader header = PacketHeader::decodeFrom(buffer);
    if (header.bodyLength == 0)
    {
        // A header-only type 0 would be a heartbeat without its MAC: meaningless.
        if (!addressedToLink(header, link) || header.messageType == HeartbeatMessage)
            return decide(LinkAction::Drop);
        return deliverIfConnected(link, HeaderSize);
    }
    if (header.bodyLength > MaxAnnouncedBodyLength)
        return protocolError(LinkErrorText::InvalidBodySize);
    // Magic and device type are checked only once the body is in: a bad header costs one body read.
    return decide(LinkAction::ReadBody, header.bodyLength);
}

LinkDecision ControlLinkRules::onBody(const LinkView& link, const uint8_t* buffer, std::size_t bodyBytesRead,
                                      const boost::system::error_code& readErrorCode)
{
    if (readErrorCode)
        return readError(isClosedOrReset(readErrorCode) ? LinkErrorText::BodyClosedOrReset
                                                        : LinkErrorText::BodyError,
                         readErrorCode);

    const PacketHeader header = PacketHeader::decodeFrom(buffer);
    if (bodyBytesRead < header.bodyLength)
        return protocolError(LinkErrorText::IncompleteBody);
    if (header.bodyLength > MaxDeliveredBodyLength || !addressedToLink(header, link))
        return decide(LinkAction::Drop);

    if (header.messageType != HeartbeatMessage)
        return deliverIfConnected(link, HeaderSize + header.bodyLength);
    if (header.bodyLength != HeartbeatBodySize)
        return decide(LinkAction::Drop);

    const uint8_t* body = buffer + HeaderSize;
    const bool ownMac = std::equal(link.macBytes.begin(), link.macBytes.end(), body);
    return decide(ownMac ? LinkAction::HeartbeatReplyValid : LinkAction::HeartbeatReplyForeign);
}

bool ControlLinkRules::isClosedOrReset(const boost::system::error_code& error)
{
    return error == boost::asio::error::eof || error == boost::asio::error::connection_reset ||
           error == boost::asio::error::not_connected;
}

std::string ControlLinkRules::foreignHeartbeatText(const uint8_t* replyBody, const std::string& ipText)
{
    return "Invalid heartbeat reply detected (Mac/IP: " + macToText(replyBody) + "/" + ipText + ")";
}

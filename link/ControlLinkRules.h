#pragma once

#include "protocol/MacAddress.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

// Why a control link gives up on its connection. The link hands the text to its error path.
namespace LinkErrorText
{
constexpr const char* HeaderClosedOrReset = "Connection closed or reset during header read.";
constexpr const char* HeaderErrorSocketOpen = "Error during header read (socket not closed).";
constexpr const char* HeaderErrorSocketClosed = "Error during header read (socket closed).";
constexpr const char* InvalidHeaderSize = "Invalid header size in header read.";
constexpr const char* InvalidBodySize = "Invalid body size in header read.";
constexpr const char* BodyClosedOrReset = "Connection closed or reset during body read.";
constexpr const char* BodyError = "Error during body read.";
constexpr const char* IncompleteBody = "Incomplete body received.";
} // namespace LinkErrorText

// What the link does next after a header or body read.
enum class LinkAction
{
    ReadNextHeader,        // nothing to do with this read (0-byte header read)
    ReadBody,              // read `length` body bytes straight after the header
    Deliver,               // queue and report the first `length` bytes of the buffer, then read a header
    Drop,                  // not an error: read the next header
    HeartbeatReplyValid,   // the link's own MAC came back: the unit is alive
    HeartbeatReplyForeign, // ignored; the link keeps waiting for a valid reply
    LinkError              // close and reconnect with `errorCode` and `reason`
};

struct LinkDecision
{
    LinkAction action = LinkAction::ReadNextHeader;
    std::size_t length = 0;

    // LinkError only.
    const char* reason = nullptr;
    boost::system::error_code errorCode; // the read's own error, or operation_canceled
    bool errorIsReadOwn = false;
};

// What the rules need to know about the link.
struct LinkView
{
    int32_t deviceType = 0; // its low 16 bits are required in every header
    MacBytes macBytes{};    // a heartbeat reply counts only with exactly these bytes
    bool connected = false; // packets are delivered only once a heartbeat has been answered
};

// The control link's receive rules, free of I/O: the link calls onHeader after each 12-byte header
// read and onBody after each body read, and acts on the decision.
class ControlLinkRules
{
public:
    // buffer holds the bytes of the header read (bytesRead of them; 12 are examined when the
    // read completed in full). socketOpen only matters when the read failed.
    static LinkDecision onHeader(const LinkView& link, const uint8_t* buffer, std::size_t bytesRead,
                                 const boost::system::error_code& readError = {}, bool socketOpen = true);

    // buffer is the receive buffer: the header in bytes 0-11 and the body straight after it.
    static LinkDecision onBody(const LinkView& link, const uint8_t* buffer, std::size_t bodyBytesRead,
                               const boost::system::error_code& readError = {});

    // End of stream, connection reset, not connected: the peer went away.
    static bool isClosedOrReset(const boost::system::error_code& error);

    // "Invalid heartbeat reply detected (Mac/IP: <MAC text of the body>/<ipText>)".
    static std::string foreignHeartbeatText(const uint8_t* replyBody, const std::string& ipText);
};

#pragma once

#include <boost/system/error_code.hpp>

// Why a control link ends its connection when one of its own steps fails (a read that breaks the
// rules comes with its reason from ControlLinkRules). Every failure goes to
// CommunicationThread::handleError with an error code and one of these texts; they are for
// diagnostics only, and every failure ends alike.
namespace LinkFailureReason
{
constexpr const char* RunException = "Exception in run()";
constexpr const char* ConnectHandlerException = "Exception in async_connect handler";
constexpr const char* StartReadBodyException = "Exception in startReadBody";
constexpr const char* BodyHandlerException = "Exception in async_read handler for body";
constexpr const char* PacketTaskException =
    "Exception in postRecurringPacketTask. Cannot send packets anymore.";
constexpr const char* StartWriteException = "Exception in startWrite()";
constexpr const char* NoActiveWrite = "Write completed with no active write packet.";
constexpr const char* WriteClosedOrReset = "Connection closed or reset during write.";
constexpr const char* ShortWrite = "Unexpected async_write byte count.";
constexpr const char* HandleWriteException = "Exception in handleWrite";
constexpr const char* WriteHandlerException = "Exception in async_write handler";
constexpr const char* SendHeartbeatException = "Exception in sendHeartbeat";
constexpr const char* HeartbeatTimerException = "Exception in startStopHeartbeatTimer";
constexpr const char* MaxHeartbeatRetries = "Max retries reached in checkHeartbeatReply()";

// The code that goes with a failure of the link's own, not the socket's.
inline boost::system::error_code canceledCode()
{
    return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}
} // namespace LinkFailureReason

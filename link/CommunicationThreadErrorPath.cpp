// The control link's one error path: every failure of a step comes here with an error code and a
// reason text, and ends the connection alike: it closes, and the link connects again (at once after a
// connection that worked, on the reconnect cadence after one that never did).
#include "link/CommunicationThread.h"

#include <boost/asio/dispatch.hpp>

void CommunicationThread::handleError(const boost::system::error_code& error, const std::string& reason)
{
    boost::asio::dispatch(strand,
                          [self = shared_from_this(), error, reason]
                          {
                              // The code and reason are for diagnostics only: every failure ends alike.
                              self->reportDiagnostic(error, reason);
                              const bool wasConnected = self->connected.exchange(false);
                              if (!self->linkActive)
                                  return;
                              self->linkActive = false;
                              self->closeConnection();
                              self->heartbeatRetries = 0;
                              if (!wasConnected)
                              {
                                  // The unit took the connection but never answered a heartbeat on it:
                                  // a failed attempt like a refused connect, retried on the same cadence.
                                  // Reconnecting at once would let a unit that breaks every connection
                                  // right away drive the link round as fast as the machine can go.
                                  // Nothing to report either: the link was not connected before.
                                  self->scheduleReconnect();
                                  return;
                              }
                              self->notifyConnectionState(false);
                              self->reconnectAttempts = 0;
                              // A connection that worked is re-established at once.
                              self->run();
                          });
}

void CommunicationThread::closeConnection()
{
    linkActive = false;
    connected = false;
    ++connectionSerial;
    txQueue.endConnection(); // what waits for this connection never goes out on the next one
    try
    {
        if (socket.is_open())
        {
            boost::system::error_code ignored;
            socket.cancel(ignored);
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    }
    catch (...)
    {
    }
    for (StrandTimer* timer : {&connectTimer, &reconnectTimer, &packetTaskTimer, &bodyTimer, &writeTimer,
                               &heartbeatTimer, &heartbeatReplyTimer})
    {
        try
        {
            timer->cancel();
        }
        catch (...)
        {
        }
    }
    // The pending write's handler keeps its own bytes; a later connection starts with a clean slate.
    pacing.stopTicking();
    writeQueue.clear();
    activeWrite = WriteEntry();
    writeInProgress = false;
}

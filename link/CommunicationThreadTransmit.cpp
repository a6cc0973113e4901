// The control link's transmit path: commands from the transmit queue to the socket, paced to one batch
// per slot (TransmitPacing), and the writes that carry the batches and the heartbeats.
#include "link/CommunicationThread.h"

#include "link/LinkFailureReasons.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

using LinkFailureReason::canceledCode;

void CommunicationThread::transmitQueued()
{
    if (pacing.ticking())
        return; // the next slot's tick takes this record
    if (transmitWakePending.exchange(true))
        return; // the wake-up already posted will see this record too
    const auto self = weak_from_this().lock();
    if (!self)
        return;
    boost::asio::post(strand,
                      [self]
                      {
                          // Cleared before the queue is looked at: a push after this point posts again.
                          self->transmitWakePending = false;
                          self->scheduleTransmit();
                      });
}

bool CommunicationThread::transmitOn(uint64_t connection, const OruPacketTxItem& item, bool now)
{
    if (!txQueue.pushOn(connection, item))
        return false;
    if (now)
    {
        if (const auto self = weak_from_this().lock())
            boost::asio::post(strand, [self] { self->transmitNow(); });
    }
    return true;
}

void CommunicationThread::transmitNow()
{
    if (linkActive && connected && !txQueue.empty())
        postRecurringPacketTask();
}

void CommunicationThread::scheduleTransmit()
{
    try
    {
        if (!linkActive || !connected || packetTaskTimer.isArmed() || txQueue.empty())
            return;
        const auto due = pacing.nextBatchAt();
        const auto now = std::chrono::steady_clock::now();
        if (now >= due)
        {
            postRecurringPacketTask();
            return;
        }
        packetTaskTimer.armAfter(due - now,
                                 [self = shared_from_this()]
                                 {
                                     if (self->running && !self->stopRequested)
                                         self->postRecurringPacketTask();
                                 });
    }
    catch (const std::exception&)
    {
        handleError(canceledCode(), LinkFailureReason::PacketTaskException);
    }
}

void CommunicationThread::postRecurringPacketTask()
{
    try
    {
        if (!linkActive || !connected)
            return; // the next connection's first answered heartbeat starts the task again

        std::vector<uint8_t> batch = txQueue.takeBatch();
        const bool sent = !batch.empty();
        if (sent)
        {
            pacing.batchSent(std::chrono::steady_clock::now());
            writeQueue.push_back({std::make_shared<const std::vector<uint8_t>>(std::move(batch)), false});
            startWrite();
        }

        packetTaskTimer.cancel();
        if (pacing.tickAgain(sent))
        {
            packetTaskTimer.armAfter(pacing.untilNextTick(),
                                     [self = shared_from_this()]
                                     {
                                         if (self->running && !self->stopRequested)
                                             self->postRecurringPacketTask();
                                     });
            return;
        }
        // Quiet again: the link sleeps until the next push wakes it. A push that still saw the ticking
        // posted no wake-up; scheduleTransmit looks at the queue once more after the switch.
        scheduleTransmit();
    }
    catch (const std::exception&)
    {
        handleError(canceledCode(), LinkFailureReason::PacketTaskException);
    }
}

void CommunicationThread::startWrite()
{
    if (!linkActive || writeInProgress || writeQueue.empty())
        return;
    try
    {
        activeWrite = std::move(writeQueue.front());
        writeQueue.pop_front();
        writeInProgress = true;

        const auto bytes = activeWrite.bytes;
        // Most writes fit the socket's send buffer at once: done here, with no time-out to arm and cancel.
        const std::size_t sent = writeWithoutWaiting(*bytes);
        if (sent == bytes->size())
        {
            handleWrite({}, sent);
            return;
        }
        boost::asio::async_write(
            socket, boost::asio::buffer(bytes->data() + sent, bytes->size() - sent),
            connectionHandler([bytes, sent](CommunicationThread& link, const boost::system::error_code& error,
                                            std::size_t written)
                              { link.handleWrite(error, sent + written); }));
        // A unit that stops reading: cancelling also fails the pending read, which ends the connection.
        armSocketTimeout(writeTimer, timings.writeTimeout);
    }
    catch (const std::exception&)
    {
        handleError(canceledCode(), LinkFailureReason::StartWriteException);
    }
}

void CommunicationThread::handleWrite(const boost::system::error_code& error, std::size_t bytesWritten)
{
    try
    {
        writeTimer.cancel();
        if (!writeInProgress)
        {
            handleError(canceledCode(), LinkFailureReason::NoActiveWrite);
            return;
        }
        const bool wasHeartbeat = activeWrite.isHeartbeat;
        const std::size_t expected = activeWrite.bytes ? activeWrite.bytes->size() : 0;
        activeWrite = WriteEntry();
        writeInProgress = false;

        if (error)
        {
            writeQueue.clear();
            if (ControlLinkRules::isClosedOrReset(error))
                handleError(error, LinkFailureReason::WriteClosedOrReset);
            else if (wasHeartbeat)
                checkHeartbeatReply();
            return;
        }
        if (bytesWritten != expected)
        {
            handleError(canceledCode(), LinkFailureReason::ShortWrite);
            return;
        }
        if (wasHeartbeat)
        {
            heartbeatStats.heartbeatSent(std::chrono::steady_clock::now());
            startStopHeartbeatTimer(false);
            try
            {
                // The reply wait starts only once this heartbeat has really left.
                heartbeatReplyTimer.armAfter(timings.heartbeatReplyTimeout,
                                             [self = shared_from_this()] { self->checkHeartbeatReply(); });
            }
            catch (const std::exception&)
            {
                handleError(canceledCode(), LinkFailureReason::HandleWriteException);
                return;
            }
        }
        startWrite();
    }
    catch (const std::exception&)
    {
        handleError(canceledCode(), LinkFailureReason::WriteHandlerException);
    }
}

std::size_t CommunicationThread::writeWithoutWaiting(const std::vector<uint8_t>& bytes)
{
    boost::system::error_code error;
    const std::size_t sent = socket.write_some(boost::asio::buffer(bytes), error);
    return error ? 0 : sent; // an error shows again, and is handled, on the asynchronous write
}

#pragma once

#include <chrono>
#include <cstdint>

// Time-outs, periods and retry limits of a control link. The defaults are the values the units are
// built for; tests shorten them.
struct LinkTimings
{
    using Duration = std::chrono::steady_clock::duration;

    Duration connectTimeout = std::chrono::milliseconds(3000);
    // Delay before the next connect attempt: fast for the first failures, slow after that.
    Duration fastReconnectDelay = std::chrono::milliseconds(2000);
    Duration slowReconnectDelay = std::chrono::milliseconds(5000);
    int32_t fastReconnectLimit = 5;
    Duration bodyReadTimeout = std::chrono::milliseconds(1500);
    Duration writeTimeout = std::chrono::milliseconds(1000);
    // At most one batch of commands per period; a link with nothing queued does not wake for it.
    Duration packetTaskPeriod = std::chrono::milliseconds(10);
    // From connecting, or from an answered heartbeat, to the next heartbeat.
    Duration heartbeatInterval = std::chrono::milliseconds(1000);
    // The first heartbeat of a connection comes up to this share of heartbeatInterval early, each link
    // at its own point of that window, so links connected together do not all beat in the same moment.
    double firstHeartbeatSpread = 0.5;
    Duration heartbeatReplyTimeout = std::chrono::milliseconds(1500);
    // Heartbeats resent after the first one goes unanswered; one more unanswered ends the connection.
    int32_t heartbeatResendLimit = 8;
    // How long stop() waits for the link's strand to close the connection.
    Duration stopTimeout = std::chrono::milliseconds(5000);
    // How long the manager waits per link for it to leave the running state after stop().
    Duration stopSettleTimeout = std::chrono::milliseconds(2000);
};

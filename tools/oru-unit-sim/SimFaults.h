#pragma once

#include <cstdint>

// How a simulated service turns clients away.
enum class SimRefusal
{
    None,        // accepts and serves
    CloseAtOnce, // accepts, then closes the connection without reading
    NotListening // no listener: a connect is refused by the system
};

// Ways a simulated unit breaks the behaviour a client relies on. All off by default; a unit's
// switches can be changed while it runs (SimulatedUnit::setFaults / updateFaults).
struct SimFaults
{
    // Discovery service (rename replies too).
    SimRefusal discoveryRefusal = SimRefusal::None;
    int discoveryReplyDelayMs = 0;     // wait this long before replying (e.g. 3000, past a 2.5 s time-out)
    int discoveryReplyShortBytes = -1; // >= 0: send only this many bytes of the record...
    bool discoveryShortReplyHangs = false; // ...then keep the connection open instead of closing it

    // Control service.
    SimRefusal controlRefusal = SimRefusal::None;
    bool noHeartbeatReply = false;
    bool foreignHeartbeatMac = false; // replies carry a MAC that differs in its last byte
    int heartbeatReplyDelayMs = 0;
    bool noStatusReply = false;
    // Answer status requests (heartbeats) this late: a slow unit. What it sends after a late answer waits
    // behind it, as it would on one connection.
    int statusReplyDelayMs = 0;
    bool duplicateStatusReply = false; // answer each status request twice
    bool ignoreSets = false;           // take no UnitState set (logged as rejected), as a locked unit would
    int closeControlAfterMs = 0;       // > 0: close each control connection this long after accepting it
    bool oversizedHeaderOnConnect = false; // send a header announcing 897 body bytes on each new connection
    bool garbageOnConnect = false;         // send bytes that are no header at all on each new connection
    bool stallControl = false;             // stop reading the control socket, so the client's writes back up
    int controlReceiveBufferBytes = 0; // > 0: SO_RCVBUF of accepted control sockets (a stall backs up sooner)
};

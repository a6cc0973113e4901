#pragma once

#include "protocol/MessageCatalogue.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One thing a simulated unit saw or did; printed as one JSON line by the tool, kept in the
// simulator's event log for tests. Fields that do not apply stay empty and are left out of the JSON.
struct SimEvent
{
    // service
    static constexpr const char* Discovery = "discovery";
    static constexpr const char* Control = "control";

    // kind
    static constexpr const char* Listen = "listen";         // a service listens (again)
    static constexpr const char* Unlisten = "unlisten";     // a service stopped listening (fault)
    static constexpr const char* Connect = "connect";       // a client connected
    static constexpr const char* Refused = "refused";       // a connection closed at once (fault)
    static constexpr const char* Read = "read";             // one read from the socket: byteCount
    static constexpr const char* Message = "message";       // a complete packet the unit accepted
    static constexpr const char* Rejected = "rejected";     // a complete packet the unit ignored: detail
    static constexpr const char* Sent = "sent";             // bytes written to the client: byteCount
    static constexpr const char* Report = "report";         // a UnitState report made now: mutes, attenuation
    static constexpr const char* Local = "local";           // the state changed at the unit itself
    static constexpr const char* Disconnect = "disconnect"; // the connection ended: detail
    static constexpr const char* Error = "error";           // a socket or protocol error: detail

    double timeMs = 0;   // since the simulator was created
    std::string unit;    // the unit's MAC text
    std::string address; // the unit's IPv4 address
    std::string service; // Discovery or Control
    std::string kind;
    uint64_t connection = 0; // numbers the connections of one simulator; 0 for none

    std::optional<int> messageType; // header of a received or sent packet
    std::optional<int> deviceType;  // header field of a received packet
    std::optional<uint32_t> bodyLength;
    std::optional<bool> magicOk;

    std::optional<std::string> name;                            // a rename
    std::optional<std::array<uint8_t, UnitChannelCount>> mutes; // a UnitState (set, report or local)
    std::optional<int> attenuation;                             // a UnitState
    std::optional<std::string> mac;                             // a heartbeat's body as MAC text

    std::optional<std::size_t> byteCount; // Read and Sent
    std::vector<uint8_t> bytes;           // the packet or the bytes written
    std::string detail;

    bool is(const char* service, const char* kind) const;
    bool isMessage(const char* service, int type) const;

    // One line of JSON, no newline.
    std::string toJson() const;
};

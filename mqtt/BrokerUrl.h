#pragma once

#include "protocol/ValueResult.h"

#include <cstdint>
#include <string>
#include <string_view>

// Where the broker is: "mqtt://host:port", or "mqtts://host:port" for TLS. The port may be left out
// (1883, or 8883 with TLS). A user name or password in the URL is refused: they belong in a private
// file, never on a command line that every user of the machine can read.
struct BrokerUrl
{
    static constexpr uint16_t defaultPort = 1883;
    static constexpr uint16_t defaultTlsPort = 8883;

    std::string host; // a name, an IPv4 address or an IPv6 address without brackets
    uint16_t port = defaultPort;
    bool tls = false;

    static ValueResult<BrokerUrl> parse(std::string_view text);
    // "mqtts://broker.example:8883"
    std::string text() const;
};

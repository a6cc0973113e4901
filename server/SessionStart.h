#pragma once

#include "server/ServerContext.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

// Starts the session of one accepted connection. The plain and the TLS sessions are compiled in
// translation units of their own: each instantiates all of Beast's HTTP and WebSocket operations for
// its stream, and apart they build in parallel.
void startPlainSession(std::shared_ptr<ServerContext> context, std::unique_ptr<ConnectionSlot> slot,
                       std::string client, boost::asio::ip::tcp::socket socket);
void startTlsSession(std::shared_ptr<ServerContext> context, std::unique_ptr<ConnectionSlot> slot,
                     std::string client, boost::asio::ip::tcp::socket socket);

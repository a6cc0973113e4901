#pragma once

#include "mqtt/SiteTopics.h"
#include "server/RemoteApi.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// MQTT commands as the web API's requests: a command topic and its payload become the POST that the
// API takes for the same thing, so both front ends share every rule and every answer. Pure.
namespace CommandRequests
{
struct Limits
{
    std::size_t maxPayloadBytes = 8192;
    // A command older than this when it is taken up is dropped, never applied late.
    std::chrono::milliseconds maxAge{5000};
};

// How a command arrived.
struct Arrival
{
    bool retained = false; // published with the retain flag (or kept by the broker)
    std::size_t bytes = 0;
    std::chrono::steady_clock::duration age{0}; // since it was received
};

// The refusal of a command that must not be applied however it reads (retained, too large, too
// old), or nothing.
std::optional<ApiReply> refusedOnArrival(const Arrival& arrival, const Limits& limits);

// The API request a command stands for, or the reply refusing it (400 for a bad payload).
std::variant<ApiRequest, ApiReply> toRequest(const SiteTopics::Command& command, std::string_view payload,
                                             const std::string& origin);

ApiReply refusal(unsigned status, const std::string& message);
// A result as published: {"status": 200, "body": {...}}.
std::string resultPayload(const ApiReply& reply);
} // namespace CommandRequests

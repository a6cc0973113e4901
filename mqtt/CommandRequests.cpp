/*
 * Translates commands that arrive by MQTT into the POST requests of the API, and replies back into
 * payloads. refusedOnArrival looks only at how a message arrived, toRequest at its topic and, for
 * one kind, its content. Both express a refusal as an ApiReply, so resultPayload can encode it
 * like any other reply.
 */
#include "mqtt/CommandRequests.h"

#include "server/ApiValues.h"
#include "unit/UnitJson.h"

namespace CommandRequests
{
namespace
{
// Fills the target twice, as joined path and as separate segments: {"api", "units", "a"} also
// gives "/api/units/a". The path is built first because the segments are then moved away.
ApiRequest post(std::vector<std::string> segments, std::string body, const std::string& origin)
{
    ApiRequest request;
    request.method = ApiRequest::Method::Post;
    for (const auto& segment : segments)
        request.target.path += "/" + segment;
    request.target.segments = std::move(segments);
    request.body = std::move(body);
    request.role = Role::Operator; // who may publish commands is the broker's to decide
    request.origin = origin;
    return request;
}
} // namespace

ApiReply refusal(unsigned status, const std::string& message)
{
    ApiReply reply;
    reply.status = status;
    reply.body = UnitJson::Json{{"error", message}};
    return reply;
}

// Empty means the command may go on. A size or age exactly at its limit still passes.
std::optional<ApiReply> refusedOnArrival(const Arrival& arrival, const Limits& limits)
{
    if (arrival.retained)
        return refusal(400, "a command published with the retain flag is not applied: the broker would "
                            "hand it to every later subscriber; publish it without retain");
    if (arrival.bytes > limits.maxPayloadBytes)
        return refusal(413,
                       "the command is larger than " + std::to_string(limits.maxPayloadBytes) + " bytes");
    if (arrival.age > limits.maxAge)
        return refusal(
            408, "the command waited longer than " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.maxAge).count()) +
                     " s and was dropped, not applied late");
    return std::nullopt;
}

// Four kinds carry the name in the command and pass the payload on unparsed; RecallByPayload
// leaves the switch because its name must first be read from the body.
std::variant<ApiRequest, ApiReply> toRequest(const SiteTopics::Command& command, std::string_view payload,
                                             const std::string& origin)
{
    using Kind = SiteTopics::Command::Kind;
    std::string body(payload);
    switch (command.kind)
    {
    case Kind::UnitSet:
        return post({"api", "units", command.name}, std::move(body), origin);
    case Kind::UnitIdentify:
        return post({"api", "units", command.name, "identify"}, std::move(body), origin);
    case Kind::SnapshotRecall:
        return post({"api", "snapshots", command.name, "recall"}, std::move(body), origin);
    case Kind::GroupSet:
        return post({"api", "groups", command.name}, std::move(body), origin);
    case Kind::RecallByPayload:
        break;
    }
    // {"snapshot": NAME, ...}: the name leaves the body, the rest is the recall's own.
    const auto parsed = ApiValues::objectBody(payload);
    if (!parsed)
        return refusal(400, parsed.error());
    nlohmann::json rest = parsed.value();
    const auto name = rest.find("snapshot");
    // The type is tested before get<std::string>(), which throws on a value that is not a string.
    if (name == rest.end() || !name->is_string() || name->get<std::string>().empty())
        return refusal(400, "'snapshot' takes the name of the snapshot to recall");
    // Copied before the erase, which invalidates the iterator. {"snapshot": "A", "x": 1} becomes a
    // POST to /api/snapshots/A/recall with the body {"x":1}.
    const std::string snapshot = name->get<std::string>();
    rest.erase("snapshot");
    return post({"api", "snapshots", snapshot, "recall"}, rest.dump(), origin);
}

// An MQTT message has no status line, so the status travels in the JSON beside the body.
std::string resultPayload(const ApiReply& reply)
{
    return UnitJson::dumpLine(UnitJson::Json{{"status", reply.status}, {"body", reply.body}});
}
} // namespace CommandRequests

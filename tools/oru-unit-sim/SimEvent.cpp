#include "tools/oru-unit-sim/SimEvent.h"

#include <nlohmann/json.hpp>

#include <cstring>

namespace
{
std::string hexText(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes)
    {
        // The high half comes first: 0x1b gives '1', then 'b'.
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

// Tests whether a value is present, not whether it is true, so 0 and false are still written.
template <typename T>
void putIfSet(nlohmann::ordered_json& json, const char* key, const std::optional<T>& value)
{
    if (value)
        json[key] = *value;
}
} // namespace

bool SimEvent::is(const char* wantedService, const char* wantedKind) const
{
    return service == wantedService && kind == wantedKind;
}

bool SimEvent::isMessage(const char* wantedService, int type) const
{
    // An event without a message type never matches, since an empty optional equals no number.
    return is(wantedService, Message) && messageType == type;
}

std::string SimEvent::toJson() const
{
    nlohmann::ordered_json json;
    json["timeMs"] =
        static_cast<double>(static_cast<int64_t>(timeMs * 1000.0)) / 1000.0; // to the microsecond
    json["unit"] = unit;
    json["address"] = address;
    json["service"] = service;
    json["kind"] = kind;
    if (connection != 0)
        json["connection"] = connection;
    putIfSet(json, "messageType", messageType);
    putIfSet(json, "deviceType", deviceType);
    putIfSet(json, "bodyLength", bodyLength);
    putIfSet(json, "magicOk", magicOk);
    putIfSet(json, "name", name);
    putIfSet(json, "mutes", mutes);
    putIfSet(json, "attenuation", attenuation);
    putIfSet(json, "mac", mac);
    putIfSet(json, "byteCount", byteCount);
    if (!bytes.empty())
        json["bytes"] = hexText(bytes);
    if (!detail.empty())
        json["detail"] = detail;
    // Names are raw 8-bit bytes from the wire: replace what is not UTF-8 rather than throw.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

/*
 * Turns a unit or a list of snapshot names into Home Assistant discovery messages, each a config
 * topic with one line of JSON. The entities of a unit start from the shared keys of unitEntity()
 * and add the topics and templates of their own kind; the select builds its JSON itself.
 * deviceId() and siteNode() supply both the identifiers and the topic nodes, so changing either
 * makes Home Assistant see new entities beside the old ones. Nothing is sent here: the caller
 * publishes the result.
 */
#include "mqtt/HomeAssistantDiscovery.h"

#include "protocol/Attenuation.h"
#include "unit/UnitJson.h"

#include <cctype>

namespace HomeAssistantDiscovery
{
namespace
{
using Json = UnitJson::Json;

constexpr const char* online = "online";
constexpr const char* offline = "offline";

// Home Assistant compares the payload as text, so these two words must stay equal to the ones the
// bridge publishes on its status and unit availability topics.
Json availabilityOf(const std::string& topic)
{
    return Json{{"topic", topic}, {"payload_available", online}, {"payload_not_available", offline}};
}

// The keys every entity of a unit shares.
Json unitEntity(const SiteTopics& topics, const Unit& unit, const std::string& name, const std::string& key)
{
    // The identifiers come from the MAC and not from the name, so a renamed unit keeps its
    // entities and changes only their labels. The shared device identifier is what groups them
    // under one device.
    const std::string id = deviceId(unit.mac);
    return Json{{"name", name},
                {"unique_id", id + "_" + key},
                {"object_id", id + "_" + key},
                {"device", Json{{"identifiers", Json::array({id})},
                                {"connections", Json::array({Json::array({"mac", unit.mac})})},
                                {"name", unit.name},
                                {"manufacturer", manufacturer},
                                {"model", unit.model}}},
                {"availability", Json::array({availabilityOf(topics.status()),
                                              availabilityOf(topics.unitAvailability(unit.mac))})},
                {"availability_mode", "all"},
                {"qos", 1}};
}

// With the default prefix, the mute of channel 3 goes to
// homeassistant/switch/oru_024b49000009/mute_3/config.
std::string topicOf(const std::string& prefix, const char* component, const std::string& node,
                    const std::string& object)
{
    return prefix + "/" + component + "/" + node + "/" + object + "/config";
}
} // namespace

std::string deviceId(const std::string& mac)
{
    std::string id = "oru_";
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (const char c : mac)
        if (c != ':')
            id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

std::string siteNode(const std::string& site)
{
    std::string node = "oru_site_";
    // The result is used as one topic level, so '/', '+' and '#' must not get through. "Main
    // Hall/2" becomes oru_site_Main_Hall_2; the case of letters is kept.
    for (const char c : site)
        node += (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-') ? c : '_';
    return node;
}

std::vector<Message> unitEntities(const SiteTopics& topics, const std::string& prefix, const Unit& unit)
{
    const std::string node = deviceId(unit.mac);
    std::vector<Message> messages;
    // Channels count from 1 in names and commands but from 0 in the reported mutes array: channel
    // 3 reads mutes[2] and sends {"mute":[3]}. A unit with 0 channels gets no switches, only the
    // number and the button.
    for (int channel = 1; channel <= unit.channels; ++channel)
    {
        const std::string number = std::to_string(channel);
        Json entity = unitEntity(topics, unit, "Mute " + number, "mute_" + number);
        entity["icon"] = "mdi:volume-off";
        entity["state_topic"] = topics.unitState(unit.mac);
        // Empty until the unit has reported, which Home Assistant ignores.
        entity["value_template"] = "{% if value_json.mutes is defined %}{{ 'ON' if value_json.mutes[" +
                                   std::to_string(channel - 1) + "] else 'OFF' }}{% endif %}";
        entity["state_on"] = "ON";
        entity["state_off"] = "OFF";
        entity["command_topic"] = topics.unitSet(unit.mac);
        entity["payload_on"] = UnitJson::dumpLine(Json{{"mute", Json::array({channel})}});
        entity["payload_off"] = UnitJson::dumpLine(Json{{"unmute", Json::array({channel})}});
        // Not optimistic: the switch moves when the unit's state topic confirms the change, so a
        // refused command does not show as done.
        entity["optimistic"] = false;
        messages.push_back({topicOf(prefix, "switch", node, "mute_" + number), UnitJson::dumpLine(entity)});
    }

    Json attenuation = unitEntity(topics, unit, "Attenuation", "attenuation");
    attenuation["icon"] = "mdi:volume-medium";
    attenuation["state_topic"] = topics.unitState(unit.mac);
    attenuation["value_template"] =
        "{% if value_json.attenuationDb is defined %}{{ value_json.attenuationDb }}{% endif %}";
    attenuation["command_topic"] = topics.unitSet(unit.mac);
    // The value goes in unquoted, so -6.5 is sent as the JSON number in {"attenuationDb": -6.5}.
    attenuation["command_template"] = "{\"attenuationDb\": {{ value }}}";
    attenuation["min"] = Attenuation::lowestDb;
    attenuation["max"] = 0;
    attenuation["step"] = 0.5;
    attenuation["mode"] = "slider";
    attenuation["unit_of_measurement"] = "dB";
    attenuation["optimistic"] = false;
    messages.push_back({topicOf(prefix, "number", node, "attenuation"), UnitJson::dumpLine(attenuation)});

    Json identify = unitEntity(topics, unit, "Identify", "identify");
    identify["command_topic"] = topics.unitIdentify(unit.mac);
    identify["payload_press"] = "{}";
    identify["device_class"] = "identify";
    identify["entity_category"] = "config";
    messages.push_back({topicOf(prefix, "button", node, "identify"), UnitJson::dumpLine(identify)});
    return messages;
}

Message snapshotSelect(const SiteTopics& topics, const std::string& prefix,
                       const std::vector<std::string>& snapshots)
{
    const std::string node = siteNode(topics.site());
    // The topic is set before the check for snapshots, so that the removal goes to the same topic
    // as the select it removes.
    Message message{topicOf(prefix, "select", node, "snapshot"), ""};
    if (snapshots.empty())
        return message;
    // Names pass through to_json in the command template because a quote or backslash in a
    // snapshot name would otherwise break the payload. Only the bridge's status counts for
    // availability, as the select belongs to no unit.
    Json select{{"name", "Snapshot"},
                {"unique_id", node + "_snapshot"},
                {"object_id", node + "_snapshot"},
                {"device", Json{{"identifiers", Json::array({node})},
                                {"name", "Oru site " + topics.site()},
                                {"manufacturer", manufacturer},
                                {"model", "oru"}}},
                {"availability", Json::array({availabilityOf(topics.status())})},
                {"icon", "mdi:playlist-play"},
                {"state_topic", topics.activeSnapshot()},
                // "None" (no snapshot recalled, or one that is no longer an option) leaves no option chosen.
                {"value_template", "{{ value_json.active if value_json.active else 'None' }}"},
                {"command_topic", topics.recallByPayload()},
                {"command_template", "{{ {'snapshot': value} | to_json }}"},
                {"options", snapshots},
                {"optimistic", false},
                {"qos", 1}};
    message.payload = UnitJson::dumpLine(select);
    return message;
}
} // namespace HomeAssistantDiscovery

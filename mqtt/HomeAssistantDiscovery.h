#pragma once

#include "mqtt/SiteTopics.h"

#include <string>
#include <vector>

// Home Assistant's MQTT discovery for the units of a site, so that a Home Assistant user sees the
// units appear without writing any configuration: each unit a device with a switch per channel's
// mute, a number for its attenuation and a button that makes it identify itself; the site a device
// with a select of the show's snapshots. Every entity is available while the bridge is online and,
// for a unit's entities, while the unit is. The payloads use the keys Home Assistant documents for
// the switch, number, button and select integrations. Pure.
namespace HomeAssistantDiscovery
{
constexpr const char* defaultPrefix = "homeassistant";
constexpr const char* manufacturer = "Kivaron";

struct Message
{
    std::string topic;
    std::string payload; // "" removes the entity
};

struct Unit
{
    std::string mac; // "02:4b:49:00:00:09"
    std::string name;
    std::string model;
    int channels = 0;
};

// "oru_024b49000009": the device's identifier and the node of its discovery topics.
std::string deviceId(const std::string& mac);
// The site's node: its name with anything but letters, digits, '_' and '-' made '_'.
std::string siteNode(const std::string& site);

// The unit's entities: a switch per channel, the attenuation number and the identify button.
std::vector<Message> unitEntities(const SiteTopics& topics, const std::string& prefix, const Unit& unit);
// The site's snapshot select; with no snapshots, the message that removes it (a select needs options).
Message snapshotSelect(const SiteTopics& topics, const std::string& prefix,
                       const std::vector<std::string>& snapshots);
} // namespace HomeAssistantDiscovery

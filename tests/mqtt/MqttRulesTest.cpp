// The MQTT front end's rules, without a broker: URLs, topics, command requests, credentials and
// Home Assistant's discovery payloads.
#include "mqtt/BrokerUrl.h"
#include "mqtt/CommandRequests.h"
#include "mqtt/HomeAssistantDiscovery.h"
#include "mqtt/MqttCredentials.h"
#include "mqtt/SiteTopics.h"
#include "server/ApiValues.h"
#include "tests/mqtt/MqttTestSupport.h"
#include "unit/UnitJson.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
using mqtttest::Json;

TEST(BrokerUrlTest, TakesMqttAndMqttsUrlsAndRefusesTheRest)
{
    struct Case
    {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://broker.example", true, "broker.example", 1883, false},
        {"mqtt://127.0.0.1:1884", true, "127.0.0.1", 1884, false},
        {"mqtts://broker.example", true, "broker.example", 8883, true},
        {"mqtts://broker.example:9883/", true, "broker.example", 9883, true},
        {"mqtt://[::1]:1883", true, "::1", 1883, false},
        {"tcp://broker.example:1883", false, "", 0, false},
        {"broker.example", false, "", 0, false},
        {"mqtt://user:secret@broker.example", false, "", 0, false},
        {"mqtt://broker.example/topic", false, "", 0, false},
        {"mqtt://:1883", false, "", 0, false},
        {"mqtt://broker.example:0", false, "", 0, false},
        {"mqtt://broker.example:65536", false, "", 0, false},
        {"mqtt://broker.example:18x3", false, "", 0, false},
        {"mqtt://bro ker", false, "", 0, false},
    };
    for (const auto& item : cases)
    {
        const auto url = BrokerUrl::parse(item.text);
        ASSERT_EQ(url.ok(), item.ok) << item.text << ": " << url.error();
        if (!item.ok)
            continue;
        EXPECT_EQ(url.value().host, item.host) << item.text;
        EXPECT_EQ(url.value().port, item.port) << item.text;
        EXPECT_EQ(url.value().tls, item.tls) << item.text;
        EXPECT_TRUE(BrokerUrl::parse(url.value().text()).ok()) << url.value().text();
    }
    EXPECT_NE(BrokerUrl::parse("mqtt://u:p@host").error().find("--credentials"), std::string::npos);
}

TEST(SiteTopicsTest, SiteNamesAreOneTopicLevel)
{
    EXPECT_FALSE(SiteTopics::whyNotSite("hall-a"));
    EXPECT_FALSE(SiteTopics::whyNotSite("Main Hall.2"));
    for (const char* bad : {"", "a/b", "a+", "#", "tab\there"})
        EXPECT_TRUE(SiteTopics::whyNotSite(bad)) << bad;
    EXPECT_TRUE(SiteTopics::whyNotSite(std::string(65, 'x')));
    EXPECT_FALSE(SiteTopics::whyNotPrefix("homeassistant"));
    EXPECT_FALSE(SiteTopics::whyNotPrefix("ha/discovery"));
    for (const char* bad : {"", "ha/", "/ha", "ha/+", "ha/#"})
        EXPECT_TRUE(SiteTopics::whyNotPrefix(bad)) << bad;
}

TEST(SiteTopicsTest, OnlyTheSitesCommandTopicsAreCommands)
{
    const SiteTopics topics("hall");
    using Kind = SiteTopics::Command::Kind;
    struct Case
    {
        const char* topic;
        std::optional<Kind> kind;
        const char* name;
    };
    const Case cases[] = {
        {"oru/hall/units/02:4b:49:00:00:09/set", Kind::UnitSet, "02:4b:49:00:00:09"},
        {"oru/hall/units/024b49000009/identify", Kind::UnitIdentify, "024b49000009"},
        {"oru/hall/snapshots/Act 1/recall", Kind::SnapshotRecall, "Act 1"},
        {"oru/hall/snapshots/recall", Kind::RecallByPayload, ""},
        {"oru/hall/groups/Stage/set", Kind::GroupSet, "Stage"},
        {"oru/hall/units/02:4b:49:00:00:09/set/result", std::nullopt, ""},
        {"oru/hall/units/02:4b:49:00:00:09/state", std::nullopt, ""},
        {"oru/hall/units//set", std::nullopt, ""},
        {"oru/other/units/02:4b:49:00:00:09/set", std::nullopt, ""},
        {"oru/hallway/units/02:4b:49:00:00:09/set", std::nullopt, ""},
        {"oru/hall/status", std::nullopt, ""},
        {"x/oru/hall/units/a/set", std::nullopt, ""},
    };
    for (const auto& item : cases)
    {
        const auto command = topics.command(item.topic);
        ASSERT_EQ(command.has_value(), item.kind.has_value()) << item.topic;
        if (!command)
            continue;
        EXPECT_EQ(command->kind, *item.kind) << item.topic;
        EXPECT_EQ(command->name, item.name) << item.topic;
    }
    // Every subscription lies under the site's root and names a command.
    for (const auto& filter : topics.commandFilters())
    {
        EXPECT_EQ(filter.rfind("oru/hall/", 0), 0u) << filter;
        EXPECT_EQ(filter.find('#'), std::string::npos) << filter;
        std::string example = filter;
        if (const auto plus = example.find('+'); plus != std::string::npos)
            example.replace(plus, 1, "x");
        EXPECT_TRUE(topics.command(example)) << filter;
    }
}

TEST(SiteTopicsTest, ResponseTopicsNeverPointWhereUnitsSitesOrHomeAssistantListen)
{
    EXPECT_TRUE(SiteTopics::responseTopicAllowed("clients/desk-1/replies", "homeassistant"));
    EXPECT_TRUE(SiteTopics::responseTopicAllowed("oruclient/replies", "homeassistant"));
    for (const char* bad :
         {"", "oru", "oru/hall/units/02:4b:49:00:00:09/set", "oru/other/status",
          "homeassistant/switch/x/config", "homeassistant", "$SYS/broker", "replies/+", "a/#"})
        EXPECT_FALSE(SiteTopics::responseTopicAllowed(bad, "homeassistant")) << bad;
    EXPECT_TRUE(SiteTopics::responseTopicAllowed("homeassistant/x", ""));
}

TEST(CommandRequestsTest, CommandsBecomeTheApisOwnRequests)
{
    using Kind = SiteTopics::Command::Kind;
    struct Case
    {
        SiteTopics::Command command;
        const char* payload;
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {{Kind::UnitSet, "02:4b:49:00:00:09"},
         R"({"mute":[1]})",
         "/api/units/02:4b:49:00:00:09",
         R"({"mute":[1]})"},
        {{Kind::UnitIdentify, "024b49000009"}, "", "/api/units/024b49000009/identify", ""},
        {{Kind::SnapshotRecall, "Act 1"},
         R"({"dryRun":true})",
         "/api/snapshots/Act 1/recall",
         R"({"dryRun":true})"},
        {{Kind::GroupSet, "Stage"}, R"({"mute":true})", "/api/groups/Stage", R"({"mute":true})"},
        {{Kind::RecallByPayload, ""},
         R"({"snapshot":"a/b+c","dryRun":true})",
         "/api/snapshots/a/b+c/recall",
         R"({"dryRun":true})"},
    };
    for (const auto& item : cases)
    {
        const auto request = CommandRequests::toRequest(item.command, item.payload, "mqtt test");
        ASSERT_TRUE(std::holds_alternative<ApiRequest>(request)) << item.path;
        const auto& api = std::get<ApiRequest>(request);
        EXPECT_EQ(api.method, ApiRequest::Method::Post);
        EXPECT_EQ(api.target.path, item.path);
        EXPECT_EQ(api.target.segments.front(), "api");
        EXPECT_EQ(api.body, item.body) << item.path;
        EXPECT_EQ(api.role, Role::Operator);
        EXPECT_EQ(api.origin, "mqtt test");
    }
    // The snapshot's name stays one segment, whatever it holds.
    const auto odd = std::get<ApiRequest>(
        CommandRequests::toRequest({Kind::RecallByPayload, ""}, R"({"snapshot":"a/b+c"})", "o"));
    EXPECT_EQ(odd.target.segments.size(), 4u);
    EXPECT_EQ(odd.target.segments[2], "a/b+c");
    for (const char* bad : {"", "[]", R"({"snapshot":3})", R"({"snapshot":""})", "{broken"})
    {
        const auto refused = CommandRequests::toRequest({Kind::RecallByPayload, ""}, bad, "o");
        ASSERT_TRUE(std::holds_alternative<ApiReply>(refused)) << bad;
        EXPECT_EQ(std::get<ApiReply>(refused).status, 400u) << bad;
    }
}

TEST(CommandRequestsTest, RetainedLargeOrOldCommandsAreRefusedOnArrival)
{
    CommandRequests::Limits limits;
    limits.maxPayloadBytes = 100;
    limits.maxAge = std::chrono::milliseconds(500);
    struct Case
    {
        bool retained;
        std::size_t bytes;
        int ageMs;
        unsigned status; // 0: taken
    };
    const Case cases[] = {{false, 10, 0, 0},    {false, 100, 499, 0},  {true, 10, 0, 400},
                          {false, 101, 0, 413}, {false, 10, 501, 408}, {true, 101, 501, 400}};
    for (const auto& item : cases)
    {
        CommandRequests::Arrival arrival{item.retained, item.bytes, std::chrono::milliseconds(item.ageMs)};
        const auto refused = CommandRequests::refusedOnArrival(arrival, limits);
        EXPECT_EQ(refused ? refused->status : 0u, item.status) << item.bytes << " " << item.ageMs;
    }
    ApiReply ok;
    ok.body = UnitJson::Json{{"unit", 1}};
    const Json result = Json::parse(CommandRequests::resultPayload(ok));
    EXPECT_EQ(result, (Json{{"status", 200}, {"body", {{"unit", 1}}}}));
}

TEST(MqttCredentialsTest, ReadsAPrivateFileOfUserNameAndPassword)
{
    const auto parsed = MqttCredentials::parse("# broker\nusername: oru\npassword:  s3 cret \n", "f");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed.value().username, "oru");
    EXPECT_EQ(parsed.value().password, "s3 cret");
    EXPECT_TRUE(MqttCredentials::parse("username: only\n", "f"));
    for (const char* bad : {"", "password: x\n", "user: x\n", "username x\n", "username: a\nusername: b\n"})
        EXPECT_FALSE(MqttCredentials::parse(bad, "f")) << bad;

    mqtttest::TempFolder folder;
    const std::string text = "username: oru\npassword: secret\n";
    EXPECT_TRUE(MqttCredentials::readFile(folder.write("private", text, 0600)));
    const auto open = MqttCredentials::readFile(folder.write("open", text, 0644));
    ASSERT_FALSE(open);
    EXPECT_NE(open.error().find("chmod 600"), std::string::npos) << open.error();
    EXPECT_FALSE(MqttCredentials::readFile(folder.file("missing")));
}

// The keys Home Assistant's MQTT integration documents for every entity, and for each platform.
const std::set<std::string> commonKeys{"availability",
                                       "availability_mode",
                                       "availability_template",
                                       "availability_topic",
                                       "device",
                                       "enabled_by_default",
                                       "encoding",
                                       "entity_category",
                                       "entity_picture",
                                       "icon",
                                       "json_attributes_template",
                                       "json_attributes_topic",
                                       "name",
                                       "object_id",
                                       "payload_available",
                                       "payload_not_available",
                                       "qos",
                                       "unique_id"};
const std::map<std::string, std::set<std::string>> platformKeys{
    {"switch",
     {"command_topic", "command_template", "device_class", "optimistic", "payload_off", "payload_on",
      "retain", "state_off", "state_on", "state_topic", "value_template"}},
    {"number",
     {"command_topic", "command_template", "device_class", "max", "min", "mode", "optimistic",
      "payload_reset", "retain", "state_topic", "step", "unit_of_measurement", "value_template"}},
    {"button", {"command_topic", "command_template", "device_class", "payload_press", "retain"}},
    {"select",
     {"command_topic", "command_template", "optimistic", "options", "retain", "state_topic",
      "value_template"}}};
const std::map<std::string, std::set<std::string>> requiredKeys{{"switch", {"command_topic"}},
                                                                {"number", {"command_topic"}},
                                                                {"button", {"command_topic"}},
                                                                {"select", {"command_topic", "options"}}};
const std::set<std::string> deviceKeys{"configuration_url", "connections",    "hw_version", "identifiers",
                                       "manufacturer",      "model",          "model_id",   "name",
                                       "serial_number",     "suggested_area", "sw_version", "via_device"};
const std::set<std::string> availabilityKeys{"payload_available", "payload_not_available", "topic",
                                             "value_template"};

bool idCharacters(const std::string& text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(),
                       [](char c)
                       { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

// Checks one discovery message against the documented fields; returns its platform.
std::string checkDocumented(const HomeAssistantDiscovery::Message& message, const std::string& prefix,
                            const std::string& topicRoot)
{
    // <prefix>/<platform>/<node_id>/<object_id>/config
    EXPECT_EQ(message.topic.rfind(prefix + "/", 0), 0u) << message.topic;
    std::vector<std::string> levels;
    std::string rest = message.topic.substr(prefix.size() + 1);
    for (std::size_t slash; (slash = rest.find('/')) != std::string::npos; rest.erase(0, slash + 1))
        levels.push_back(rest.substr(0, slash));
    levels.push_back(rest);
    EXPECT_EQ(levels.size(), 4u) << message.topic;
    if (levels.size() != 4)
        return "";
    EXPECT_TRUE(idCharacters(levels[1]) && idCharacters(levels[2])) << message.topic;
    EXPECT_EQ(levels[3], "config");
    const std::string platform = levels[0];
    EXPECT_TRUE(platformKeys.count(platform)) << platform;

    const Json config = Json::parse(message.payload);
    for (const auto& [key, value] : config.items())
        EXPECT_TRUE(commonKeys.count(key) || platformKeys.at(platform).count(key))
            << platform << " has no documented key " << key;
    for (const auto& key : requiredKeys.at(platform))
        EXPECT_TRUE(config.contains(key)) << platform << " lacks " << key;
    for (const auto& [key, value] : config["device"].items())
        EXPECT_TRUE(deviceKeys.count(key)) << "device has no documented key " << key;
    EXPECT_FALSE(config["device"]["identifiers"].empty());
    EXPECT_TRUE(config["availability"].is_array());
    for (const auto& entry : config["availability"])
    {
        EXPECT_TRUE(entry.contains("topic"));
        for (const auto& [key, value] : entry.items())
            EXPECT_TRUE(availabilityKeys.count(key)) << "availability has no documented key " << key;
    }
    if (config.contains("availability_mode"))
    {
        EXPECT_TRUE(config["availability_mode"] == "all" || config["availability_mode"] == "any" ||
                    config["availability_mode"] == "latest");
    }
    if (config.contains("entity_category"))
    {
        EXPECT_TRUE(config["entity_category"] == "config" || config["entity_category"] == "diagnostic");
    }
    EXPECT_TRUE(config["qos"] == 0 || config["qos"] == 1 || config["qos"] == 2);
    EXPECT_TRUE(idCharacters(config["unique_id"].get<std::string>()));
    // Commands go where the bridge listens, state comes from where it publishes.
    EXPECT_EQ(config["command_topic"].get<std::string>().rfind(topicRoot + "/", 0), 0u);
    return platform;
}

TEST(HomeAssistantDiscoveryTest, AUnitIsADeviceWithASwitchPerChannelAnAttenuationAndAnIdentifyButton)
{
    const SiteTopics topics("hall");
    const HomeAssistantDiscovery::Unit unit{"02:4b:49:00:00:09", "Stage Left", "Kivaron Oru24", 24};
    const auto messages = HomeAssistantDiscovery::unitEntities(topics, "homeassistant", unit);
    ASSERT_EQ(messages.size(), 26u);
    std::map<std::string, int> platforms;
    std::set<std::string> uniqueIds;
    for (const auto& message : messages)
    {
        ++platforms[checkDocumented(message, "homeassistant", topics.root())];
        const Json config = Json::parse(message.payload);
        EXPECT_TRUE(uniqueIds.insert(config["unique_id"]).second) << config["unique_id"];
        EXPECT_EQ(config["device"]["identifiers"], Json::array({"oru_024b49000009"}));
        EXPECT_EQ(config["device"]["name"], "Stage Left");
        EXPECT_EQ(config["device"]["connections"], Json::parse(R"([["mac","02:4b:49:00:00:09"]])"));
        EXPECT_EQ(config["availability_mode"], "all");
        EXPECT_EQ(config["availability"][0]["topic"], "oru/hall/status");
        EXPECT_EQ(config["availability"][1]["topic"], "oru/hall/units/02:4b:49:00:00:09/availability");
    }
    EXPECT_EQ(platforms, (std::map<std::string, int>{{"button", 1}, {"number", 1}, {"switch", 24}}));

    for (const auto& message : messages)
    {
        const Json config = Json::parse(message.payload);
        const auto platform = message.topic.substr(14, message.topic.find('/', 14) - 14);
        if (platform == "switch")
        {
            // Its payloads are bodies the API takes, for exactly its channel.
            const std::string id = config["unique_id"];
            const int channel = std::stoi(id.substr(id.rfind('_') + 1));
            const auto on =
                ApiValues::unitChange(Json::parse(config["payload_on"].get<std::string>()), 24, "u");
            const auto off =
                ApiValues::unitChange(Json::parse(config["payload_off"].get<std::string>()), 24, "u");
            ASSERT_TRUE(on && off);
            EXPECT_EQ(on.value().muteMask, 1u << (channel - 1));
            EXPECT_EQ(on.value().mutedBits, 1u << (channel - 1));
            EXPECT_EQ(off.value().muteMask, 1u << (channel - 1));
            EXPECT_EQ(off.value().mutedBits, 0u);
            EXPECT_EQ(config["state_topic"], "oru/hall/units/02:4b:49:00:00:09/state");
            EXPECT_EQ(config["command_topic"], "oru/hall/units/02:4b:49:00:00:09/set");
            EXPECT_NE(config["value_template"].get<std::string>().find("mutes[" +
                                                                       std::to_string(channel - 1) + "]"),
                      std::string::npos);
        }
        else if (platform == "number")
        {
            EXPECT_EQ(config["min"], -127.5);
            EXPECT_EQ(config["max"], 0);
            EXPECT_EQ(config["step"], 0.5);
            EXPECT_TRUE(config["mode"] == "slider" || config["mode"] == "box" || config["mode"] == "auto");
            // Home Assistant puts the number in for {{ value }}: the API must take it.
            std::string body = config["command_template"];
            body.replace(body.find("{{ value }}"), 11, "-12.5");
            const auto change = ApiValues::unitChange(Json::parse(body), 24, "u");
            ASSERT_TRUE(change) << body;
            EXPECT_EQ(change.value().attenuationCode, 25);
        }
        else
        {
            EXPECT_EQ(config["device_class"], "identify");
            EXPECT_EQ(config["command_topic"], "oru/hall/units/02:4b:49:00:00:09/identify");
        }
    }
    EXPECT_EQ(
        HomeAssistantDiscovery::unitEntities(topics, "ha", {"02:4b:49:00:00:0a", "B", "Kivaron Oru16", 16})
            .size(),
        18u);
}

TEST(HomeAssistantDiscoveryTest, TheSiteOffersItsSnapshotsAsASelect)
{
    const SiteTopics topics("Main Hall");
    const auto select = HomeAssistantDiscovery::snapshotSelect(topics, "ha", {"Act 1", "Interval"});
    EXPECT_EQ(checkDocumented(select, "ha", topics.root()), "select");
    EXPECT_EQ(select.topic, "ha/select/oru_site_Main_Hall/snapshot/config");
    const Json config = Json::parse(select.payload);
    EXPECT_EQ(config["options"], Json::array({"Act 1", "Interval"}));
    EXPECT_EQ(config["command_topic"], "oru/Main Hall/snapshots/recall");
    EXPECT_EQ(config["state_topic"], "oru/Main Hall/snapshots/active");
    EXPECT_NE(config["command_template"].get<std::string>().find("'snapshot': value"), std::string::npos);
    // No snapshots: the empty payload removes the select (Home Assistant wants at least one option).
    EXPECT_EQ(HomeAssistantDiscovery::snapshotSelect(topics, "ha", {}).payload, "");
}
} // namespace

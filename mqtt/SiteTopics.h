#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The topics of one site, every one under "oru/SITE/": what the bridge publishes, the command topics
// it subscribes to (and nothing outside its root), and where a command's result goes. Pure.
class SiteTopics
{
public:
    static constexpr const char* rootLevel = "oru";

    // A site name is one topic level: not empty, at most 64 bytes, no '/', '+', '#' or control
    // characters. The refusal says why.
    static std::optional<std::string> whyNotSite(std::string_view site);
    // A discovery prefix is one or more non-empty topic levels without wildcards.
    static std::optional<std::string> whyNotPrefix(std::string_view prefix);

    explicit SiteTopics(std::string site);

    const std::string& site() const { return siteName; }
    const std::string& root() const { return rootTopic; } // "oru/SITE"

    std::string status() const;                          // online / offline, retained; the last will
    std::string events() const;                          // the event stream, not retained
    std::string unitState(const std::string& mac) const; // retained
    std::string unitAvailability(const std::string& mac) const;
    std::string unitSet(const std::string& mac) const;
    std::string unitIdentify(const std::string& mac) const;
    std::string activeSnapshot() const;  // {"active", "modified"}, retained
    std::string recallByPayload() const; // a recall that names its snapshot in the payload

    // What the bridge subscribes to: its command topics, each with one wildcard level at most.
    std::vector<std::string> commandFilters() const;

    struct Command
    {
        enum class Kind
        {
            UnitSet,         // units/MAC/set
            UnitIdentify,    // units/MAC/identify
            SnapshotRecall,  // snapshots/NAME/recall
            RecallByPayload, // snapshots/recall, {"snapshot": NAME}
            GroupSet         // groups/NAME/set
        };
        Kind kind = Kind::UnitSet;
        std::string name; // the MAC, snapshot or group as the topic gives it ("" for RecallByPayload)
    };
    // The command a topic names, or nothing for any other topic.
    std::optional<Command> command(std::string_view topic) const;

    // Where the result of a command goes when its sender names no response topic.
    static std::string resultTopic(const std::string& commandTopic) { return commandTopic + "/result"; }
    // Whether a sender's response topic may be used: never one under "oru/" or the discovery prefix,
    // so no sender can make the bridge publish where units, sites or Home Assistant listen.
    static bool responseTopicAllowed(std::string_view topic, std::string_view discoveryPrefix);

private:
    std::string siteName;
    std::string rootTopic;
};

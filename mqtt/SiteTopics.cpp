/*
 * Builds the topic strings of one site and reads incoming topics back into commands. The
 * constructor fixes the root once and both directions use it, so the filters in commandFilters and
 * the shapes that command accepts have to change together. The checks for site names and prefixes
 * stand apart: the constructor does not run them, so a caller has to ask whyNotSite first.
 */
#include "mqtt/SiteTopics.h"

namespace
{
constexpr std::size_t maxSiteBytes = 64;

// True only when the topic goes on below the prefix at a level boundary: with the prefix
// 'oru/hall', 'oru/hall/status' matches, but 'oru/hall2/status' and 'oru/hall' itself do not.
bool startsWithLevels(std::string_view topic, std::string_view prefix)
{
    return !prefix.empty() && topic.size() > prefix.size() && topic.substr(0, prefix.size()) == prefix &&
           topic[prefix.size()] == '/';
}

// Keeps empty levels, so 'a//b' gives 'a', '' and 'b', and an empty topic gives one empty level.
// The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> levels(std::string_view topic)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true)
    {
        const auto slash = topic.find('/', start);
        parts.push_back(topic.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos)
            return parts;
        start = slash + 1;
    }
}
} // namespace

std::optional<std::string> SiteTopics::whyNotSite(std::string_view site)
{
    if (site.empty())
        return "the site name is empty";
    if (site.size() > maxSiteBytes)
        return "the site name is longer than " + std::to_string(maxSiteBytes) + " bytes";
    for (const char c : site)
    {
        if (c == '/' || c == '+' || c == '#')
            return "the site name '" + std::string(site) + "' holds '" + std::string(1, c) +
                   "', which MQTT topics reserve";
        // Without the cast, bytes of 0x80 and above would be negative where char is signed and
        // would count as control characters, which would refuse UTF-8 names.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "the site name holds a control character";
    }
    return std::nullopt;
}

std::optional<std::string> SiteTopics::whyNotPrefix(std::string_view prefix)
{
    for (const auto level : levels(prefix))
    {
        if (level.empty())
            return "the discovery prefix '" + std::string(prefix) + "' has an empty topic level";
        if (level.find_first_of("+#") != std::string_view::npos)
            return "the discovery prefix '" + std::string(prefix) + "' holds a wildcard";
        for (const char c : level)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return "the discovery prefix holds a control character";
    }
    return std::nullopt;
}

// rootTopic is built from the member siteName, not from the moved-from parameter; this works
// because siteName is declared first and so initialised first.
SiteTopics::SiteTopics(std::string site)
    : siteName(std::move(site)), rootTopic(std::string(rootLevel) + "/" + siteName)
{
}

std::string SiteTopics::status() const
{
    return rootTopic + "/status";
}

std::string SiteTopics::events() const
{
    return rootTopic + "/events";
}

std::string SiteTopics::unitState(const std::string& mac) const
{
    return rootTopic + "/units/" + mac + "/state";
}

std::string SiteTopics::unitAvailability(const std::string& mac) const
{
    return rootTopic + "/units/" + mac + "/availability";
}

std::string SiteTopics::unitSet(const std::string& mac) const
{
    return rootTopic + "/units/" + mac + "/set";
}

std::string SiteTopics::unitIdentify(const std::string& mac) const
{
    return rootTopic + "/units/" + mac + "/identify";
}

std::string SiteTopics::activeSnapshot() const
{
    return rootTopic + "/snapshots/active";
}

std::string SiteTopics::recallByPayload() const
{
    return rootTopic + "/snapshots/recall";
}

std::vector<std::string> SiteTopics::commandFilters() const
{
    return {rootTopic + "/units/+/set", rootTopic + "/units/+/identify", rootTopic + "/snapshots/+/recall",
            recallByPayload(), rootTopic + "/groups/+/set"};
}

// For the site 'hall', 'oru/hall/units/M1/set' leaves the parts 'units', 'M1' and 'set' and gives
// UnitSet with the name 'M1'. The name is passed on as received; whether such a unit exists is not
// checked here.
std::optional<SiteTopics::Command> SiteTopics::command(std::string_view topic) const
{
    if (!startsWithLevels(topic, rootTopic))
        return std::nullopt;
    const auto parts = levels(topic.substr(rootTopic.size() + 1));
    using Kind = Command::Kind;
    // This form has only two levels, so it is settled before the three-level test;
    // 'snapshots/recall/recall' still names a snapshot called 'recall'.
    if (parts.size() == 2 && parts[0] == "snapshots" && parts[1] == "recall")
        return Command{Kind::RecallByPayload, ""};
    if (parts.size() != 3 || parts[1].empty())
        return std::nullopt;
    const std::string name(parts[1]);
    if (parts[0] == "units" && parts[2] == "set")
        return Command{Kind::UnitSet, name};
    if (parts[0] == "units" && parts[2] == "identify")
        return Command{Kind::UnitIdentify, name};
    if (parts[0] == "snapshots" && parts[2] == "recall")
        return Command{Kind::SnapshotRecall, name};
    if (parts[0] == "groups" && parts[2] == "set")
        return Command{Kind::GroupSet, name};
    return std::nullopt;
}

bool SiteTopics::responseTopicAllowed(std::string_view topic, std::string_view discoveryPrefix)
{
    // '$' starts the broker's own topics.
    if (topic.empty() || topic.front() == '$' || topic.find_first_of("+#") != std::string_view::npos)
        return false;
    if (topic == rootLevel || startsWithLevels(topic, rootLevel))
        return false;
    // The prefix itself is refused as well as what lies below it; an empty prefix switches this
    // test off.
    return discoveryPrefix.empty() || !(topic == discoveryPrefix || startsWithLevels(topic, discoveryPrefix));
}

/*
 * Parses a user's channel list into a bit mask and turns it back into lists, range text or a mask
 * cut to a unit. 'all' is held as a flag with an empty mask, because its meaning depends on the
 * unit, so it has to be resolved through forUnit or maskForUnit. Numbers are range-checked before
 * they become bits, which keeps each shift inside the 32-bit mask.
 */
#include "protocol/ChannelSet.h"

#include "protocol/DeviceModel.h"

#include <algorithm>
#include <cctype>

namespace
{
std::string badChannels(const std::string& text, const std::string& why)
{
    return "channels '" + text + "': " + why + " (use a channel such as 3, a list such as 1,2,5-8, or all)";
}

// A channel number, or 0 with the reason in `why`.
int channelNumber(const std::string& whole, const std::string& part, std::string& why)
{
    // The three-digit limit keeps std::stoi from overflowing; leading zeros pass, so '007' is 7.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
    {
        why = badChannels(whole, "'" + part + "' is not a channel number");
        return 0;
    }
    const int channel = std::stoi(part);
    if (channel < 1 || channel > DeviceModel::maxChannels)
    {
        why =
            badChannels(whole, "channel " + part + " does not exist; units have channels 1 to 16 or 1 to 24");
        return 0;
    }
    return channel;
}
} // namespace

ValueResult<ChannelSet> ChannelSet::parse(const std::string& text)
{
    if (text == "all")
        return ValueResult<ChannelSet>::accepted(every());
    if (text.empty())
        return ValueResult<ChannelSet>::refused(badChannels(text, "no channel given"));
    ChannelSet set;
    std::string why;
    std::size_t start = 0;
    // With <= rather than <, a trailing comma yields one more, empty item, so '1,2,' is refused.
    // After the last item, start is size + 1, which ends the loop.
    while (start <= text.size())
    {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        int first = 0;
        int last = 0;
        if (const auto dash = item.find('-'); dash != std::string::npos)
        {
            first = channelNumber(text, item.substr(0, dash), why);
            // The end is read only when the start was good, so `why` keeps the first reason.
            if (first != 0)
                last = channelNumber(text, item.substr(dash + 1), why);
            if (first != 0 && last != 0 && last < first)
                why = badChannels(text, "range '" + item + "' runs backwards");
        }
        else
        {
            first = last = channelNumber(text, item, why);
        }
        if (!why.empty())
            return ValueResult<ChannelSet>::refused(why);
        // '5-8' sets bits 4 to 7; a channel named twice sets the same bit again and counts once.
        for (int channel = first; channel <= last; ++channel)
            set.mask |= 1u << (channel - 1);
        start = comma + 1;
    }
    return ValueResult<ChannelSet>::accepted(set);
}

ChannelSet ChannelSet::every()
{
    ChannelSet set;
    set.everyChannel = true;
    return set;
}

ChannelSet ChannelSet::of(const std::vector<int>& channels)
{
    ChannelSet set;
    for (int channel : channels)
        if (channel >= 1 && channel <= DeviceModel::maxChannels)
            set.mask |= 1u << (channel - 1);
    return set;
}

std::vector<int> ChannelSet::channels() const
{
    std::vector<int> list;
    for (int channel = 1; channel <= DeviceModel::maxChannels; ++channel)
        if ((mask >> (channel - 1)) & 1u)
            list.push_back(channel);
    return list;
}

// One channel beyond the unit refuses the whole set: '1,20' on a 16-channel unit gives an error,
// not channel 1 alone.
ValueResult<std::vector<int>> ChannelSet::forUnit(int unitChannels, const std::string& unitName) const
{
    if (everyChannel)
    {
        std::vector<int> all;
        for (int channel = 1; channel <= unitChannels; ++channel)
            all.push_back(channel);
        return ValueResult<std::vector<int>>::accepted(all);
    }
    const auto list = channels();
    for (int channel : list)
        if (channel > unitChannels)
            return ValueResult<std::vector<int>>::refused(
                "channel " + std::to_string(channel) + " does not exist: " + unitName +
                " has channels 1 to " + std::to_string(unitChannels));
    return ValueResult<std::vector<int>>::accepted(list);
}

std::string ChannelSet::rangesText(const std::vector<int>& channels)
{
    std::string text;
    for (std::size_t first = 0; first < channels.size();)
    {
        // For {2,3,6}, last moves on from 2 to 3 and the text becomes '2-3'; 6 then starts a run
        // of its own and is added without a dash.
        std::size_t last = first;
        while (last + 1 < channels.size() && channels[last + 1] == channels[last] + 1)
            ++last;
        if (!text.empty())
            text += ',';
        text += std::to_string(channels[first]);
        if (last > first)
            text += '-' + std::to_string(channels[last]);
        first = last + 1;
    }
    return text;
}

uint32_t ChannelSet::maskForUnit(int unitChannels) const
{
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. For 16 channels the
    // mask is 0xFFFF. Channels beyond it are dropped silently, where forUnit would refuse.
    const uint32_t unitMask = unitChannels >= 32 ? ~0u : ((1u << unitChannels) - 1u);
    return (everyChannel ? ~0u : mask) & unitMask;
}

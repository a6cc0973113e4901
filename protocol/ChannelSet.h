#pragma once

#include "protocol/ValueResult.h"

#include <cstdint>
#include <string>
#include <vector>

// A set of channel numbers from 1 to 24 as a user names them: "3", "1,2,5-8" or "all". "all" means
// every channel of whichever unit it is applied to, so it is resolved per unit.
class ChannelSet
{
public:
    static ValueResult<ChannelSet> parse(const std::string& text);
    static ChannelSet every();
    static ChannelSet of(const std::vector<int>& channels); // numbers outside 1..24 are left out

    bool isEvery() const { return everyChannel; }
    // The named channels in ascending order; empty for "all".
    std::vector<int> channels() const;

    // The channels for a unit with this many; refused when one lies beyond it.
    ValueResult<std::vector<int>> forUnit(int unitChannels, const std::string& unitName) const;
    // Channel numbers (ascending, each once) in range form: {1,2,3,5,7,8} is "1-3,5,7-8"; "" for none.
    static std::string rangesText(const std::vector<int>& channels);

    // Bit c-1 for channel c, within the unit's channels.
    uint32_t maskForUnit(int unitChannels) const;

private:
    uint32_t mask = 0;
    bool everyChannel = false;
};

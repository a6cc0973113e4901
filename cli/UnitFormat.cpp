/*
 * Gives the commands one place to get unit facts, JSON and readable text from. Model facts are
 * passed through from DeviceModel and JSON from UnitJson, so only the table, the label and the
 * text block are laid out here. stateText and stateJson take the same three arguments, and a
 * caller can switch between them; a null state means that no report is available.
 */
#include "cli/UnitFormat.h"

#include "protocol/ChannelSet.h"
#include "protocol/DeviceModel.h"
#include "unit/UnitJson.h"

#include <cstdio>
#include <sstream>

namespace UnitFormat
{
bool isOruUnit(int32_t deviceType)
{
    return DeviceModel::isOru(deviceType);
}

int channelCount(int32_t deviceType)
{
    return DeviceModel::channelCount(deviceType);
}

std::string modelName(int32_t deviceType)
{
    return DeviceModel::modelName(deviceType);
}

Json unitJson(const FoundUnit& unit)
{
    return UnitJson::unit(unit);
}

namespace
{
// Pads but does not cut: text as long as the width or longer runs straight into the next column.
std::string padded(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}
} // namespace

std::string tableHeader()
{
    // The widths must match those in tableRow. An IPv4 address has at most 15 characters and a
    // colon-separated MAC has 17, so 16 and 18 leave at least one space.
    return padded("ADDRESS", 16) + padded("MAC", 18) + padded("MODEL", 14) + padded("CH", 4) +
           padded("STATUS", 8) + "NAME";
}

std::string tableRow(const FoundUnit& unit)
{
    const auto& record = unit.record;
    return padded(unit.address, 16) + padded(record.macText(), 18) +
           padded(modelName(record.deviceType()), 14) +
           padded(std::to_string(channelCount(record.deviceType())), 4) +
           padded(record.updateRequired() ? "UPDATE" : "OK", 8) + record.unitName();
}

std::string unitLabel(const FoundUnit& unit)
{
    return unit.record.unitName() + " (" + unit.address + ", " + unit.record.macText() + ", " +
           modelName(unit.record.deviceType()) + ")";
}

std::vector<int> mutedChannels(const UnitStateReport& state, int channels)
{
    return UnitJson::mutedChannels(state, channels);
}

std::string channelRanges(const std::vector<int>& channels)
{
    return channels.empty() ? "none" : ChannelSet::rangesText(channels);
}

Json stateJson(const FoundUnit& unit, bool connected, const UnitStateReport* state)
{
    return UnitJson::state(unit, connected, state);
}

std::string stateText(const FoundUnit& unit, bool connected, const UnitStateReport* state)
{
    std::ostringstream text;
    text << unitLabel(unit) << "\n";
    text << "  connection   " << (connected ? "connected" : "not connected") << "\n";
    // Without a report the attenuation and mute lines are left out, so that missing data is not
    // mistaken for real values.
    if (state)
    {
        text << "  attenuation  " << decibelText(state->attenuationDb()) << "\n";
        text << "  muted        "
             << channelRanges(mutedChannels(*state, channelCount(unit.record.deviceType()))) << "\n";
    }
    return text.str();
}

std::string decibelText(double db)
{
    char buffer[32];
    // Negative zero compares equal to 0.0 and is replaced by plain zero here, because printf
    // formatting would show its sign as "-0.0 dB".
    std::snprintf(buffer, sizeof buffer, "%.1f dB", db == 0.0 ? 0.0 : db);
    return buffer;
}

std::string timestampUtc(std::chrono::system_clock::time_point when)
{
    return UnitJson::timestampUtc(when);
}

std::string dumpLine(const Json& json)
{
    return UnitJson::dumpLine(json);
}
} // namespace UnitFormat

#include "cli/UnitFormat.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace UnitFormat
{
bool isOruUnit(int32_t deviceType)
{
    return deviceType == DeviceTypeOru16 || deviceType == DeviceTypeOru24;
}

int channelCount(int32_t deviceType)
{
    return deviceType == DeviceTypeOru16 ? 16 : (deviceType == DeviceTypeOru24 ? 24 : 0);
}

std::string modelName(int32_t deviceType)
{
    if (deviceType == DeviceTypeOru16)
        return "Kivaron Oru16";
    if (deviceType == DeviceTypeOru24)
        return "Kivaron Oru24";
    return "device type " + std::to_string(deviceType);
}

Json unitJson(const FoundUnit& unit)
{
    const auto& record = unit.record;
    return Json{{"address", unit.address},
                {"mac", record.macText()},
                {"name", record.unitName()},
                {"deviceType", record.deviceType()},
                {"model", modelName(record.deviceType())},
                {"channels", channelCount(record.deviceType())},
                {"updateRequired", record.updateRequired()},
                {"reportedAddress", record.ipText()}};
}

namespace
{
std::string padded(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}
} // namespace

std::string tableHeader()
{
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
    std::vector<int> muted;
    for (int channel = 1; channel <= channels && channel <= static_cast<int>(state.mutes.size()); ++channel)
        if (state.mutes[static_cast<std::size_t>(channel - 1)])
            muted.push_back(channel);
    return muted;
}

std::string channelRanges(const std::vector<int>& channels)
{
    if (channels.empty())
        return "none";
    std::string text;
    for (std::size_t i = 0; i < channels.size();)
    {
        std::size_t j = i;
        while (j + 1 < channels.size() && channels[j + 1] == channels[j] + 1)
            ++j;
        if (!text.empty())
            text += ",";
        text += std::to_string(channels[i]);
        if (j > i)
            text += "-" + std::to_string(channels[j]);
        i = j + 1;
    }
    return text;
}

Json stateJson(const FoundUnit& unit, bool connected, const UnitStateReport* state)
{
    Json json{{"unit", unitJson(unit)}, {"connected", connected}};
    if (state)
    {
        const int channels = channelCount(unit.record.deviceType());
        json["attenuationDb"] = state->attenuationCode == 0 ? 0.0 : state->attenuationDb(); // never -0
        json["attenuationCode"] = state->attenuationCode;
        json["muted"] = mutedChannels(*state, channels);
        Json mutes = Json::array();
        for (int channel = 0; channel < channels; ++channel)
            mutes.push_back(static_cast<bool>(state->mutes[static_cast<std::size_t>(channel)]));
        json["mutes"] = mutes;
    }
    return json;
}

std::string stateText(const FoundUnit& unit, bool connected, const UnitStateReport* state)
{
    std::ostringstream text;
    text << unitLabel(unit) << "\n";
    text << "  connection   " << (connected ? "connected" : "not connected") << "\n";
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
    std::snprintf(buffer, sizeof buffer, "%.1f dB", db == 0.0 ? 0.0 : db);
    return buffer;
}

std::string timestampUtc(std::chrono::system_clock::time_point when)
{
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[40];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(buffer + length, sizeof buffer - length, ".%03dZ", static_cast<int>(millis));
    return buffer;
}

std::string dumpLine(const Json& json)
{
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}
} // namespace UnitFormat

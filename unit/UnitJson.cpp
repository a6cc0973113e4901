/*
 * Turns units, unit states and events into ordered JSON objects, building the larger forms from
 * the smaller. A state nests the unit object, and a state event copies the state's keys to its own
 * top level. Insertion order decides key order in the output, so moving an assignment changes what
 * readers see. dumpLine then makes the finished object into text.
 */
#include "unit/UnitJson.h"

#include "protocol/Attenuation.h"
#include "protocol/DeviceModel.h"

#include <cstdio>
#include <ctime>

namespace UnitJson
{
Json unit(const FoundUnit& unit)
{
    const auto& record = unit.record;
    return Json{{"address", unit.address},
                {"mac", record.macText()},
                {"name", record.unitName()},
                {"deviceType", record.deviceType()},
                {"model", DeviceModel::modelName(record.deviceType())},
                {"channels", DeviceModel::channelCount(record.deviceType())},
                {"updateRequired", record.updateRequired()},
                {"reportedAddress", record.ipText()}};
}

std::vector<int> mutedChannels(const UnitStateReport& state, int channels)
{
    std::vector<int> muted;
    // Stops at the shorter of the unit's channel count and the report's list. Mutes of true,
    // false, true with 16 channels give 1 and 3.
    for (int channel = 1; channel <= channels && channel <= static_cast<int>(state.mutes.size()); ++channel)
        if (state.mutes[static_cast<std::size_t>(channel - 1)])
            muted.push_back(channel);
    return muted;
}

Json state(const FoundUnit& found, bool connected, const UnitStateReport* report)
{
    Json json{{"unit", unit(found)}, {"connected", connected}};
    // Without a report the object ends after "connected", so readers must test for the state keys.
    if (report != nullptr)
    {
        const int channels = DeviceModel::channelCount(found.record.deviceType());
        json["attenuationDb"] = Attenuation::toDb(report->attenuationCode);
        json["attenuationCode"] = report->attenuationCode;
        json["muted"] = mutedChannels(*report, channels);
        // Position 0 here is channel 1, whereas "muted" holds the channel numbers themselves.
        Json mutes = Json::array();
        for (int channel = 0; channel < channels; ++channel)
            mutes.push_back(static_cast<bool>(report->mutes[static_cast<std::size_t>(channel)]));
        json["mutes"] = mutes;
    }
    return json;
}

Json state(const UnitView& view)
{
    // Passes a pointer into the view's optional, or null when it is empty; it is used only during
    // this call.
    return state(view.found, view.connected(), view.reported ? &*view.reported : nullptr);
}

Json event(const UnitEvent& event, bool withSequence)
{
    Json json{{"time", timestampUtc(event.time)}, {"event", eventKindName(event.kind)}};
    switch (event.kind)
    {
    case UnitEvent::Kind::LinkUp:
    case UnitEvent::Kind::LinkDown:
        // Taken from the event kind, not from the link state in the view.
        json["connected"] = event.kind == UnitEvent::Kind::LinkUp;
        json["unit"] = unit(event.unit.found);
        break;
    case UnitEvent::Kind::StateReported:
    {
        // Named: items() of a temporary would point into a destroyed object.
        const Json unitState = state(event.unit);
        for (const auto& [key, value] : unitState.items())
            json[key] = value;
    }
    break;
    case UnitEvent::Kind::Snapshot:
        json["snapshot"] = event.snapshot;
        json["modified"] = event.modified;
        break;
    default:
        if (event.hasUnit())
            json["unit"] = unit(event.unit.found);
        // Id 0 means the event belongs to no change, so both keys are left out. A change just sent
        // has no outcome yet.
        if (event.changeId != 0)
        {
            json["changeId"] = event.changeId;
            if (event.kind != UnitEvent::Kind::ChangeSent)
                json["outcome"] = outcomeName(event.outcome);
        }
        if (!event.origin.empty())
            json["origin"] = event.origin;
        if (!event.message.empty())
            json["message"] = event.message;
        break;
    }
    // Added after the switch so that it stays last for every kind.
    if (withSequence)
        json["sequence"] = event.sequence;
    return json;
}

std::string timestampUtc(std::chrono::system_clock::time_point when)
{
    // Keeps only the part below one second: 5123 ms gives 123, and the format below pads 7 to
    // "007".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[40];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    // strftime returns the length without the terminator, so the milliseconds overwrite that
    // terminator and continue the same string.
    std::snprintf(buffer + length, sizeof buffer - length, ".%03dZ", static_cast<int>(millis));
    return buffer;
}

std::string dumpLine(const Json& json)
{
    // Indent -1 keeps the output on one line. The default error handler would throw on invalid
    // UTF-8.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}
} // namespace UnitJson

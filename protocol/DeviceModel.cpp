/*
 * Maps a device type number to the unit's kind, channel count and name; the three functions test
 * the types separately, so a new Oru model has to be added to each.
 */
#include "protocol/DeviceModel.h"

#include "protocol/VornDeviceTypes.h"

namespace DeviceModel
{
bool isOru(int32_t deviceType)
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
} // namespace DeviceModel

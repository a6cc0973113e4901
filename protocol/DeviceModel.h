#pragma once

#include <cstdint>
#include <string>

// What kind of unit a device type names: whether it is an Oru unit that is listed and controlled,
// how many channels it has and what it is called.
namespace DeviceModel
{
constexpr int maxChannels = 24;

bool isOru(int32_t deviceType);
int channelCount(int32_t deviceType); // 16, 24, or 0 for other kinds
std::string modelName(int32_t deviceType);
} // namespace DeviceModel

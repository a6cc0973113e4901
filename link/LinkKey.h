#pragma once

#include "protocol/VornDeviceTypes.h"

#include <cstddef>
#include <functional>
#include <string>

// Names one control link: a unit's kind and its identifier (its MAC text in practice). The same
// identifier under two device types names two links.
struct LinkKey
{
    VornDeviceTypes deviceType;
    std::string unitId;

    bool operator==(const LinkKey& other) const
    {
        return deviceType == other.deviceType && unitId == other.unitId;
    }
    bool operator!=(const LinkKey& other) const { return !(*this == other); }
};

namespace std
{
template <> struct hash<LinkKey>
{
    size_t operator()(const LinkKey& key) const noexcept
    {
        return (hash<string>()(key.unitId) << 1) ^ static_cast<size_t>(key.deviceType);
    }
};
} // namespace std

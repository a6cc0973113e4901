#pragma once

#include "protocol/MacAddress.h"
#include "protocol/MessageCatalogue.h"

#include <array>
#include <cstdint>

// The 18-byte heartbeat: header (body 6, type 0, the link's device type) and the link's MAC bytes.
// A unit answers with the same bytes.
std::array<uint8_t, HeartbeatRequestSize> makeHeartbeatRequest(int32_t deviceType, const MacBytes& macBytes);

#pragma once

#include "protocol/MessageCatalogue.h"

#include <array>
#include <cstdint>
#include <string>

// Requests of the discovery service (port 51000).

// Header only, device type "any": 00 00 00 00 ED AC EF 0D 00 00 FF FF.
std::array<uint8_t, DiscoverRequestSize> makeDiscoverRequest();

// Header and a 31-byte name field: at most 30 name bytes reach the unit, always followed by a 0.
// The bytes are sent unchanged.
std::array<uint8_t, SetNameRequestSize> makeSetNameRequest(const std::string& name, int32_t deviceType);

// Header only; the unit gives no reply.
std::array<uint8_t, IdentifyRequestSize> makeIdentifyRequest(int32_t deviceType);

// The name carried in a set-name body: its bytes up to the first NUL or the end of the field.
std::string nameFromSetNameBody(const uint8_t* body, std::size_t length = SetNameBodySize);

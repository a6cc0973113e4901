#pragma once

#include <boost/endian/conversion.hpp>

#include <cstdint>

// Wire integers are little-endian whatever the host; these read and write them at any alignment.
inline uint16_t readU16Le(const uint8_t* in)
{
    return boost::endian::load_little_u16(in);
}

inline uint32_t readU32Le(const uint8_t* in)
{
    return boost::endian::load_little_u32(in);
}

inline void writeU16Le(uint8_t* out, uint16_t value)
{
    boost::endian::store_little_u16(out, value);
}

inline void writeU32Le(uint8_t* out, uint32_t value)
{
    boost::endian::store_little_u32(out, value);
}

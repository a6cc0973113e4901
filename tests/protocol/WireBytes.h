#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

// Hex text such as "ED AC EF 0D" to bytes, so wire examples read as they are written down.
inline std::vector<uint8_t> hexBytes(const std::string& text)
{
    std::istringstream in(text);
    std::vector<uint8_t> bytes;
    unsigned value = 0;
    while (in >> std::hex >> value)
        bytes.push_back(static_cast<uint8_t>(value));
    return bytes;
}

template <typename Container> std::vector<uint8_t> toVector(const Container& bytes, std::size_t length)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

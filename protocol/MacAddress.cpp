/*
 * Formats six raw bytes as text; the caller must pass a pointer to at least six readable bytes.
 */
#include "protocol/MacAddress.h"

std::string macToText(const uint8_t* six)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // Twelve digits and five colons.
    text.reserve(17);
    for (std::size_t i = 0; i < 6; ++i)
    {
        if (i != 0)
            text += ':';
        text += digits[six[i] >> 4];
        text += digits[six[i] & 0x0F];
    }
    return text;
}

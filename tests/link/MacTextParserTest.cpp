/*
 * Runs parseMacText over a table of texts and compares the six bytes it returns. A refused text is
 * expected to give all zeroes, just as the all-zero address does, so the result alone cannot tell
 * the two apart.
 */
#include "link/MacTextParser.h"

#include <gtest/gtest.h>

namespace
{
struct MacCase
{
    const char* text;
    MacBytes expected;
};

const MacBytes zero{};
const MacBytes sample{0x00, 0x1B, 0x2C, 0x0A, 0xFF, 0x03};

// The text "001b:2c:0a:ff:03:" has the right 17 characters, so only its misplaced separators can
// get it refused.
const MacCase macCases[] = {
    {"00:1b:2c:0a:ff:03", sample},
    {"00-1B-2C-0A-FF-03", sample},
    {"00:1B:2c:0A:fF:03", sample},
    {"a0:b1:c2:d3:e4:f5", {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}},
    {"ff:ff:ff:ff:ff:fe", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
    {"00:1B-2C:0A:FF:03", zero}, // mixed separators
    {"ff:ff:ff:ff:ff:ff", zero}, // broadcast, any case
    {"FF-FF-FF-FF-FF-FF", zero},
    {"00:00:00:00:00:00", zero},
    {"00-00-00-00-00-00", zero},
    {"00:1b:2c:0a:ff:0", zero},   // 16 characters
    {"00:1b:2c:0a:ff:034", zero}, // 18 characters
    {"00:1b:2c:0a:fG:03", zero},
    {"00.1b.2c.0a.ff.03", zero},
    {"001b:2c:0a:ff:03:", zero},
    {"", zero},
};
} // namespace

TEST(LinkMacText, ParsesValidTextsAndZeroesEverythingElse)
{
    for (const MacCase& c : macCases)
        EXPECT_EQ(parseMacText(c.text), c.expected) << "\"" << c.text << "\"";
}

#include "cli/osc/OscAddressSpace.h"
#include "log/RateLimitedLog.h"

#include <gtest/gtest.h>
#include <lo/lo.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{
// Three units: two 24-channel ones and a 16-channel one.
std::vector<OscUnitView> threeUnitViews()
{
    return {{{"Stage-Left", "127.77.0.1", "02007f4d0001", "02007F4D0001"}, 24},
            {{"Stage_Right", "127.77.0.2", "02007f4d0002", "02007F4D0002"}, 24},
            {{"Booth", "127.77.0.3", "02007f4d0003", "02007F4D0003"}, 16}};
}

// Builds the message as liblo would hand it over after decoding, then dispatches it.
OscDispatch dispatchMessage(const std::string& path, lo_message message)
{
    const OscDispatch result =
        OscAddressSpace::dispatch(threeUnitViews(), path.c_str(), lo_message_get_types(message),
                                  lo_message_get_argv(message), lo_message_get_argc(message));
    lo_message_free(message);
    return result;
}

lo_message withInt(int value)
{
    lo_message message = lo_message_new();
    lo_message_add_int32(message, value);
    return message;
}

lo_message withFloat(float value)
{
    lo_message message = lo_message_new();
    lo_message_add_float(message, value);
    return message;
}
} // namespace

TEST(OscAddressSpace, UnitNamesLoseWhatAddressesCannotCarry)
{
    // The space and the # are replaced one by one, not merged, which gives two underscores before
    // the 2.
    EXPECT_EQ(OscAddressSpace::safeName("Stage Left #2"), "Stage_Left__2");
    EXPECT_EQ(OscAddressSpace::safeName("a/b*c?[d]{e},f"), "a_b_c__d__e__f");
    EXPECT_EQ(OscAddressSpace::safeName("Foyer-1.B"), "Foyer-1.B");
    // The two bytes are a single accented letter in UTF-8; replacement works per byte, so it
    // leaves two underscores.
    EXPECT_EQ(OscAddressSpace::safeName("Sc\xc3\xa8ne"), "Sc__ne");
    EXPECT_EQ(OscAddressSpace::macToken("00:1B:2c:0a:ff:03"), "001b2c0aff03");
}

TEST(OscAddressSpace, AttenuationGoesToTheNearerStepAndRefusesOutOfRange)
{
    // A code counts half-decibel steps below zero: -6.2 dB is 12.4 steps and gives 12, while -6.3
    // dB is 12.6 steps and gives 13. The range is judged on the decibel value before rounding,
    // since -127.51 would otherwise still round to 255 and 0.01 to 0.
    const struct
    {
        double decibels;
        bool accepted;
        int code;
    } cases[] = {{0.0, true, 0},
                 {-0.5, true, 1},
                 {-6.2, true, 12},
                 {-6.3, true, 13},
                 {-127.5, true, 255},
                 {-127.3, true, 255},
                 {0.01, false, 0},
                 {-127.51, false, 0},
                 {-300.0, false, 0},
                 {std::nan(""), false, 0},
                 {std::numeric_limits<double>::infinity(), false, 0}};
    for (const auto& c : cases)
    {
        // None of the accepted cases expects 77, so an accepted call that forgets to write its
        // result is noticed.
        uint8_t code = 77;
        EXPECT_EQ(OscAddressSpace::attenuationCodeFor(c.decibels, code), c.accepted) << c.decibels;
        if (c.accepted)
        {
            EXPECT_EQ(code, c.code) << c.decibels;
        }
    }
}

TEST(OscAddressSpace, UnitsAreSelectedByNameIpMacOrPattern)
{
    // The expected indices are in unit list order, not in the order a pattern names them:
    // {Booth,Stage-Left} gives 0 and then 2. The last row shows that the leading oru part may be a
    // pattern as well.
    const struct
    {
        const char* path;
        std::vector<std::size_t> units;
    } cases[] = {
        {"/oru/Stage-Left/mute/all", {0}},
        {"/oru/127.77.0.2/mute/all", {1}},
        {"/oru/02007f4d0003/mute/all", {2}},
        {"/oru/02007F4D0003/mute/all", {2}},
        {"/oru/*/mute/all", {0, 1, 2}},
        {"/oru/Stage?*/mute/all", {0, 1}},
        {"/oru/{Booth,Stage-Left}/mute/all", {0, 2}},
        {"/oru/127.77.0.[2-3]/mute/all", {1, 2}},
        {"/*/Booth/mute/all", {2}},
    };
    for (const auto& c : cases)
    {
        const OscDispatch result = dispatchMessage(c.path, withInt(1));
        std::vector<std::size_t> units;
        for (const auto& action : result.actions)
        {
            EXPECT_EQ(action.kind, OscAction::Kind::Mute);
            EXPECT_TRUE(action.muted);
            // "All" covers just the channels the unit has: 16 bits for Booth at index 2, 24 bits
            // for the other two.
            EXPECT_EQ(action.channelMask, action.unit == 2 ? 0xFFFFu : 0xFFFFFFu) << c.path;
            units.push_back(action.unit);
        }
        EXPECT_EQ(units, c.units) << c.path;
        EXPECT_TRUE(result.refusals.empty()) << c.path;
    }
}

TEST(OscAddressSpace, ChannelsAndValueTypes)
{
    // Channels count from 1 and mask bits from 0, so channel 3 is bit 2. A float of exactly 1 is
    // as good as an integer 1.
    auto single = dispatchMessage("/oru/Booth/mute/3", withFloat(1.0f));
    ASSERT_EQ(single.actions.size(), 1u);
    EXPECT_EQ(single.actions[0].channelMask, 1u << 2);

    // An OSC false has a type tag but no argument bytes, so the value has to be taken from the
    // type string.
    lo_message falseValue = lo_message_new();
    lo_message_add_false(falseValue);
    // The pattern matches channels 10, 11 and 12, which are bits 9 to 11, hence three ones shifted
    // by 9.
    auto unmute = dispatchMessage("/oru/Stage-Left/mute/1[0-2]", falseValue);
    ASSERT_EQ(unmute.actions.size(), 1u);
    EXPECT_FALSE(unmute.actions[0].muted);
    EXPECT_EQ(unmute.actions[0].channelMask, 0x7u << 9);

    // Channel 20 exists on the 24-channel units only.
    auto twenty = dispatchMessage("/oru/*/mute/20", withInt(1));
    // Booth is passed over silently because other units matched; a channel that fits none of the
    // chosen units is refused, as the case with channel 17 below shows.
    ASSERT_EQ(twenty.actions.size(), 2u);
    EXPECT_TRUE(twenty.refusals.empty());

    auto attenuation = dispatchMessage("/oru/Booth/attenuation", withFloat(-6.3f));
    ASSERT_EQ(attenuation.actions.size(), 1u);
    EXPECT_EQ(attenuation.actions[0].kind, OscAction::Kind::Attenuation);
    EXPECT_EQ(attenuation.actions[0].attenuationCode, 13);

    auto scan = dispatchMessage("/oru/scan", lo_message_new());
    ASSERT_EQ(scan.actions.size(), 1u);
    EXPECT_EQ(scan.actions[0].kind, OscAction::Kind::Scan);
    auto release = dispatchMessage("/oru/Booth/identify", withFloat(0.0f)); // a button's release
    // A zero is valid input that asks for nothing, so it yields neither an action nor a refusal.
    EXPECT_TRUE(release.actions.empty());
    EXPECT_TRUE(release.refusals.empty());
    auto press = dispatchMessage("/oru/Booth/identify", withInt(1));
    ASSERT_EQ(press.actions.size(), 1u);
    EXPECT_EQ(press.actions[0].kind, OscAction::Kind::Identify);
}

TEST(OscAddressSpace, BadInputIsRefusedWithoutActions)
{
    const auto twoInts = []
    {
        lo_message message = lo_message_new();
        lo_message_add_int32(message, 1);
        lo_message_add_int32(message, 1);
        return message;
    };
    const auto text = []
    {
        lo_message message = lo_message_new();
        lo_message_add_string(message, "on");
        return message;
    };
    const struct
    {
        const char* path;
        lo_message message;
    } cases[] = {
        {"/oru/Booth/mute/1", withInt(2)},           // out of range
        {"/oru/Booth/mute/1", withFloat(0.5f)},      // neither 1 nor 0
        {"/oru/Booth/mute/1", text()},               // wrong type
        {"/oru/Booth/mute/1", twoInts()},            // wrong count
        {"/oru/Booth/mute/1", lo_message_new()},     // no value
        {"/oru/Booth/mute/17", withInt(1)},          // a 16-channel unit has no channel 17
        {"/oru/Booth/mute/0", withInt(1)},           // channels count from 1
        {"/oru/Nobody/mute/1", withInt(1)},          // unknown unit
        {"/oru/Booth/attenuation", withFloat(3.0f)}, // above 0 dB
        {"/oru/Booth/attenuation", withFloat(-128.0f)},
        {"/oru/Booth/attenuation", text()},
        {"/oru/Booth/volume", withInt(1)}, // unknown address
        {"/oru/Booth", withInt(1)},
        {"/oru", withInt(1)},
        {"/other/Booth/mute/1", withInt(1)},
        {"oru/Booth/mute/1", withInt(1)},
        {"/oru//mute/1", withInt(1)},
        {"/oru/units", twoInts()},
        {"/oru/Booth/refresh", text()},
        {"/oru/[/mute/1", withInt(1)}, // an unclosed pattern
        {"/oru/{Booth/mute/1", withInt(1)},
    };
    for (const auto& c : cases)
    {
        const OscDispatch result = dispatchMessage(c.path, c.message);
        EXPECT_TRUE(result.actions.empty()) << c.path;
        EXPECT_FALSE(result.refusals.empty()) << c.path;
    }
    const OscDispatch noTypes =
        OscAddressSpace::dispatch(threeUnitViews(), "/oru/Booth/mute/1", nullptr, nullptr, 0);
    EXPECT_TRUE(noTypes.actions.empty());
}

TEST(RateLimitedLogTest, AFloodLeavesAFewLinesAndCountsTheRest)
{
    std::vector<std::string> lines;
    // The allowance is a burst of 20 lines that refills at 5 lines per second. The callback holds
    // a reference to lines, which is declared first and so outlives the log.
    RateLimitedLog log([&](const std::string& line) { lines.push_back(line); }, 5.0, 20.0);
    // All calls in the flood get this same time point, so nothing refills meanwhile and exactly 20
    // of the 10000 lines pass, leaving 9980 suppressed.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i)
        log.log("bad packet", start);
    EXPECT_EQ(lines.size(), 20u);
    EXPECT_EQ(log.suppressedTotal(), 9980u);

    log.log("bad packet", start + std::chrono::seconds(1)); // five lines' worth of time later
    ASSERT_EQ(lines.size(), 21u);
    // The count travels inside the next line that passes instead of taking a line of its own,
    // which is why the size grew by just one.
    EXPECT_NE(lines.back().find("9980 similar lines left out"), std::string::npos);
}

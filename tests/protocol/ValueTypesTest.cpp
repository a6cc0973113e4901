// The values every front end takes from users, checked by one set of rules: channel sets, attenuation
// (exact, nearest step), unit names and device models, and the one packing of a state.
#include "protocol/Attenuation.h"
#include "protocol/ChannelSet.h"
#include "protocol/DeviceModel.h"
#include "protocol/UnitNameRules.h"
#include "protocol/UnitStateReport.h"
#include "protocol/VornDeviceTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(ValueTypes, ChannelSetsAreParsedOrRefusedWithAMessageThatSaysWhy)
{
    struct Case
    {
        const char* text;
        std::vector<int> channels; // empty: refused
        const char* refusalMentions;
    };
    // Duplicates collapse and the result is sorted, so "2,2,1" gives 1 and 2. A reversed range is
    // refused, not swapped, and "all" cannot be combined with numbers. 25 is a number without a
    // channel, but 1000 is already refused as not being a channel number, so the two messages
    // differ.
    const Case cases[] = {
        {"3", {3}, ""},
        {"1,2,5-8", {1, 2, 5, 6, 7, 8}, ""},
        {"2,2,1", {1, 2}, ""},
        {"24", {24}, ""},
        {"0", {}, "channel 0 does not exist"},
        {"25", {}, "channel 25 does not exist"},
        {"8-5", {}, "runs backwards"},
        {"", {}, "no channel given"},
        {"1,,2", {}, "'' is not a channel number"},
        {"a", {}, "'a' is not a channel number"},
        {"all,1", {}, "is not a channel number"},
        {"1000", {}, "is not a channel number"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const auto parsed = ChannelSet::parse(c.text);
        if (c.channels.empty())
        {
            ASSERT_FALSE(parsed);
            EXPECT_NE(parsed.error().find(c.refusalMentions), std::string::npos) << parsed.error();
            // Whatever the reason, a refusal also has to mention that "all" is possible.
            EXPECT_NE(parsed.error().find("or all"), std::string::npos) << parsed.error();
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed.value().channels(), c.channels);
    }

    // "all" has no fixed size: it becomes 16 or 24 channels depending on the unit asked about. In
    // the mask, bit 0 is channel 1, so 16 channels give 0xFFFF.
    const auto all = ChannelSet::parse("all").value();
    EXPECT_EQ(all.forUnit(16, "u").value().size(), 16u);
    EXPECT_EQ(all.maskForUnit(16), 0xFFFFu);
    EXPECT_EQ(all.maskForUnit(24), 0xFFFFFFu);
    // forUnit refuses the whole set if one channel is beyond the unit, and names the unit in the
    // error.
    const auto beyond = ChannelSet::parse("16,17").value().forUnit(16, "Stage Left");
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), "channel 17 does not exist: Stage Left has channels 1 to 16");
    // maskForUnit drops channel 17 without an error and keeps channel 16 as bit 15. A caller that
    // must report bad channels needs forUnit.
    EXPECT_EQ(ChannelSet::parse("16,17").value().maskForUnit(16), 1u << 15);
}

TEST(ValueTypes, AttenuationIsExactFromTextAndApiNumbersAndNearestFromFaders)
{
    struct Case
    {
        double decibels;
        int exact;   // -1: refused
        int nearest; // -1: refused
    };
    // The code is the decibel value times -2. -12.3 gives 24.6, so the nearest code is 25 but
    // there is no exact one; -12.2 gives 24.4 and so 24. The range is tested before rounding: 0.1
    // and -127.6 would round to 0 and 255 but are refused, not clamped. NaN and infinity must be
    // refused too, as converting them to an integer is undefined.
    const Case cases[] = {
        {0.0, 0, 0},
        {-0.0, 0, 0},
        {-0.5, 1, 1},
        {-12.5, 25, 25},
        {-127.5, 255, 255},
        {-12.3, -1, 25},
        {-12.2, -1, 24},
        {-0.24, -1, 0},
        {0.1, -1, -1},
        {-127.6, -1, -1},
        {-200.0, -1, -1},
        {std::nan(""), -1, -1},
        {-std::numeric_limits<double>::infinity(), -1, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.decibels);
        const auto exact = Attenuation::exactCode(c.decibels);
        // -1 can stand for a refusal because valid codes run from 0 to 255.
        EXPECT_EQ(exact ? exact.value() : -1, c.exact);
        if (!exact)
        {
            EXPECT_NE(exact.error().find("0 to -127.5 dB in steps of 0.5 dB"), std::string::npos)
                << exact.error();
        }
        const auto nearest = Attenuation::nearestCode(c.decibels);
        EXPECT_EQ(nearest ? *nearest : -1, c.nearest);
    }

    // Text is held to a stricter form than numbers. "-.5", "-5e0" and " -1" have values that would
    // be allowed, but a missing leading digit, an exponent or a leading space is refused.
    const std::pair<const char*, int> texts[] = {
        {"0", 0},  {"-0", 0},    {"-12.5", 25}, {"-12.50", 25}, {"-127.5", 255}, {"-12.3", -1},
        {"3", -1}, {"-128", -1}, {"-.5", -1},   {"-5e0", -1},   {"nan", -1},     {" -1", -1}};
    for (const auto& [text, code] : texts)
    {
        SCOPED_TRACE(text);
        const auto parsed = Attenuation::parseExact(text);
        EXPECT_EQ(parsed ? parsed.value() : -1, code);
        if (!parsed)
        {
            EXPECT_EQ(parsed.error(),
                      std::string("attenuation '") + text +
                          "' is not allowed: give 0 to -127.5 dB in steps of 0.5 dB (for example -12.5)");
        }
    }
    EXPECT_EQ(Attenuation::toDb(0), 0.0);
    // 0 × -0.5 is negative zero in floating point. It compares equal to 0.0, so the line above
    // cannot notice it, yet it would print as "-0".
    EXPECT_FALSE(std::signbit(Attenuation::toDb(0)));
    EXPECT_EQ(Attenuation::toDb(255), -127.5);
}

TEST(ValueTypes, UnitNamesFollowTheRenameRules)
{
    EXPECT_FALSE(UnitNameRules::whyNotAllowed("Stage Left"));
    EXPECT_FALSE(UnitNameRules::whyNotAllowed(std::string(29, 'x')));
    // The user limit is 29 characters, one below the 30 that a set name request can carry.
    // Forbidden characters are listed in the message, and a control character is shown as its hex
    // code so that it is visible.
    const std::pair<std::string, const char*> refused[] = {{"", "at least one character"},
                                                           {std::string(30, 'x'), "at most 29"},
                                                           {"Bad#Name!", "may not have: # !"},
                                                           {"tab\there", "\\x09"}};
    for (const auto& [name, mentions] : refused)
    {
        const auto why = UnitNameRules::whyNotAllowed(name);
        ASSERT_TRUE(why) << name;
        EXPECT_NE(why->find(mentions), std::string::npos) << *why;
    }
}

TEST(ValueTypes, DeviceModelsAndTheOnePackingOfAState)
{
    EXPECT_TRUE(DeviceModel::isOru(DeviceTypeOru16));
    // Unknown device types are answered, not treated as errors: they have zero channels and a name
    // made from their number.
    EXPECT_FALSE(DeviceModel::isOru(3));
    EXPECT_EQ(DeviceModel::channelCount(DeviceTypeOru24), 24);
    EXPECT_EQ(DeviceModel::channelCount(7), 0);
    EXPECT_EQ(DeviceModel::modelName(DeviceTypeOru16), "Kivaron Oru16");
    EXPECT_EQ(DeviceModel::modelName(7), "device type 7");

    UnitStateReport state;
    // Sets the first and last channel to catch an offset error at either end. A mute is written as
    // exactly 1, although the reader accepts any non-zero byte.
    state.mutes[0] = state.mutes[23] = true;
    state.attenuationCode = 25;
    const auto item = state.toTxItem();
    EXPECT_EQ(item.messageType, UnitStateMessage);
    EXPECT_EQ(item.body[0], 1);
    EXPECT_EQ(item.body[1], 0);
    EXPECT_EQ(item.body[23], 1);
    EXPECT_EQ(item.body[UnitStateAttenuationOffset], 25);
}

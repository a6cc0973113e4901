// The values oru accepts before anything goes on the network: targets, channels, dB values, names.
#include "cli/CliError.h"
#include "cli/Targets.h"
#include "cli/UnitFormat.h"
#include "cli/ValueRules.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace
{
// Gives the target rules a fixed interface list, so the results do not depend on the machine
// running the tests. The list is captured by value and stays usable after this function returns.
InterfaceSource interfaces(std::vector<InterfaceAddress> list)
{
    return [list] { return list; };
}

std::vector<std::string> texts(const std::vector<boost::asio::ip::address_v4>& addresses)
{
    std::vector<std::string> result;
    for (const auto& address : addresses)
        result.push_back(address.to_string());
    return result;
}

// Turns a refusal into its exit code. A call that throws nothing yields ExitSuccess, so a wrongly
// accepted value fails the comparison with ExitUsage. Exceptions other than CliError pass through
// and fail the test.
template <typename Call> ExitCode exitCodeOf(Call call)
{
    try
    {
        call();
    }
    catch (const CliError& error)
    {
        return error.exitCode();
    }
    return ExitSuccess;
}
} // namespace

TEST(CliTargets, AddressesBlocksAndInterfacesExpandInOrderEachOnce)
{
    // eth0 appears once per address family and must still expand from its IPv4 entry.
    const auto machine = interfaces({{"lo", AF_INET, "127.0.0.1", true},
                                     {"eth0", AF_INET, "192.0.2.10", false},
                                     {"eth0", AF_INET6, "", false},
                                     {"wlan0", AF_INET6, "", false}});
    struct Case
    {
        std::vector<std::string> targets;
        std::size_t count;
        std::string first;
        std::string last;
    };
    const Case cases[] = {
        {{"127.77.0.5"}, 1, "127.77.0.5", "127.77.0.5"},
        {{"127.77.0.5/32"}, 1, "127.77.0.5", "127.77.0.5"},
        {{"127.77.0.4/31"}, 2, "127.77.0.4", "127.77.0.5"},
        {{"127.77.0.7/30"}, 2, "127.77.0.5", "127.77.0.6"},
        {{"127.77.0.99/24"}, 254, "127.77.0.1", "127.77.0.254"},
        {{"127.77.0.0/16"}, 65534, "127.77.0.1", "127.77.255.254"},
        {{"eth0"}, 253, "192.0.2.1", "192.0.2.254"}, // the app's /24, own address left out
        {{"lo"}, 253, "127.0.0.2", "127.0.0.254"},   // named explicitly, loopback is scanned too
        {{"127.77.0.3", "127.77.0.0/30", "127.77.0.3"}, 3, "127.77.0.3", "127.77.0.2"}, // each once
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.targets.front());
        const auto expanded = texts(Targets::expand(c.targets, machine));
        // Has to stop the test on a mismatch, since front() and back() on an empty list are
        // undefined.
        ASSERT_EQ(expanded.size(), c.count);
        EXPECT_EQ(expanded.front(), c.first);
        EXPECT_EQ(expanded.back(), c.last);
    }
    // Count, first and last do not tell which address is absent from the middle, so the
    // interface's own one is looked for directly.
    const auto eth0 = texts(Targets::expand({"eth0"}, machine));
    EXPECT_EQ(std::count(eth0.begin(), eth0.end(), "192.0.2.10"), 0);
}

TEST(CliTargets, MalformedTargetsAreUsageErrors)
{
    // wlan0 is present but has no IPv4 address, while eth9 is not in the list at all; both are
    // refused alike. A /15 is one step wider than the /16 accepted above.
    const auto machine = interfaces({{"eth0", AF_INET, "192.0.2.10", false}, {"wlan0", AF_INET6, "", false}});
    for (const std::string target : {"127.77.0.0/15", "127.77.0.0/33", "127.77.0.0/", "127.77.0.0/x",
                                     "300.1.1.1", "127.77.0.1/24/1", "eth9", "wlan0", ""})
    {
        SCOPED_TRACE(target);
        EXPECT_EQ(exitCodeOf([&] { Targets::expand({target}, machine); }), ExitUsage);
    }
}

TEST(CliTargets, DefaultsAreTheAppsBlocksOfOwnNonLoopbackAddresses)
{
    const auto machine = interfaces({{"lo", AF_INET, "127.0.0.1", true},
                                     {"eth0", AF_INET, "192.0.2.10", false},
                                     {"eth1", AF_INET, "192.0.2.11", false},
                                     {"eth2", AF_INET, "192.0.2.10", false}, // same address twice: once
                                     {"eth3", AF_INET6, "", false}});
    // The eth0 block gives 253 addresses without .10 and the eth1 block 253 without .11. Merged,
    // they cover .1 to .254, which is 254.
    const auto defaults = texts(Targets::defaults(machine));
    // Each own address is left out of its own block only, so both are probed (from the other's block).
    EXPECT_EQ(defaults.size(), 254u);
    EXPECT_EQ(std::count(defaults.begin(), defaults.end(), "192.0.2.10"), 1);
    EXPECT_EQ(std::count(defaults.begin(), defaults.end(), "192.0.2.11"), 1);
    EXPECT_EQ(std::count_if(defaults.begin(), defaults.end(),
                            [](const std::string& a) { return a.rfind("127.", 0) == 0; }),
              0);
    // A machine with nothing but loopback gives an empty list here, not an error.
    EXPECT_TRUE(Targets::defaults(interfaces({{"lo", AF_INET, "127.0.0.1", true}})).empty());
}

TEST(CliValues, ChannelListsAcceptSinglesListsRangesAndAll)
{
    struct Case
    {
        const char* text;
        std::vector<int> channels;
    };
    // The result is sorted and free of repeats whatever the order typed: "2,2,1" becomes 1, 2. A
    // range may start and end on the same channel.
    const Case cases[] = {
        {"3", {3}}, {"1,2,5-8", {1, 2, 5, 6, 7, 8}}, {"24", {24}}, {"2,2,1", {1, 2}}, {"7-7", {7}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ValueRules::parseChannels(c.text).channels(), c.channels);
    }
    EXPECT_EQ(ValueRules::parseChannels("1-24").channels().size(), 24u);

    // "all" takes its meaning from the unit's channel count: 16 channels for one unit, up to
    // channel 24 for another.
    const auto all = ValueRules::parseChannels("all");
    EXPECT_EQ(ValueRules::channelsForUnit(all, 16, "u").size(), 16u);
    EXPECT_EQ(ValueRules::channelsForUnit(all, 24, "u").back(), 24);
    // Beyond the unit's own channels: refused once the unit is known.
    EXPECT_EQ(
        exitCodeOf([] { ValueRules::channelsForUnit(ValueRules::parseChannels("16,17"), 16, "Stage Left"); }),
        ExitUsage);
    EXPECT_EQ(ValueRules::channelsForUnit(ValueRules::parseChannels("16,17"), 24, "Monitor").size(), 2u);

    // The list covers both ends of 1 to 24, a reversed range, empty items, and "all" mixed with a
    // number. Blanks are not trimmed, so " 1" is refused.
    for (const char* bad : {"0", "25", "8-5", "", "1,,2", "a", "1-", "-3", "1.5", "all,1", " 1", "1000"})
    {
        SCOPED_TRACE(bad);
        EXPECT_EQ(exitCodeOf([&] { ValueRules::parseChannels(bad); }), ExitUsage);
    }
}

TEST(CliValues, AttenuationIsZeroToMinus127Point5InHalfDecibelStepsNeverRounded)
{
    // The code counts half-decibel steps below zero: -12.5 dB is 25 steps and -127.5 dB is 255.
    // Trailing zeros do not change the value, so "-12.50" is 25 as well.
    const std::pair<const char*, int> good[] = {{"0", 0},      {"-0", 0},    {"0.0", 0},     {"-0.5", 1},
                                                {"-12.5", 25}, {"-12", 24},  {"-12.50", 25}, {"-127.5", 255},
                                                {"-127", 254}, {"-1.000", 2}};
    for (const auto& [text, code] : good)
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(ValueRules::parseAttenuation(text), code);
    }
    // Values between two steps are refused, not moved to the nearest one: -12.25 lies between
    // codes 24 and 25. Positive values, exponents, hexadecimal and a unit suffix are refused too.
    for (const char* bad : {"-12.3", "-12.25", "-12.55", "0.5", "3", "-128", "-127.6", "-1000", "", "-",
                            "-.5", "-5.", "--5", "-5e0", "-0x5", "nan", "-12.5dB", " -1"})
    {
        SCOPED_TRACE(bad);
        try
        {
            ValueRules::parseAttenuation(bad);
            ADD_FAILURE() << "accepted";
        }
        catch (const CliError& error)
        {
            EXPECT_EQ(error.exitCode(), ExitUsage);
            const std::string message = error.what();
            // The message has to give both the range and the step, whichever of the two the value
            // broke.
            EXPECT_NE(message.find("0 to -127.5 dB"), std::string::npos) << message;
            EXPECT_NE(message.find("0.5 dB"), std::string::npos) << message;
        }
    }
}

TEST(CliValues, NamesFollowTheRenameDialogsRulesAndRefusalsNameTheOffendingCharacters)
{
    // 29 characters is the longest name accepted; the refused list below has one of 30.
    for (const std::string& good :
         std::vector<std::string>{"Stage Left", "a", "FOH_main-2.1", std::string(29, 'x')})
        EXPECT_NO_THROW(ValueRules::checkUnitName(good)) << good;

    struct Case
    {
        std::string name;
        std::string mentioned;
    };
    // Offending characters are listed with a blank between them, and those that do not print
    // appear as escapes. The check goes by bytes: the accented letter is two bytes in UTF-8 and is
    // reported as two entries.
    const Case bad[] = {{"Bad#Name!", "# !"},           {"tab\there", "\\x09"},
                        {"caf\xc3\xa9", "\\xc3 \\xa9"}, {std::string(30, 'x'), "at most 29"},
                        {"", "at least one"},           {"slash/back\\", "/ \\"}};
    for (const auto& c : bad)
    {
        SCOPED_TRACE(c.name);
        try
        {
            ValueRules::checkUnitName(c.name);
            ADD_FAILURE() << "accepted";
        }
        catch (const CliError& error)
        {
            EXPECT_EQ(error.exitCode(), ExitUsage);
            EXPECT_NE(std::string(error.what()).find(c.mentioned), std::string::npos) << error.what();
        }
    }
}

TEST(CliFormat, MutedChannelsReadAsRanges)
{
    EXPECT_EQ(UnitFormat::channelRanges({}), "none");
    EXPECT_EQ(UnitFormat::channelRanges({3}), "3");
    // Two neighbours already form a range, as 7 and 8 do, while a lone channel such as 5 stands by
    // itself.
    EXPECT_EQ(UnitFormat::channelRanges({1, 2, 3, 5, 7, 8}), "1-3,5,7-8");
    UnitStateReport state;
    // Indexes start at 0 and channels at 1, so these are channels 1, 16 and 17.
    state.mutes[0] = state.mutes[15] = state.mutes[16] = true;
    EXPECT_EQ(UnitFormat::mutedChannels(state, 16),
              (std::vector<int>{1, 16})); // 17 is not a channel of an Oru16
    EXPECT_EQ(UnitFormat::decibelText(-12.5), "-12.5 dB");
    // Negative zero would print with a minus sign under ordinary formatting; the text must not
    // show one.
    EXPECT_EQ(UnitFormat::decibelText(-0.0), "0.0 dB");
}

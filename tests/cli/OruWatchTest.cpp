// oru watch: follows a unit through a drop and its return, and ends cleanly on Ctrl-C.
#include "CliTestSupport.h"
#include "OruProcess.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace clitest;
using namespace std::chrono_literals;

namespace
{
// The next JSON event line that matches, skipping others.
std::optional<nlohmann::ordered_json> nextEvent(OruProcess& oru,
                                                const std::function<bool(const nlohmann::json&)>& matches,
                                                std::chrono::milliseconds timeout = 15s)
{
    // One deadline covers the whole search, so skipped lines do not extend it. They are consumed,
    // though: a later call cannot find them, so tests must ask for events in the order they
    // arrive.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const auto line = oru.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!line)
            return std::nullopt;
        const auto json = parseLine(*line);
        if (json.is_object() && matches(json))
            return json;
    }
    return std::nullopt;
}

auto connection(bool connected)
{
    // The event name is tested first, so "connected" is looked up only in connection events.
    return [connected](const nlohmann::ordered_json& j)
    { return j["event"] == "connection" && j["connected"] == connected; };
}
} // namespace

TEST(OruWatch, SeesAUnitDropAndReturnAndEndsCleanlyOnCtrlC)
{
    UnitSimulator sim;
    auto& watched = sim.addUnit(unit(address(20, 9), DeviceTypeOru16, "Watched"));
    sim.start();

    OruProcess oru({"watch", "--json", "--interval", "300", address(20, 9)});
    const auto up = nextEvent(oru, connection(true));
    ASSERT_TRUE(up) << oru.err();
    EXPECT_EQ((*up)["unit"]["address"], address(20, 9));
    const auto first = nextEvent(oru, [](const nlohmann::ordered_json& j) { return j["event"] == "state"; });
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["muted"], nlohmann::ordered_json::array());
    // Only the length is compared, 24 characters: a time with milliseconds and a closing Z.
    EXPECT_EQ((*first)["time"].get<std::string>().size(), std::string("2026-12-16T03:10:00.123Z").size());

    // A change made elsewhere shows up with the next poll.
    auto state = watched.state();
    // Index 4 is channel 5, as the event below numbers channels from 1.
    state.mutes[4] = 1;
    watched.setState(state);
    const auto changed =
        nextEvent(oru, [](const nlohmann::ordered_json& j) { return j["event"] == "state"; });
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["muted"], nlohmann::ordered_json::array({5}));

    // The unit drops off: the connection is reset and new ones are closed at once.
    watched.updateFaults([](SimFaults& faults) { faults.controlRefusal = SimRefusal::CloseAtOnce; });
    // The refusal must be in force before the reset, or the link could reconnect before it takes
    // effect.
    watched.resetControl();
    ASSERT_TRUE(nextEvent(oru, connection(false))) << oru.err();

    // ... and returns: the link reconnects by itself.
    watched.updateFaults([](SimFaults& faults) { faults.controlRefusal = SimRefusal::None; });
    ASSERT_TRUE(nextEvent(oru, connection(true))) << oru.err();
    // A fresh state must follow the reconnection even though nothing changed at the unit
    // meanwhile.
    ASSERT_TRUE(nextEvent(oru, [](const nlohmann::ordered_json& j) { return j["event"] == "state"; }));

    oru.signal(SIGINT);
    EXPECT_EQ(oru.finish(10s), 0) << oru.err();
    // The notice is looked for on standard error, apart from the JSON lines that nextEvent reads
    // from standard output.
    EXPECT_NE(oru.err().find("watching 1 unit"), std::string::npos);
}

TEST(OruWatch, WithoutUnitsWatchesEveryUnitOfTheTargetsForAGivenDuration)
{
    UnitSimulator sim;
    sim.addUnit(unit(address(21, 1), DeviceTypeOru16, "One"));
    sim.addUnit(unit(address(21, 2), DeviceTypeOru24, "Two"));
    sim.start();

    // A /29 spans hosts 1 to 6 of the block, so both units fall in it. --duration ends the run by
    // itself, so no signal is needed.
    const auto result = runOru({"watch", "-t", "127.77.21.0/29", "--duration", "2500", "--interval", "0"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto text = lines(result.out);
    int connected = 0;
    int states = 0;
    for (const auto& line : text)
    {
        // The leading space matters: "disconnected" holds "connected" too, but not after a space.
        connected += line.find(" connected") != std::string::npos ? 1 : 0;
        states += line.find("attenuation 0.0 dB, muted none") != std::string::npos ? 1 : 0;
    }
    // Two units, so two of each: a state line repeated without a change would raise the count and
    // fail.
    EXPECT_EQ(connected, 2) << result.out;
    EXPECT_EQ(states, 2) << result.out;
}

// oru mqtt and oru serve --mqtt as programs: what they refuse to start with, two servers of two sites
// meeting at one broker, and the broker's last will when a server dies.
#include "tests/cli/OruProcess.h"
#include "tests/mqtt/MqttTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>

namespace
{
using namespace mqtttest;

TEST(MqttCommandTest, RefusesUnsafeOrBrokenSetups)
{
    TempFolder folder;
    const std::string show = folder.file("show.json");
    const std::string open = folder.write("open-credentials", "username: oru\npassword: secret\n", 0644);
    const std::string pem = folder.write("some.pem", "not used\n");
    const std::string target = unitAddress(20, 1);
    struct Case
    {
        std::vector<std::string> arguments;
        const char* words;
    };
    const std::vector<Case> cases{
        {{"mqtt", "--broker", "mqtt://oru:secret@127.0.0.1"}, "--credentials"},
        {{"mqtt", "--broker", "http://127.0.0.1"}, "mqtt://"},
        {{"mqtt", "--broker", "mqtt://127.0.0.1:1", "--credentials", open}, "chmod 600"},
        {{"mqtt", "--broker", "mqtt://127.0.0.1:1", "--ca", pem}, "mqtts://"},
        {{"mqtt", "--broker", "mqtts://localhost:1", "--cert", pem}, "go together"},
        {{"mqtt", "--broker", "mqtt://127.0.0.1:1", "--site", "hall/a"}, "reserve"},
        {{"mqtt", "--broker", "mqtt://127.0.0.1:1", "--discovery-prefix", "ha/#"}, "wildcard"},
        {{"mqtt", "--show", show}, "--broker"},
        {{"serve", "--mqtt-site", "hall"}, "--mqtt URL"},
    };
    for (const auto& item : cases)
    {
        auto arguments = item.arguments;
        if (arguments.front() == "serve" ||
            std::find(arguments.begin(), arguments.end(), "--show") == arguments.end())
            arguments.insert(arguments.end(), {"--show", show});
        arguments.push_back(target);
        const OruResult result = runOru(arguments);
        EXPECT_EQ(result.exitCode, 2) << arguments[1] << " " << arguments[2] << ": " << result.err;
        EXPECT_NE(result.err.find(item.words), std::string::npos) << result.err;
    }
}

// `oru serve` with the MQTT bridge, on an address the system picks; stopped by its own id.
class Server
{
public:
    Server(const Broker& broker, const std::string& site, const std::string& target, const TempFolder& folder)
        : process(std::vector<std::string>{ORU_CLI_PATH, "serve", "--listen", "127.0.0.1:0", "--show",
                                           folder.file(site + ".json"), "--mqtt", broker.url(), "--mqtt-site",
                                           site, "--mqtt-discovery-prefix", "", target},
                  true)
    {
    }
    osctest::ChildProcess process;
};

TEST(MqttCommandTest, TwoServersOfTwoSitesMeetAtOneBrokerAndTheWillTellsWhenOneDies)
{
    Broker broker;
    UnitSimulator sim;
    sim.addUnit(osctest::unitAt(unitAddress(21, 1), DeviceTypeOru16, "Hall A desk"));
    sim.addUnit(osctest::unitAt(unitAddress(21, 2), DeviceTypeOru24, "Hall B stage"));
    sim.start();
    const std::string unitA = sim.units()[0]->macText();
    const std::string unitB = sim.units()[1]->macText();
    TempFolder folder;
    Subscriber states(broker, {"oru/+/units/+/state", "oru/+/status", "oru/+/units/+/set/result"});

    Server hallA(broker, "hall-a", unitAddress(21, 1), folder);
    Server hallB(broker, "hall-b", unitAddress(21, 2), folder);
    const auto reported = [&](const std::string& site, const std::string& mac)
    {
        return states.waitFor(
            [&](const Received& message)
            {
                return message.topic == "oru/" + site + "/units/" + mac + "/state" &&
                       message.json().contains("attenuationCode");
            });
    };
    ASSERT_TRUE(reported("hall-a", unitA)) << hallA.process.lines().size();
    ASSERT_TRUE(reported("hall-b", unitB));
    EXPECT_FALSE(states.waitForTopic("oru/hall-a/units/" + unitB + "/state", 0ms));

    // A command for one site reaches that site's unit only.
    ASSERT_EQ(publish(broker, "oru/hall-b/units/" + unitB + "/set", R"({"mute":[20]})"), 0);
    EXPECT_TRUE(osctest::waitForUnitState(sim, unitB,
                                          [](const SimUnitState& state) { return state.mutes[19] != 0; }));
    const auto result = states.waitForTopic("oru/hall-b/units/" + unitB + "/set/result");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->json()["status"], 200);
    ASSERT_EQ(publish(broker, "oru/hall-a/units/" + unitB + "/set", R"({"mute":[21]})"), 0);
    const auto elsewhere = states.waitForTopic("oru/hall-a/units/" + unitB + "/set/result");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->json()["status"], 404);

    // A server that dies leaves its status to the broker's last will; one that stops says so itself.
    const std::size_t from = states.messages().size();
    hallA.process.signalAndWait(SIGKILL, WaitLimit);
    EXPECT_TRUE(
        states.waitFor([](const Received& message)
                       { return message.topic == "oru/hall-a/status" && message.payload == "offline"; },
                       WaitLimit, from));
    const int status = hallB.process.signalAndWait(SIGTERM, WaitLimit);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(
        states.waitFor([](const Received& message)
                       { return message.topic == "oru/hall-b/status" && message.payload == "offline"; },
                       WaitLimit, from));
    Subscriber later(broker, {"oru/+/status"});
    for (const auto& message : later.messages())
    {
        EXPECT_TRUE(message.retained);
        EXPECT_EQ(message.payload, "offline") << message.topic;
    }
    EXPECT_EQ(later.messages().size(), 2u);
}
} // namespace

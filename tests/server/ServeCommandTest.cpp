// oru serve as a program: it serves the units it finds, runs the OSC bridge on the same model, and
// ends on SIGTERM.
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include <sys/wait.h>
#include <unistd.h>

using namespace servertest;

TEST(ServeCommand, OscAndTheWebShareOneModelOfTheUnits)
{
    UnitSimulator sim;
    for (const auto& config : twoUnits(121))
        sim.addUnit(config);
    sim.start();
    const auto folder =
        std::filesystem::temp_directory_path() / ("oru-serve-osc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    osctest::OscDump dump;
    const uint16_t oscPort = osctest::freeUdpPort();
    osctest::ChildProcess oru({ORU_PATH, "serve", "--listen", "127.0.0.1:0", "--show",
                               (folder / "show.json").string(), "--osc", std::to_string(oscPort),
                               "--feedback", "127.0.0.1:" + std::to_string(dump.port()),
                               osctest::testAddress(121, 1), osctest::testAddress(121, 2)},
                              true);
    // "oru: serving http://127.0.0.1:PORT/, OSC on port N; Ctrl-C ends"
    uint16_t port = 0;
    ASSERT_TRUE(oru.waitForLine(
        [&](const std::string& line)
        {
            std::smatch match;
            static const std::regex serving("serving http://127\\.0\\.0\\.1:([0-9]+)/");
            if (!std::regex_search(line, match, serving))
                return false;
            port = static_cast<uint16_t>(std::stoi(match[1]));
            return true;
        },
        WaitLimit))
        << [&]
    {
        std::string all;
        for (const auto& line : oru.lines())
            all += line + "\n";
        return all;
    }();
    WsClient page(port, "/api/ws");
    ASSERT_TRUE(page.open());
    // Both units reported through the model.
    for (std::size_t index = 0; index < 2; ++index)
        ASSERT_TRUE(page.waitFor(
            [&](const Json& m)
            {
                if (m["event"] == "sync")
                    for (const auto& unit : m["units"])
                        if (unit["unit"]["mac"] == sim.units()[index]->macText() && unit.contains("muted"))
                            return true;
                return m["event"] == "state" && m["unit"]["mac"] == sim.units()[index]->macText();
            },
            WaitLimit))
            << index;

    // OSC in, the web page sees it.
    std::size_t from = page.count();
    ASSERT_EQ(osctest::oscsend("127.0.0.1", oscPort, {"/oru/Booth/mute/3", "i", "1"}), 0);
    EXPECT_TRUE(page.waitFor([](const Json& m)
                             { return m["event"] == "state" && m["muted"] == Json::parse("[3]"); },
                             WaitLimit, from));
    // The web in, the OSC surface sees it.
    const std::size_t feedbackFrom = dump.lineCount();
    const auto changed = post(port, "/api/units/" + sim.units()[0]->macText(), R"({"mute": [6]})");
    EXPECT_EQ(changed.status, 200u) << changed.body;
    EXPECT_TRUE(dump.waitForValue("/oru/Stage_Left/mute/6", "1", WaitLimit, feedbackFrom));

    const int status = oru.signalAndWait(SIGTERM, WaitLimit);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    sim.stop();
    std::filesystem::remove_all(folder);
}

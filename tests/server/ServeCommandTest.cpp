// oru serve as a program: it serves the units it finds, runs the OSC bridge on the same model, and
// ends on SIGTERM.
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace servertest;

namespace
{
// The port from "oru: serving http://127.0.0.1:PORT/..."; 0 when the line does not come.
uint16_t servingPort(const osctest::ChildProcess& oru)
{
    // Holds the result and marks failure at once: the lambda writes it only after a match, so a
    // wait that runs out leaves 0, which both callers assert against.
    uint16_t port = 0;
    oru.waitForLine(
        [&](const std::string& line)
        {
            std::smatch match;
            static const std::regex serving("serving http://127\\.0\\.0\\.1:([0-9]+)/");
            if (!std::regex_search(line, match, serving))
                return false;
            port = static_cast<uint16_t>(std::stoi(match[1]));
            return true;
        },
        WaitLimit);
    return port;
}
} // namespace

TEST(ServeCommand, OscAndTheWebShareOneModelOfTheUnits)
{
    UnitSimulator sim;
    // The same 121 returns in the testAddress arguments below, which point the program at these
    // two simulated units.
    for (const auto& config : twoUnits(121))
        sim.addUnit(config);
    sim.start();
    const auto folder =
        std::filesystem::temp_directory_path() / ("oru-serve-osc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    osctest::OscDump dump;
    // The OSC port goes on the command line, so it has to be known before the program starts; the
    // web port is left at 0 and read back from the output.
    const uint16_t oscPort = osctest::freeUdpPort();
    osctest::ChildProcess oru({ORU_PATH, "serve", "--listen", "127.0.0.1:0", "--show",
                               (folder / "show.json").string(), "--osc", std::to_string(oscPort),
                               "--feedback", "127.0.0.1:" + std::to_string(dump.port()),
                               osctest::testAddress(121, 1), osctest::testAddress(121, 2)},
                              true);
    const uint16_t port = servingPort(oru);
    // The lambda runs only when the assertion fails; it puts what the program printed into the
    // message, as that is the best clue to why it did not start serving.
    ASSERT_NE(port, 0) << [&]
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
                // A unit may have reported before this page connected or may do so later. In the
                // first case its entry in the sync already has "muted", in the second a state
                // event follows, so both must count.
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
    // The unit's name goes into an OSC address with its space as an underscore: "Stage Left"
    // becomes Stage_Left.
    EXPECT_TRUE(dump.waitForValue("/oru/Stage_Left/mute/6", "1", WaitLimit, feedbackFrom));

    // A process killed by the signal itself would not count as exited, so this needs the program
    // to handle SIGTERM and return 0.
    const int status = oru.signalAndWait(SIGTERM, WaitLimit);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    sim.stop();
    std::filesystem::remove_all(folder);
}

namespace
{
// `oru passwd FILE ROLE` with `passphrase` on standard input: its exit code.
int passwd(const std::string& file, const std::string& role, const std::string& passphrase)
{
    // File and passphrase stand in single quotes in a shell command, so neither may hold one; the
    // role is unquoted and must be a plain word.
    const std::string command = "printf '%s\\n' '" + passphrase + "' | " + ORU_PATH + " passwd '" + file +
                                "' " + role + " 2>/dev/null";
    // A pipeline's status is that of its last command, so this is oru's exit code and not that of
    // printf.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string fileText(const std::string& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
} // namespace

TEST(ServeCommand, PasswdStoresHashesThatServeTakesAndClearLinesStillWorkWithAWarning)
{
    const auto folder = std::filesystem::temp_directory_path() / ("oru-passwd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string authFile = (folder / "auth").string();
    std::ofstream(authFile) << "# the crew\noperator: clear-operator-1\nviewer: clear-viewer-22\n";
    ::chmod(authFile.c_str(), 0600);

    EXPECT_EQ(passwd(authFile, "operator", "hashed-operator-3"), 0);
    const std::string converted = fileText(authFile);
    // rfind from position 0 gives 0 only when the text starts that way, so the comment line must
    // have survived above the new hash.
    EXPECT_EQ(converted.rfind("# the crew\noperator: $scrypt$ln=15,r=8,p=3$", 0), 0u) << converted;
    EXPECT_EQ(converted.find("clear-operator-1"), std::string::npos);
    EXPECT_NE(converted.find("\nviewer: clear-viewer-22\n"), std::string::npos);
    struct stat info
    {
    };
    ASSERT_EQ(::stat(authFile.c_str(), &info), 0);
    // The mask drops the file type bits. Rewriting the file must not open it to others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A short passphrase or an unknown role changes nothing.
    EXPECT_EQ(passwd(authFile, "viewer", "short"), 2);
    EXPECT_EQ(passwd(authFile, "admin", "long-enough-1"), 2);
    EXPECT_EQ(fileText(authFile), converted);

    osctest::ChildProcess oru({ORU_PATH, "serve", "--listen", "127.0.0.1:0", "--show",
                               (folder / "show.json").string(), "--auth-file", authFile, "127.0.0.1/32"},
                              true);
    const uint16_t port = servingPort(oru);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(oru.waitForLine(
        [&](const std::string& line)
        {
            return line.find("auth:3 holds a passphrase in clear text") != std::string::npos &&
                   line.find("oru passwd " + authFile + " viewer") != std::string::npos;
        },
        1s));
    // The new passphrase works through its hash and the untouched viewer line still works as clear
    // text, while the replaced one is refused.
    EXPECT_EQ(post(port, "/api/login", R"({"passphrase": "hashed-operator-3"})").json()["role"], "operator");
    EXPECT_EQ(post(port, "/api/login", R"({"passphrase": "clear-viewer-22"})").json()["role"], "viewer");
    EXPECT_EQ(post(port, "/api/login", R"({"passphrase": "clear-operator-1"})").status, 401u);
    // No request can end the server: a number beyond a double, then the server still answers.
    EXPECT_EQ(post(port, "/api/login", R"({"passphrase": 1e400})").status, 400u);
    // This request carries no login, so 401 is the right answer, and getting one shows that the
    // server is still running.
    EXPECT_EQ(get(port, "/api/session").status, 401u);
    const int status = oru.signalAndWait(SIGTERM, WaitLimit);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::filesystem::remove_all(folder);
}

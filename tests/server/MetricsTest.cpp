// GET /metrics of a real oru serve: Prometheus's own checker takes the page and a real Prometheus scrapes it;
// it counts the units, their changes and the server's answers, and only viewers, operators and the scraper's
// token read it.
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace servertest;

// A folder for one test's files, made on construction and removed with its contents on
// destruction. Declare it before the child processes that use it, so that they are ended before it
// goes.
struct TempFolder
{
    TempFolder()
    {
        // The process id keeps test programs running side by side apart, and the counter keeps
        // folders within one program apart: process 4321 gets oru-metrics-test-4321-1, then -2.
        path = (std::filesystem::temp_directory_path() /
                ("oru-metrics-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
                   .string();
        std::filesystem::create_directories(path);
    }
    ~TempFolder()
    {
        // The overload with an error code is used because a destructor must not throw; a folder
        // that cannot be removed is left behind.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    static inline int counter = 0;
    std::string path;
};

// oru serve in a child process on a port the system picks, and the lines it printed.
class Serve
{
public:
    // Returns once the server has announced its address, so `port` can be used at once; throws if
    // no such line comes within WaitLimit.
    explicit Serve(std::vector<std::string> arguments)
    {
        // Put in front, so the caller's options and unit addresses follow the program name and
        // subcommand.
        arguments.insert(arguments.begin(), {ORU_PATH, "serve", "--listen", "127.0.0.1:0"});
        process = std::make_unique<osctest::ChildProcess>(arguments, true);
        std::string serving;
        process->waitForLine(
            [&](const std::string& line)
            {
                const auto at = line.find("serving http://127.0.0.1:");
                if (at != std::string::npos)
                    serving = line.substr(at + 25);
                return at != std::string::npos;
            },
            WaitLimit);
        if (serving.empty())
            throw std::runtime_error("oru serve did not start");
        port = static_cast<uint16_t>(std::stoi(serving));
    }
    // The value after "PREFIX" in a line it printed.
    std::string printed(const std::string& prefix) const
    {
        // Only lines that begin with the prefix count, and the first one wins; the result is empty
        // if there is none. It looks at the lines collected so far and does not wait for more.
        for (const auto& line : process->lines())
            if (line.rfind(prefix, 0) == 0)
                return line.substr(prefix.size());
        return {};
    }
    std::unique_ptr<osctest::ChildProcess> process;
    uint16_t port = 0;
};

std::vector<std::pair<std::string, std::string>> bearerHeaders(const std::string& token)
{
    return {{"Authorization", "Bearer " + token}};
}

TEST(MetricsTest, ThePagePassesPromtoolAndCountsTheUnitsTheirChangesAndTheServer)
{
    UnitSimulator sim;
    // The quotes in the name test label escaping: the page has to show them with a backslash
    // before each.
    sim.addUnit(osctest::unitAt(osctest::testAddress(141, 1), DeviceTypeOru24, "Stage \"Left\""));
    sim.addUnit(osctest::unitAt(osctest::testAddress(141, 2), DeviceTypeOru16, "Booth"));
    sim.start();
    const std::string mac = sim.units()[1]->macText();
    TempFolder folder;
    Serve serve(
        {"--show", folder.file("show.json"), osctest::testAddress(141, 1), osctest::testAddress(141, 2)});

    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    // A unit's attenuationCode is awaited for both units before anything is changed. If the
    // deadline passes first, the loop just ends and the checks below decide the test.
    for (bool ready = false; !ready && std::chrono::steady_clock::now() < deadline;)
    {
        const Json units = get(serve.port, "/api/units").json();
        ready = units.is_array() && units.size() == 2;
        for (const auto& unit : units)
            ready = ready && unit.contains("attenuationCode");
        std::this_thread::sleep_for(50ms);
    }
    // The page is expected to count exactly one applied change for this unit and one 404, so
    // another change to it or another unknown path requested before the page is fetched would
    // break those numbers.
    ASSERT_EQ(post(serve.port, "/api/units/" + mac, R"({"mute":[2]})").status, 200u);
    EXPECT_EQ(get(serve.port, "/api/units/nothing").status, 404u);
    std::this_thread::sleep_for(1200ms); // a heartbeat or two answered

    const HttpResult page = get(serve.port, "/metrics");
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("content-type").rfind("text/plain; version=0.0.4", 0), 0u)
        << page.header("content-type");
    const std::string file = folder.file("metrics.txt");
    // The temporary stream closes at the end of this statement, so the whole page is on disk
    // before promtool reads it.
    std::ofstream(file) << page.body;
    // promtool takes the metrics on standard input, hence the shell and its redirection.
    EXPECT_EQ(
        osctest::runToEnd({"/bin/sh", "-c", std::string(PROMTOOL_PATH) + " check metrics < '" + file + "'"}),
        0)
        << page.body;

    const std::string& text = page.body;
    // Entries that end in a newline fix the value: "} 1\n" does not match a count of 10. Those
    // that end in a space only ask that the series is there, as its value differs from run to run.
    for (const std::string& expected : std::vector<std::string>{
             "oru_unit_connected{mac=\"" + mac + "\"} 1\n",
             "oru_unit_changes_total{mac=\"" + mac + "\",result=\"applied\"} 1\n",
             "oru_unit_reconnects_total{mac=\"" + mac + "\"} 0\n",
             "oru_http_requests_total{code=\"404\"} 1\n", "name=\"Stage \\\"Left\\\"\"",
             "oru_unit_heartbeat_rtt_seconds_bucket{mac=\"" + mac + "\",le=\"+Inf\"} ",
             "oru_unit_heartbeat_age_seconds{mac=\"" + mac + "\"} ", "oru_live_clients 0\n",
             "process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds "})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

TEST(MetricsTest, BeyondOpenAccessOnlyViewersOperatorsAndTheScrapersOwnTokenReadThePage)
{
    TempFolder folder;
    const std::string token = "scraper-token-0123456789";
    const std::string tokenFile = folder.file("metrics-token");
    // The newline is not part of the token: the header sent below has none and is accepted.
    std::ofstream(tokenFile) << token << "\n";
    ::chmod(tokenFile.c_str(), 0600);
    Serve serve({"--show", folder.file("show.json"), "--generate-auth", "--metrics-token-file", tokenFile,
                 osctest::testAddress(142, 1)});
    // printed() does not wait, so this relies on the passphrases coming out before the line with
    // the address, which the constructor waited for.
    const std::string viewer = serve.printed("viewer passphrase: ");
    const std::string operatorPassphrase = serve.printed("operator passphrase: ");
    ASSERT_FALSE(viewer.empty());

    EXPECT_EQ(get(serve.port, "/metrics").status, 401u);
    EXPECT_EQ(get(serve.port, "/metrics", bearerHeaders(viewer)).status, 200u);
    EXPECT_EQ(get(serve.port, "/metrics", bearerHeaders(token)).status, 200u);
    EXPECT_EQ(get(serve.port, "/api/units", bearerHeaders(token)).status,
              401u); // the token reads this page only
    EXPECT_EQ(get(serve.port, "/metrics", bearerHeaders(token + "x")).status, 401u);
    // Sent with a valid operator passphrase, so the answer is about the method and not about
    // access.
    EXPECT_EQ(post(serve.port, "/metrics", "", bearerHeaders(operatorPassphrase)).status, 405u);
    const HttpResult page = get(serve.port, "/metrics", bearerHeaders(token));
    // Three requests above were answered 401, but only two of them carried a credential, and the
    // count expected is 2.
    EXPECT_NE(page.body.find("oru_login_failures_total 2\n"), std::string::npos) << page.body;

    // A token file others can read is refused, as is a short token.
    ::chmod(tokenFile.c_str(), 0644);
    // Port 0 again, so it cannot collide with the first server, which is still running. Standard
    // error is collected too, so the refusal is found on either stream.
    osctest::ChildProcess open({ORU_PATH, "serve", "--listen", "127.0.0.1:0", "--show",
                                folder.file("show.json"), "--generate-auth", "--metrics-token-file",
                                tokenFile, osctest::testAddress(142, 1)},
                               true);
    EXPECT_TRUE(open.waitForLine(
        [](const std::string& line) { return line.find("chmod 600") != std::string::npos; }, WaitLimit));
}

// A free port on loopback for a child that cannot be given port 0.
uint16_t freeLoopbackPort()
{
    boost::asio::io_context io;
    // Port 0 lets the system choose. The acceptor closes on return, which frees the port for the
    // child, so call this shortly before starting it.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

TEST(MetricsTest, ARealPrometheusScrapesThePageWithTheScrapersToken)
{
    UnitSimulator sim;
    sim.addUnit(osctest::unitAt(osctest::testAddress(143, 1), DeviceTypeOru16, "Rack"));
    sim.start();
    TempFolder folder;
    const std::string tokenFile = folder.file("metrics-token");
    std::ofstream(tokenFile) << "scraper-token-0123456789\n";
    ::chmod(tokenFile.c_str(), 0600);
    // With generated passphrases the page is closed to anonymous readers, so a successful scrape
    // shows that Prometheus sent the token.
    Serve serve({"--show", folder.file("show.json"), "--generate-auth", "--metrics-token-file", tokenFile,
                 osctest::testAddress(143, 1)});

    const uint16_t prometheusPort = freeLoopbackPort();
    const std::string config = folder.file("prometheus.yml");
    // Written after the server has started, because the target needs its port. Scraping every
    // second gives many tries within the 30 s allowed below.
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                          << "scrape_configs:\n  - job_name: oru\n    authorization:\n"
                          << "      credentials_file: " << tokenFile << "\n"
                          << "    static_configs:\n      - targets: ['127.0.0.1:" << serve.port << "']\n";
    osctest::ChildProcess prometheus({PROMETHEUS_PATH, "--config.file=" + config,
                                      "--storage.tsdb.path=" + folder.file("data"),
                                      "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
                                     true);

    // What Prometheus itself stored from its scrapes: the target is up, and the unit is connected.
    const auto value = [&](const std::string& query) -> std::string
    {
        // The query goes into the URL as it stands, so callers percent-encode it themselves. Any
        // status but 200 counts as no value yet, which lets the loop below keep asking.
        const HttpResult answer = get(prometheusPort, "/api/v1/query?query=" + query);
        if (answer.status != 200)
            return {};
        const Json result = answer.json().value("data", Json::object()).value("result", Json::array());
        // An instant query returns a list of series, each with a [time, "value"] pair, so index 1
        // is the value as text. No series, or more than one, gives an empty string.
        return result.size() == 1 ? result[0]["value"][1].get<std::string>() : std::string{};
    };
    std::string up;
    std::string connected;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((up != "1" || connected != "1") && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(250ms);
        // The encoded characters are the braces, equals sign and quotes of a selector for the job
        // named oru in the configuration above.
        up = value("up%7Bjob%3D%22oru%22%7D");
        // Needs no selector: one unit on one target makes a single series, as value() requires.
        connected = value("oru_unit_connected");
    }
    EXPECT_EQ(up, "1");
    EXPECT_EQ(connected, "1");
    EXPECT_EQ(value("scrape_samples_scraped").empty(), false);
    // This is the raw wait status, so 0 means a normal exit with code 0 and not an end by the
    // signal.
    EXPECT_EQ(prometheus.signalAndWait(SIGTERM, 10s), 0);
}
} // namespace

// What the web side tells of the model: a change's result by name, a scan that could not start, and a
// live stream that fell behind the model gets the whole state, also when a client resumes from before.
#include "server/LiveFeed.h"
#include "tests/server/ServerTestSupport.h"
#include "unit/UnitHub.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <thread>

using namespace servertest;

namespace
{
std::vector<SimUnitConfig> slowAnswering(int block, int statusDelayMs, int discoveryDelayMs)
{
    auto units = twoUnits(block);
    for (auto& unit : units)
    {
        unit.faults.statusReplyDelayMs = statusDelayMs;
        unit.faults.discoveryReplyDelayMs = discoveryDelayMs;
    }
    return units;
}
} // namespace

// Two changes to one channel that wait for the same report share a set: the later one is applied, the
// earlier one is superseded, and both are answered 200 with the result named.
TEST(ModelAnswers, AChangeIsAnsweredWithItsResultByName)
{
    ServerHarness harness(slowAnswering(110, 200, 0));
    const std::string target = "/api/units/" + harness.mac(1);

    auto earlier =
        std::async(std::launch::async, [&] { return post(harness.port(), target, R"({"mute": [3]})"); });
    std::this_thread::sleep_for(50ms); // within the 200 ms the unit takes to answer
    const auto later = post(harness.port(), target, R"({"unmute": [3]})");
    const auto first = earlier.get();
    ASSERT_EQ(first.status, 200u) << first.body;
    ASSERT_EQ(later.status, 200u) << later.body;
    EXPECT_EQ(first.json()["result"], "superseded") << first.body;
    EXPECT_NE(first.json()["message"].get<std::string>().find("superseded by"), std::string::npos);
    EXPECT_EQ(later.json()["result"], "applied") << later.body;
    EXPECT_EQ(later.json()["muted"], Json::array());
}

// The model runs one scan at a time, whoever started it: the API says so instead of 202.
TEST(ModelAnswers, AScanAskedForWhileOneRunsIsRefused)
{
    ServerHarness harness(slowAnswering(251, 0, 800));
    std::promise<bool> started;
    AsyncScanner::Options options;
    options.timeout = 3000ms;
    harness.hub().scan({boost::asio::ip::make_address_v4(harness.unit(0).address())}, options,
                       harness.ioContext().get_executor(), nullptr,
                       [&started](bool ok, const std::string&) { started.set_value(ok); });
    ASSERT_TRUE(started.get_future().get());

    const auto refused = post(harness.port(), "/api/scan", "");
    EXPECT_EQ(refused.status, 409u) << refused.body;
    EXPECT_EQ(refused.json()["error"], "a scan is running");
    std::this_thread::sleep_for(1500ms); // the other scan ends
    const auto accepted = post(harness.port(), "/api/scan", "");
    EXPECT_EQ(accepted.status, 202u) << accepted.body;
}

// A feed whose strand is held up while the model makes many events gets one Overflow with every unit
// in place of them: its copy of the units ends equal to the model, its clients get a "sync", and its
// history is cut there, so a client that resumes from before the overflow gets a "sync" too.
TEST(ModelAnswers, ALiveFeedThatFellBehindSendsTheWholeStateAndCutsItsHistory)
{
    UnitSimulator sim;
    SimUnitConfig config = osctest::unitAt(osctest::testAddress(250, 1), DeviceTypeOru16, "Behind");
    SimulatedUnit& unit = sim.addUnit(config);
    sim.start();

    boost::asio::io_context hubIo;
    auto hubWork = boost::asio::make_work_guard(hubIo);
    std::thread hubThread([&] { hubIo.run(); });
    boost::asio::io_context feedIo;
    auto feedWork = boost::asio::make_work_guard(feedIo);
    std::thread feedThread([&] { feedIo.run(); });

    UnitHubSettings settings;
    settings.subscriberQueueLimit = 8;
    auto hub = UnitHub::create(hubIo, settings);
    auto feed = LiveFeed::create(feedIo, hub, 64);
    feed->start();
    hub->applyScan({{unit.address(), unit.record()}}, true);
    const UnitKey key{DeviceTypeOru16, unit.macText()};

    std::mutex linesMutex;
    std::vector<Json> lines;
    auto deliver = [&](LiveFeed::Line line, bool)
    {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(Json::parse(*line));
    };
    auto change = [&](uint8_t code)
    {
        std::promise<ChangeOutcome> outcome;
        hub->change(key, UnitChange::attenuation(code), "test", hubIo.get_executor(),
                    [&outcome](const UnitHub::ChangeResult& result) { outcome.set_value(result.outcome); });
        return outcome.get_future().get();
    };
    // Linked and reported, as the feed knows it.
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (change(1) != ChangeOutcome::Applied && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);

    feed->attach(1, feedIo.get_executor(), deliver, std::nullopt, "", "viewer");
    uint64_t seen = 0;
    while (seen == 0 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> lock(linesMutex);
        for (const auto& line : lines)
            if (line["event"] == "sync")
                seen = line["sequence"];
    }
    ASSERT_NE(seen, 0u);
    feed->detach(1); // away for a while

    std::promise<void> release;
    boost::asio::post(feedIo, [gate = release.get_future().share()] { gate.wait(); });
    for (uint8_t code = 10; code < 30; ++code)
        ASSERT_EQ(change(code), ChangeOutcome::Applied);
    release.set_value();

    std::promise<std::vector<UnitView>> units;
    std::this_thread::sleep_for(200ms);
    feed->units(hubIo.get_executor(), [&units](std::vector<UnitView> views) { units.set_value(views); });
    const auto views = units.get_future().get();
    ASSERT_EQ(views.size(), 1u);
    ASSERT_TRUE(views[0].reported);
    EXPECT_EQ(views[0].reported->attenuationCode, 29);

    {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.clear();
    }
    feed->attach(2, feedIo.get_executor(), deliver, seen, feed->instance(), "viewer");
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard<std::mutex> lock(linesMutex);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0]["event"], "hello");
        EXPECT_EQ(lines[1]["event"], "sync") << "what it missed is gone, so the whole state";
        EXPECT_EQ(lines[1]["units"][0]["attenuationCode"], 29);
    }

    std::promise<void> stopped;
    feed->stop([&] { hub->stop([&] { stopped.set_value(); }); });
    stopped.get_future().wait();
    hubWork.reset();
    feedWork.reset();
    hubThread.join();
    feedThread.join();
    hub->stopLinks();
    sim.stop();
}

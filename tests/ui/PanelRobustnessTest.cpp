#include "tests/log/LogTestSupport.h"
#include "tests/ui/PanelWithUnitsFixture.h"
#include "ui/AppLogger.h"

#include <gtest/gtest.h>

#include <system_error>

namespace
{
constexpr juce::uint32 green = 0xff32cd32;
constexpr juce::uint32 orange = 0xffff8c00;

using PanelRobustnessTest = PanelWithUnitsFixture;

// A model whose link workers cannot be made until allowed, as when the system is out of threads.
struct ModelWithoutThreads
{
    std::atomic<int> attempts{0};
    std::atomic<bool> allowThreads{false};

    std::shared_ptr<UnitHub> make(boost::asio::io_context& io, const UnitHubSettings& settings)
    {
        ++attempts;
        if (!allowThreads)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return UnitHub::create(io, settings);
    }
};

std::chrono::milliseconds timeToDestroy(std::unique_ptr<MainComponent>& panel)
{
    const auto start = std::chrono::steady_clock::now();
    panel.reset();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}
} // namespace

TEST_F(PanelRobustnessTest, RescanShowsNotConnectedUntilTheNewLinkReports)
{
    useBlock(160);
    auto& unit = addUnit(20, DeviceTypeOru16, "Rescanned", {}, false);
    startWithFirstUnitConnected(unit);
    ASSERT_EQ(panel->getStatusDotColour(), juce::Colour(green));

    // The links stop when the scan starts: the dot says so at once, and for the whole scan.
    panel->buttonClicked(&button("btnScanDev"));
    ASSERT_FALSE(scanIdle());
    EXPECT_EQ(panel->getStatusDotColour(), juce::Colour(orange));
    bool greenDuringScan = false;
    ASSERT_TRUE(guitest::pumpUntil(
        [&]
        {
            greenDuringScan = greenDuringScan || panel->getStatusDotColour() == juce::Colour(green);
            return scanIdle();
        }));
    EXPECT_FALSE(greenDuringScan);

    // The new link's first answered heartbeat turns it green again.
    EXPECT_EQ(panel->getStatusDotColour(), juce::Colour(orange));
    EXPECT_TRUE(waitForDot(green));
}

TEST_F(PanelRobustnessTest, AScanThatCannotStartLeavesThePanelUsable)
{
    useBlock(161);
    addUnit(21, DeviceTypeOru24, "Found later");
    sim.start();
    auto settings = guitest::settingsSeeing({address(254)});
    ModelWithoutThreads model;
    settings.makeHub = [&model](boost::asio::io_context& io, const UnitHubSettings& hubSettings)
    { return model.make(io, hubSettings); };
    const auto logSizeBefore = logtest::contentsOf(AppLogger::instance().getLogFile()).size();
    panel = std::make_unique<MainComponent>(std::move(settings));

    // The first scan fails to start: the panel ends it at once, says why in the log and lets the user try
    // again.
    ASSERT_TRUE(guitest::pumpUntil([&] { return model.attempts.load() == 1 && scanIdle(); }));
    EXPECT_TRUE(scanIdle());
    const auto logged = logtest::contentsOf(AppLogger::instance().getLogFile()).substr(logSizeBefore);
    EXPECT_NE(logged.find("] Vorn Discovery: scan not started: "), std::string::npos) << logged;
    EXPECT_TRUE(devsFoundLabel().getText().startsWith("No units found."));
    EXPECT_TRUE(selector().isEnabled());

    model.allowThreads = true;
    rescan();
    EXPECT_EQ(model.attempts.load(), 2);
    EXPECT_EQ(selectorItems(), std::vector<juce::String>{"Found later   |   IP: 127.0.161.21"});
}

TEST_F(PanelRobustnessTest, DestroyedWhileAScanRunsReturnsPromptly)
{
    useBlock(162);
    auto& unit = addUnit(22, DeviceTypeOru24, "Busy");
    startWithFirstUnitConnected(unit);

    panel->buttonClicked(&button("btnScanDev"));
    ASSERT_FALSE(scanIdle());
    // The scan's only pass ends within one probe time-out; links stop within their own bound.
    EXPECT_LT(timeToDestroy(panel), std::chrono::seconds(10));
    // The scan's completion, posted after the panel went, finds nobody to call.
    guitest::pumpFor(std::chrono::milliseconds(500));
}

TEST_F(PanelRobustnessTest, DestroyedWithConnectionReportsStillQueued)
{
    useBlock(163);
    auto& first = addUnit(23, DeviceTypeOru16, "One");
    auto& second = addUnit(24, DeviceTypeOru24, "Two");
    startPanel();

    // Both links come up while the message loop is held, so their reports wait in its queue.
    for (const auto* unit : {&first, &second})
        ASSERT_TRUE(sim.waitForEvent(
            [unit](const SimEvent& e)
            { return e.unit == unit->macText() && e.isMessage(SimEvent::Control, HeartbeatMessage); },
            std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    EXPECT_LT(timeToDestroy(panel), std::chrono::seconds(10));
    guitest::pumpFor(std::chrono::milliseconds(300));
}

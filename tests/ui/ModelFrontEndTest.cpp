// The panel as one front end of the units among others: what it sends goes through the model's
// read-modify-write rule, and waiting for a unit never holds up the message thread.
#include "tests/ui/PanelWithUnitsFixture.h"
#include "ui/NameScreen.h"
#include "unit/EventInbox.h"

#include <boost/asio/executor_work_guard.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace
{
using ModelFrontEndTest = PanelWithUnitsFixture;
using Clock = std::chrono::steady_clock;

// A front end in a process of its own, as `oru` or the web remote: a model of its own on the same unit.
class OtherFrontEnd
{
public:
    OtherFrontEnd(const SimulatedUnit& unit, const LinkTimings& timings)
    {
        UnitHubSettings settings;
        settings.linkTimings = timings;
        hub = UnitHub::create(io, settings);
        inbox = std::make_unique<EventInbox>(*hub, io.get_executor());
        ioThread = std::thread([this] { io.run(); });
        key = UnitKey{static_cast<VornDeviceTypes>(unit.deviceType()), unit.macText()};
        hub->applyScan({FoundUnit{unit.address(), unit.record()}}, false);
    }

    ~OtherFrontEnd()
    {
        hub->stop();
        inbox.reset();
        work.reset();
        io.stop();
        ioThread.join();
        hub->stopLinks();
    }

    // Waits until the unit has reported its state to this front end.
    bool waitForReport()
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (auto event = inbox->next(deadline))
            if (event->kind == UnitEvent::Kind::StateReported && event->unit.key == key)
                return true;
        return false;
    }

    std::optional<UnitHub::ChangeResult> change(const UnitChange& change)
    {
        hub->change(key, change, "test", io.get_executor(), inbox->resultHandler());
        return inbox->nextResult(Clock::now() + std::chrono::seconds(10));
    }

private:
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
    std::shared_ptr<UnitHub> hub;
    std::unique_ptr<EventInbox> inbox;
    std::thread ioThread;
    UnitKey key;
};

// The longest time the message thread went without serving a 16 ms timer, within a span.
class FrameClock final : private juce::Timer
{
public:
    FrameClock() { startTimer(16); }
    ~FrameClock() override { stopTimer(); }

    Clock::duration longestGapWithin(Clock::time_point from, Clock::time_point to) const
    {
        Clock::duration longest{};
        Clock::time_point previous = from;
        for (const auto tick : ticks)
        {
            if (tick < from)
                continue;
            if (tick > to)
                break;
            longest = std::max(longest, tick - previous);
            previous = tick;
        }
        return std::max(longest, to - previous);
    }

private:
    void timerCallback() override { ticks.push_back(Clock::now()); }

    std::vector<Clock::time_point> ticks;
};

// Inside the rename dialog's modal loop: types a new name, confirms it, then notes whether the dialog
// shows that it waits for the unit.
class RenameDriver final : private juce::Timer
{
public:
    explicit RenameDriver(juce::String newName) : name(std::move(newName)) { startTimer(5); }
    ~RenameDriver() override { stopTimer(); }

    std::optional<Clock::time_point> confirmedAt;
    bool shownWaiting = false;

private:
    void timerCallback() override
    {
        auto& modals = *juce::ModalComponentManager::getInstance();
        auto* dialog = modals.getNumModalComponents() > 0
                           ? dynamic_cast<juce::DialogWindow*>(modals.getModalComponent(0))
                           : nullptr;
        auto* screen = dialog != nullptr ? dynamic_cast<NameScreen*>(dialog->getContentComponent()) : nullptr;
        if (screen == nullptr)
            return;
        if (!confirmedAt)
        {
            auto& editor = screen->getNameEditor();
            editor.selectAll();
            editor.insertTextAtCaret(name);
            confirmedAt = Clock::now();
            guitest::childNamed<juce::Button>(*screen, "OK")->triggerClick();
            return;
        }
        shownWaiting =
            shownWaiting ||
            (screen->isWaiting() && !guitest::childNamed<juce::Button>(*screen, "OK")->isEnabled() &&
             !guitest::childNamed<juce::Button>(*screen, "Cancel")->isEnabled() &&
             guitest::childNamed<juce::Label>(*screen, "newNameHeader")->getText() ==
                 "Waiting for the unit to answer...");
    }

    juce::String name;
};
} // namespace

TEST_F(ModelFrontEndTest, AClickKeepsWhatAnotherFrontEndChanged)
{
    useBlock(170);
    SimUnitState state;
    state.attenuation = 4;
    auto& unit = addUnit(60, DeviceTypeOru16, "Shared", state);
    startWithFirstUnitConnected(unit);

    {
        OtherFrontEnd other(unit, quickLinkTimings());
        ASSERT_TRUE(other.waitForReport());
        const auto muted = other.change(UnitChange::mute(1u << 4, true));
        ASSERT_TRUE(muted);
        EXPECT_TRUE(succeeded(muted->outcome)) << outcomeName(muted->outcome) << ": " << muted->message;
        ASSERT_EQ(unit.state().mutes[4], 1);
    }

    // The panel still shows channel 5 open: its click mutes channel 1 and leaves channel 5 as it is.
    const auto from = sim.eventCount();
    toggle(1).triggerClick();
    ASSERT_TRUE(waitForControlMessage(unit, UnitStateMessage, from));
    ASSERT_TRUE(guitest::pumpUntil([&] { return unit.state().mutes[0] == 1; }));
    std::array<uint8_t, UnitChannelCount> expected{};
    expected[0] = expected[4] = 1;
    EXPECT_EQ(unit.state().mutes, expected);
    EXPECT_EQ(unit.state().attenuation, 4);

    // The unit's answer shows both on the panel.
    std::array<bool, 24> shown{};
    shown[0] = shown[4] = true;
    EXPECT_TRUE(guitest::pumpUntil([&] { return toggleStates() == shown; }));
}

TEST_F(ModelFrontEndTest, RenameWaitsForTheUnitWithoutHoldingUpTheMessageThread)
{
    useBlock(171);
    if (!guitest::displayAvailable())
        GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";

    auto& unit = addUnit(61, DeviceTypeOru16, "Slow");
    startPanel();
    ASSERT_TRUE(guitest::pumpUntil([this] { return selector().getSelectedId() == 1; }));
    constexpr auto replyDelay = std::chrono::milliseconds(2000);
    unit.updateFaults([&](SimFaults& faults)
                      { faults.discoveryReplyDelayMs = static_cast<int>(replyDelay.count()); });

    FrameClock clock;
    RenameDriver driver("Quick");
    panel->buttonClicked(&button("btnRenameDev")); // returns once the unit has answered
    const auto answeredAt = Clock::now();

    ASSERT_TRUE(driver.confirmedAt);
    EXPECT_GE(answeredAt - *driver.confirmedAt, replyDelay);
    EXPECT_TRUE(driver.shownWaiting);
    EXPECT_EQ(unit.name(), "Quick");
    EXPECT_EQ(selector().getItemText(0), "Quick   |   IP: 127.0.171.61");

    // About three frames at 60 Hz; the sanitizers slow everything down several times.
#if ORU_SANITIZER_BUILD
    constexpr auto allowedGap = std::chrono::milliseconds(150);
#else
    constexpr auto allowedGap = std::chrono::milliseconds(50);
#endif
    const auto gap = clock.longestGapWithin(*driver.confirmedAt, answeredAt);
    EXPECT_LT(gap, allowedGap) << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms";
}

/*
 * Runs the whole panel against simulated units on loopback addresses and checks both sides: what
 * the panel shows and what the units receive. Each test picks its own address block, adds units
 * and starts the panel, which scans and fills the selector; the test then works the controls or
 * the units. Traffic is logged in one event list, so a test can note the event count before an
 * action and search from there, which keeps earlier messages from counting. Much arrives
 * asynchronously, so results are awaited, and the absence of a message is checked after a pause.
 */
#include "protocol/PacketHeader.h"
#include "tests/ui/PanelWithUnitsFixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
// The status dot is orange while the selected unit's link is not confirmed and green once a
// heartbeat is answered; the selector's background in its place means no dot.
constexpr juce::uint32 green = 0xff32cd32;
constexpr juce::uint32 orange = 0xffff8c00;
constexpr juce::uint32 selectorBackground = 0xff44474b;

// Channel numbers start at 1 and array indices at 0, so channel 3 sets mutes[2]. The attenuation
// is a code in half-decibel steps: 37 stands for -18.5 dB.
SimUnitState stateWith(std::initializer_list<int> mutedChannels, uint8_t attenuation)
{
    SimUnitState state;
    for (const auto channel : mutedChannels)
        state.mutes[static_cast<size_t>(channel - 1)] = 1;
    state.attenuation = attenuation;
    return state;
}

std::array<bool, 24> firstChannelsOn(int count)
{
    std::array<bool, 24> states{};
    for (int i = 0; i < count; ++i)
        states[static_cast<size_t>(i)] = true;
    return states;
}

const std::array<bool, 24> noneMuted{};

// The event must carry mutes, as a UnitState message does. Any non-zero byte counts as muted.
std::array<bool, 24> mutesOf(const SimEvent& event)
{
    std::array<bool, 24> states{};
    for (size_t i = 0; i < states.size(); ++i)
        states[i] = (*event.mutes)[i] != 0;
    return states;
}

using MainComponentUnitsTest = PanelWithUnitsFixture;
} // namespace

TEST_F(MainComponentUnitsTest, ScanListsOnlyOruUnitsSortedByTypeThenAddress)
{
    useBlock(140);
    // The list is ordered by type first, so Beta24 comes last despite having the lowest address of
    // the listed units. Within a type the address is compared as a number: .9 goes before .10,
    // though as text it would be the other way round. Type 7 is no Oru and must be neither listed
    // nor counted.
    addUnit(3, DeviceTypeOru24, "Beta24", {}, true);
    addUnit(10, DeviceTypeOru16, "Alpha10");
    addUnit(9, DeviceTypeOru16, "Alpha9");
    addUnit(5, 7, "Other");
    startPanel();

    const std::vector<juce::String> expected = {
        "Alpha9   |   IP: 127.0.140.9", "Alpha10   |   IP: 127.0.140.10", "Beta24   |   IP: 127.0.140.3"};
    EXPECT_EQ(selectorItems(), expected);
    EXPECT_EQ(devsFoundLabel().getText(), "3 units connected");
    EXPECT_EQ(devsFoundLabel().getBounds(), juce::Rectangle<int>(35, 143, 360, 27));

    // The first item is selected with an asynchronous notification, which sets the tooltip.
    ASSERT_TRUE(guitest::pumpUntil([this] { return selector().getTooltip().startsWith("Type:"); }));
    EXPECT_EQ(selector().getSelectedId(), 1);
    EXPECT_EQ(selector().getTooltip(),
              "Type: Kivaron Oru16\nName: Alpha9\nIP: 127.0.140.9\nMAC: 00:1B:2C:8C:09:02\nStatus: OK");

    // Every listed unit gets a link, not only the selected one.
    for (const auto* unit : sim.units())
    {
        if (unit->deviceType() == 7)
            continue;
        EXPECT_TRUE(
            waitForEvent([unit](const SimEvent& e)
                         { return e.unit == unit->macText() && e.is(SimEvent::Control, SimEvent::Connect); }))
            << unit->macText();
    }

    struct Selection
    {
        int id;
        int shownToggles;
        const char* tooltip;
    };
    // Going from the 24-channel unit back to a 16-channel one shows that toggles 17 to 24 are
    // hidden and disabled again.
    for (const auto& s :
         {Selection{3, 24,
                    "Type: Kivaron Oru24\nName: Beta24\nIP: 127.0.140.3\nMAC: 00:1B:2C:8C:03:04\n"
                    "Status: Update Interface Device!"},
          Selection{2, 16,
                    "Type: Kivaron Oru16\nName: Alpha10\nIP: 127.0.140.10\n"
                    "MAC: 00:1B:2C:8C:0A:02\nStatus: OK"}})
    {
        SCOPED_TRACE(s.id);
        // The synchronous notification updates the panel before the call returns, so the checks
        // need no pumping.
        selector().setSelectedId(s.id, juce::sendNotificationSync);
        EXPECT_EQ(selector().getTooltip(), s.tooltip);
        for (const auto* id : {"btnScanDev", "comboBoxDev", "btnRenameDev", "btnIdDev", "btnRefresh",
                               "btnMuteAll", "btnMuteNone", "MutesGroup", "AttnGroup", "sliderAttenuation"})
            EXPECT_TRUE(panel->findChildWithID(id)->isEnabled()) << id;
        for (int channel = 1; channel <= 24; ++channel)
        {
            EXPECT_EQ(toggle(channel).isVisible(), channel <= s.shownToggles) << channel;
            EXPECT_EQ(toggle(channel).isEnabled(), channel <= s.shownToggles) << channel;
        }
    }

    selector().setSelectedId(1, juce::sendNotificationSync);
    ASSERT_TRUE(waitForDot(green));
    EXPECT_EQ(dotPixel(), juce::Colour(green));
    guitest::savePng(panel->createComponentSnapshot(panel->getLocalBounds(), true, 1.0f), "panel-units.png");
}

// Four scans in a row, each building on the one before: no unit, one unit, a second unit sorted
// ahead of it, and the first unit gone.
TEST_F(MainComponentUnitsTest, LabelAndSelectionFollowEachRescan)
{
    useBlock(141);
    startPanel();

    // Nothing found: two-line hint, only Scan and the selector usable, no dot.
    EXPECT_TRUE(selectorItems().empty());
    EXPECT_EQ(devsFoundLabel().getText(),
              "No units found.\nIf unit recently powered, wait 70-90s before scanning.");
    EXPECT_EQ(devsFoundLabel().getJustificationType(), juce::Justification::topLeft);
    EXPECT_EQ(devsFoundLabel().getBounds(), juce::Rectangle<int>(35, 143, 360, 54));
    EXPECT_EQ(selector().getTooltip(), "No Oru units found\nClick Scan Network to begin");
    EXPECT_TRUE(button("btnScanDev").isEnabled());
    EXPECT_TRUE(selector().isEnabled());
    for (const auto* id : {"btnRenameDev", "btnIdDev", "btnRefresh", "btnMuteAll", "btnMuteNone",
                           "MutesGroup", "AttnGroup", "sliderAttenuation", "btnMute1"})
        EXPECT_FALSE(panel->findChildWithID(id)->isEnabled()) << id;
    EXPECT_EQ(dotPixel(), juce::Colour(selectorBackground));

    auto& solo = addUnit(20, DeviceTypeOru16, "Solo");
    rescan();
    EXPECT_EQ(selectorItems(), std::vector<juce::String>{"Solo   |   IP: 127.0.141.20"});
    EXPECT_EQ(devsFoundLabel().getText(), "1 unit connected");
    EXPECT_EQ(devsFoundLabel().getJustificationType(), juce::Justification::centredLeft);
    EXPECT_EQ(devsFoundLabel().getBounds(), juce::Rectangle<int>(35, 143, 360, 27));
    ASSERT_TRUE(guitest::pumpUntil([this] { return selector().getSelectedId() == 1; }));

    // A new unit sorts first; the selected one (same address) stays selected.
    addUnit(7, DeviceTypeOru16, "Early");
    rescan();
    EXPECT_EQ(selectorItems(),
              (std::vector<juce::String>{"Early   |   IP: 127.0.141.7", "Solo   |   IP: 127.0.141.20"}));
    EXPECT_EQ(devsFoundLabel().getText(), "2 units connected");
    // Solo moved from item 1 to item 2, so the selection follows the address and not the item ID.
    EXPECT_EQ(selector().getSelectedId(), 2);
    // Lets late notifications run, to show that they do not move the selection.
    guitest::pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(selector().getSelectedId(), 2);

    // The selected unit is gone: the first item is selected.
    solo.updateFaults([](SimFaults& faults) { faults.discoveryRefusal = SimRefusal::NotListening; });
    // The unit now refuses discovery, so this scan does not find it.
    rescan();
    EXPECT_EQ(selectorItems(), std::vector<juce::String>{"Early   |   IP: 127.0.141.7"});
    EXPECT_EQ(devsFoundLabel().getText(), "1 unit connected");
    EXPECT_TRUE(guitest::pumpUntil([this] { return selector().getSelectedId() == 1; }));
}

// Real link timings: the dot waits for the first answered heartbeat.
TEST_F(MainComponentUnitsTest, DotTurnsGreenThenStatusReportIsShownWithoutEcho)
{
    useBlock(142);
    // Channels 17-24 muted in the report must not show on a 16-channel unit.
    auto& desk =
        addUnit(30, DeviceTypeOru16, "Desk", stateWith({1, 3, 5, 16, 17, 18, 19, 20, 21, 22, 23, 24}, 37));
    startPanel(true);

    // The selection's change notification colours the dot before the first heartbeat is answered.
    ASSERT_TRUE(guitest::pumpUntil(
        [this] { return panel->getStatusDotColour() != juce::Colour(selectorBackground); }));
    EXPECT_EQ(selector().getSelectedId(), 1);
    EXPECT_EQ(panel->getStatusDotColour(), juce::Colour(orange));
    EXPECT_EQ(dotPixel(), juce::Colour(orange));
    // Counted while the dot is still orange, so a larger count later shows that a new request went
    // out after this point.
    const auto requestsBefore = controlMessages(desk, StatusRequest).size();
    ASSERT_TRUE(waitForDot(green));

    // The link came up: the panel asks for the unit's state and shows it.
    EXPECT_TRUE(waitForControlMessage(desk, StatusRequest));
    EXPECT_GT(controlMessages(desk, StatusRequest).size(), requestsBefore);
    // The report has 12 channels muted, but a 16-channel unit shows just 1, 3, 5 and 16. Code 37
    // gives 37 * -0.5 = -18.5 dB on the knob.
    auto expected = std::array<bool, 24>{};
    for (const auto channel : {1, 3, 5, 16})
        expected[static_cast<size_t>(channel - 1)] = true;
    ASSERT_TRUE(guitest::pumpUntil([&] { return toggleStates() == expected && knob().getValue() == -18.5; }))
        << "knob " << knob().getValue();

    // Applying the report sends nothing back.
    guitest::pumpFor(std::chrono::milliseconds(300));
    // The pause before this gives an echo time to arrive, so an empty list means that none was
    // sent.
    EXPECT_TRUE(controlMessages(desk, UnitStateMessage).empty());
    EXPECT_EQ(dotPixel(), juce::Colour(green));
}

TEST_F(MainComponentUnitsTest, CommandsReachTheSelectedUnit)
{
    useBlock(143);
    auto& small = addUnit(16, DeviceTypeOru16, "Small", stateWith({}, 3));
    auto& large = addUnit(24, DeviceTypeOru24, "Large", stateWith({}, 5));
    startWithFirstUnitConnected(small);

    // Runs the action and returns the next UnitState the unit receives.
    auto stateSentBy = [this](const SimulatedUnit& unit, const std::function<void()>& action)
    {
        // Taken before the action, so that the search skips UnitState messages of earlier steps.
        const auto from = sim.eventCount();
        action();
        return waitForControlMessage(unit, UnitStateMessage, from);
    };

    // triggerClick posts the click as a message, so the button acts once the message loop runs
    // during the wait.
    auto sent = stateSentBy(small, [this] { button("btnMuteAll").triggerClick(); });
    ASSERT_TRUE(sent);
    // A command sends the full state, not a change: Mute All carries the 16 mutes together with
    // the knob's current code.
    EXPECT_EQ(mutesOf(*sent), firstChannelsOn(16));
    EXPECT_EQ(toggleStates(), firstChannelsOn(16));
    EXPECT_EQ(*sent->attenuation, 3); // the knob shows the unit's reported -1.5 dB

    sent = stateSentBy(small, [this] { toggle(3).triggerClick(); });
    ASSERT_TRUE(sent);
    auto expected = firstChannelsOn(16);
    expected[2] = false;
    EXPECT_EQ(mutesOf(*sent), expected);

    sent = stateSentBy(small, [this] { button("btnMuteNone").triggerClick(); });
    ASSERT_TRUE(sent);
    EXPECT_EQ(mutesOf(*sent), noneMuted);

    struct KnobCase
    {
        double decibels;
        int code;
    };
    // The code is the value times -2, so -64 dB gives 128 and the range fills one byte from 0 to
    // 255. Each value differs from the one before, since a slider does not notify when its value
    // stays the same.
    for (const auto& k : {KnobCase{-127.5, 255}, KnobCase{-0.5, 1}, KnobCase{-64.0, 128}, KnobCase{0.0, 0}})
    {
        sent = stateSentBy(small, [&] { knob().setValue(k.decibels, juce::sendNotificationSync); });
        ASSERT_TRUE(sent) << k.decibels;
        EXPECT_EQ(*sent->attenuation, k.code) << k.decibels;
    }

    auto from = sim.eventCount();
    panel->buttonClicked(&button("btnRefresh"));
    EXPECT_TRUE(waitForControlMessage(small, StatusRequest, from));

    from = sim.eventCount();
    panel->buttonClicked(&button("btnIdDev"));
    const auto identify = waitForEvent(
        [&small](const SimEvent& e)
        { return e.unit == small.macText() && e.isMessage(SimEvent::Discovery, IdentifyRequest); },
        from);
    ASSERT_TRUE(identify);
    EXPECT_EQ(*identify->deviceType, DeviceTypeOru16);

    // The 24-channel unit: Mute All covers all 24 channels, and only that unit hears it.
    selector().setSelectedId(2, juce::sendNotificationSync);
    ASSERT_TRUE(waitForDot(green));
    // The selection asked for the unit's state; let it arrive first.
    ASSERT_TRUE(guitest::pumpUntil([this] { return knob().getValue() == -2.5; }));
    // Counted before the command, so equal counts afterwards show that the first unit got no new
    // state.
    const auto smallStatesBefore = controlMessages(small, UnitStateMessage).size();
    sent = stateSentBy(large, [this] { button("btnMuteAll").triggerClick(); });
    ASSERT_TRUE(sent);
    EXPECT_EQ(mutesOf(*sent), firstChannelsOn(24));
    EXPECT_EQ(controlMessages(small, UnitStateMessage).size(), smallStatesBefore);
}

TEST_F(MainComponentUnitsTest, ConnectionChangesOfOtherUnitsLeaveTheDot)
{
    useBlock(144);
    auto& selected = addUnit(11, DeviceTypeOru16, "Selected");
    auto& other = addUnit(12, DeviceTypeOru16, "Other");
    startWithFirstUnitConnected(selected);
    ASSERT_TRUE(waitForControlMessage(other, HeartbeatMessage));

    // The other unit's link breaks and comes back; the selected unit's dot never changes meanwhile.
    bool dotLeftGreen = false;
    // Samples the dot on each pass of pumpUntil, before testing done, and remembers a colour other
    // than green. A change seen once still counts if the dot is green again at the end.
    const auto dotStaysGreenUntil = [&](const std::function<bool()>& done)
    {
        return guitest::pumpUntil(
            [&]
            {
                dotLeftGreen = dotLeftGreen || panel->getStatusDotColour() != juce::Colour(green);
                return done();
            });
    };
    const auto from = sim.eventCount();
    ASSERT_TRUE(other.resetControl());
    ASSERT_TRUE(dotStaysGreenUntil(
        [&]
        {
            // The zero timeout looks at the events already logged without blocking, so the message
            // loop keeps running. Starting at from leaves out heartbeats from before the reset, so
            // a match means that the link is back.
            return sim
                .waitForEvent(
                    [&other](const SimEvent& e)
                    { return e.unit == other.macText() && e.isMessage(SimEvent::Control, HeartbeatMessage); },
                    std::chrono::milliseconds(0), from)
                .has_value();
        }));
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    dotStaysGreenUntil([&] { return std::chrono::steady_clock::now() >= settled; });
    EXPECT_FALSE(dotLeftGreen);

    // The same break on the selected unit shows.
    ASSERT_TRUE(selected.resetControl());
    // Shows that a broken link does reach the dot, without which the first half would prove
    // little.
    EXPECT_TRUE(waitForDot(orange));
    EXPECT_TRUE(waitForDot(green));
}

TEST_F(MainComponentUnitsTest, CommandsAreIgnoredWhileAScanRuns)
{
    useBlock(145);
    auto& unit = addUnit(30, DeviceTypeOru16, "Busy");
    startWithFirstUnitConnected(unit);

    const auto from = sim.eventCount();
    // The direct call starts the scan at once. The next line makes sure that it is running, or the
    // ignored commands below would prove nothing.
    panel->buttonClicked(&button("btnScanDev"));
    ASSERT_FALSE(scanIdle());
    for (const auto* id : {"btnMuteAll", "btnIdDev", "btnRefresh", "btnScanDev", "btnMute1"})
        panel->buttonClicked(dynamic_cast<juce::Button*>(panel->findChildWithID(id)));
    knob().setValue(-10.0, juce::sendNotificationSync);
    EXPECT_EQ(toggleStates(), noneMuted);

    ASSERT_TRUE(guitest::pumpUntil([this] { return scanIdle(); }));
    guitest::pumpFor(std::chrono::milliseconds(200));
    const auto events = sim.events();
    int discoverRequests = 0;
    // Just the events since this scan began are checked; the start-up scan and its traffic lie
    // before from.
    for (auto i = from; i < events.size(); ++i)
    {
        const auto& e = events[i];
        EXPECT_FALSE(e.isMessage(SimEvent::Discovery, IdentifyRequest));
        EXPECT_FALSE(e.isMessage(SimEvent::Control, UnitStateMessage));
        if (e.unit == unit.macText() && e.isMessage(SimEvent::Discovery, DiscoverRequest))
            ++discoverRequests;
    }
    // One scan, not two: the unit answered its one probe.
    EXPECT_EQ(discoverRequests, 1);
}

TEST_F(MainComponentUnitsTest, OnlyStatusRepliesOfTheSelectedUnitAreApplied)
{
    useBlock(146);
    auto& selected = addUnit(40, DeviceTypeOru16, "Selected", stateWith({}, 6));
    auto& other = addUnit(41, DeviceTypeOru16, "Other");
    startWithFirstUnitConnected(selected);
    ASSERT_TRUE(waitForControlMessage(other, HeartbeatMessage));

    // A report from another unit.
    other.setState(stateWith({1, 2, 3, 4}, 100));
    // Four mutes and code 100, which is -50 dB, differ clearly from the selected unit's state, so
    // applying them would show.
    ASSERT_TRUE(other.sendStateReport());
    // A packet of the selected unit with a UnitState-sized body but another message type.
    std::vector<uint8_t> wrongType(12 + 25, 1);
    // The header is written over the first 12 bytes. The 25 body bytes, one for each of 24
    // channels and one for the attenuation, keep the value 1, so a panel that took them for a
    // state would show muted channels.
    PacketHeader{25, PacketMagic, StatusRequest, DeviceTypeOru16}.encodeTo(wrongType.data());
    ASSERT_TRUE(selected.sendRawOnControl(wrongType));
    // A heartbeat round trip later both have been polled.
    const auto from = sim.eventCount();
    ASSERT_TRUE(waitForControlMessage(selected, HeartbeatMessage, from));
    guitest::pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(toggleStates(), noneMuted);
    EXPECT_EQ(knob().getValue(), -3.0);

    // The counterpart, a report that must be applied: code 10 is -5.0 dB and channel 2 is index 1.
    selected.setState(stateWith({2}, 10));
    ASSERT_TRUE(selected.sendStateReport());
    auto expected = std::array<bool, 24>{};
    expected[1] = true;
    EXPECT_TRUE(guitest::pumpUntil([&] { return toggleStates() == expected && knob().getValue() == -5.0; }));
    EXPECT_TRUE(controlMessages(selected, UnitStateMessage).empty());
}

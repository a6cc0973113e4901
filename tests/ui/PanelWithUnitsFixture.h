#pragma once

#include "tests/ui/GuiTestSupport.h"
#include "tools/oru-unit-sim/UnitSimulator.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

// A main panel with its real engines whose scans see one loopback /24 block, and simulated units
// on that block. Each test case uses its own block (third octet), so cases never see each other.
class PanelWithUnitsFixture : public ::testing::Test
{
protected:
    void TearDown() override;

    // Short link timings keep command tests quick; one test per timeline runs the real ones.
    static LinkTimings quickLinkTimings();

    // A unit at 127.0.<block>.<host>. MAC 00:1b:2c:<block>:<host>:<type> unless given.
    SimulatedUnit& addUnit(int host, int32_t deviceType, const std::string& name, SimUnitState state = {},
                           bool updateRequired = false);

    // Picks the test case's own address block; call before adding units.
    void useBlock(int testBlock) { block = testBlock; }
    // Starts the simulator and the panel; returns once the panel's first scan has completed.
    void startPanel(bool realLinkTimings = false);
    // Starts the panel and waits until its first unit is selected, connected and its reported state
    // shown. Give that unit an attenuation other than 0 so that the state visibly arrives; commands
    // sent before it could be overwritten by the late report.
    void startWithFirstUnitConnected(const SimulatedUnit& first);
    // Presses Scan and waits for the scan to end.
    void rescan();
    bool scanIdle();

    juce::ComboBox& selector();
    juce::TextButton& button(const juce::String& id);
    juce::ToggleButton& toggle(int channel);
    juce::Slider& knob();
    juce::Label& devsFoundLabel();

    std::vector<juce::String> selectorItems();
    std::string address(int host) const;
    std::array<bool, 24> toggleStates();

    // Pumps until the dot has this colour.
    bool waitForDot(juce::uint32 colour);
    // Pumps until the simulator logs a matching event at or after fromIndex.
    std::optional<SimEvent> waitForEvent(const SimEventLog::Predicate& matches, std::size_t fromIndex = 0);
    // Pumps until the unit receives a control message of the type at or after fromIndex.
    std::optional<SimEvent> waitForControlMessage(const SimulatedUnit& unit, int messageType,
                                                  std::size_t fromIndex = 0);
    // The control messages of one type that a unit received, from fromIndex on.
    std::vector<SimEvent> controlMessages(const SimulatedUnit& unit, int messageType,
                                          std::size_t fromIndex = 0);

    // The pixel under the connection dot.
    juce::Colour dotPixel();

    UnitSimulator sim;
    std::unique_ptr<MainComponent> panel;
    int block = 0;
};

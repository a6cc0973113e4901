#pragma once

#include "ui/AttenuationKnobLookAndFeel.h"
#include "ui/UnitModelClient.h"
#include "unit/UnitMirror.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

class NameScreen;

// The whole user interface: unit selector, scan/identify/rename/refresh buttons, 24 channel mutes
// and the attenuation knob. A front end of the live model of the units: clicks become changes and
// requests on the model, and the model's events, handed to the message thread, update the controls.
class MainComponent final : public juce::Component,
                            public juce::MultiTimer,
                            public juce::ComboBox::Listener,
                            public juce::Button::Listener,
                            public juce::Slider::Listener
{
public:
    static constexpr int panelWidth = 690;
    static constexpr int panelHeight = 415;
    static constexpr int channelCount = 24;

    static constexpr juce::uint32 selectorBackgroundColour = 0xff44474b;
    static constexpr juce::uint32 selectorOutlineColour = 0xff5f6266;
    static constexpr juce::uint32 groupOutlineColour = 0xff44474b;
    static constexpr juce::uint32 connectedColour = 0xff32cd32;
    static constexpr juce::uint32 notConnectedColour = 0xffff8c00;

    MainComponent();
    explicit MainComponent(UnitModelSettings settings);
    ~MainComponent() override;

    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;

    void timerCallback(int timerID) override;
    void buttonClicked(juce::Button* button) override;
    void comboBoxChanged(juce::ComboBox* box) override;
    void sliderValueChanged(juce::Slider* slider) override;

    // Scan button, selector and count label follow enable; the unit controls follow enable when
    // force is set, otherwise whether any unit is listed.
    void setControlsEnabled(bool enable, bool force);

    void runDiscovery();
    void updateUnitList();
    juce::String updateUnitInfoTooltip();
    void requestUnitStatus();

    // The rename flow: runs the dialog modally for the unit; an accepted new name goes to the unit
    // while the dialog waits for its answer.
    void runRenameDialog(const UnitView& unit);

    juce::Colour getStatusDotColour() const { return statusDotColour; }

private:
    // A change this panel sent whose result has not come yet: the controls show it over the unit's
    // reports until then.
    struct ChangeInFlight
    {
        uint64_t token = 0;
        UnitKey key;
        UnitChange change;
    };

    void onScanComplete(const std::vector<UnitView>& found);
    void onModelEvent(const UnitEvent& event);
    void onConnectionStateChanged(bool connected);
    void sendChange(const UnitChange& change);
    void showSelectedUnitState();
    const UnitView* selectedUnit() const;
    bool selectedUnitIsConnected() const;
    juce::Rectangle<float> statusDotBounds() const;

    void createControls();
    void addTextButton(std::unique_ptr<juce::TextButton>& button, const juce::String& text,
                       const juce::String& id, const juce::String& tooltip);
    void addLabel(std::unique_ptr<juce::Label>& label, const juce::String& name, const juce::String& text,
                  const juce::Font& font, juce::Justification justification, juce::Colour textColour);
    std::unique_ptr<juce::GroupComponent> makeGroup(const juce::String& name, const juce::String& title);

    std::atomic<bool> isClosing{false};
    bool discoveryPending = false;
    bool scanRunning = false;
    size_t unitCount = 0;
    std::vector<UnitKey> units; // the listed units, in selector order (item id i <-> units[i-1])
    UnitMirror mirror;          // the model's units as its events told them
    std::vector<ChangeInFlight> changesInFlight;
    uint64_t nextChangeToken = 0;
    std::unique_ptr<UnitModelClient> model;

    std::unique_ptr<juce::GroupComponent> AttnGroup, MutesGroup;
    std::unique_ptr<juce::ComboBox> comboBoxDev;
    std::unique_ptr<juce::TextButton> btnScanDev, btnRenameDev, btnIdDev, btnRefresh, btnMuteAll, btnMuteNone;
    std::unique_ptr<juce::Label> labelMainHeading, labelBversion, labelDevsFound;
    std::unique_ptr<juce::Slider> sliderAttenuation;
    std::array<std::unique_ptr<juce::ToggleButton>, channelCount> btnMute;

    int buttonWidth = 110;
    int rowHeight = 27;
    juce::Rectangle<int> devsFoundBoundsOneLine, devsFoundBoundsTwoLines;

    std::unique_ptr<AttenuationKnobLookAndFeel> knobLookAndFeel;
    juce::Font fontHeading, fontSmall;
    juce::SharedResourcePointer<juce::TooltipWindow> tooltipWindow;
    juce::Colour statusDotColour;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainComponent)
};

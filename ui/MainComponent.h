#pragma once

#include "protocol/UnitRecord.h"
#include "protocol/VornDeviceTypes.h"
#include "ui/AttenuationKnobLookAndFeel.h"
#include "ui/PanelEngineSettings.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

class CommunicationThreadManager;
class NameScreen;
class NetworkDiscovery;

// The whole user interface: unit selector, scan/identify/rename/refresh buttons, 24 channel mutes
// and the attenuation knob. Owns the discovery object and the link manager and drives both from
// the message thread; a 40 ms timer polls the links for status reports.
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
    static constexpr int pollIntervalMs = 40;

    static constexpr juce::uint32 selectorBackgroundColour = 0xff44474b;
    static constexpr juce::uint32 selectorOutlineColour = 0xff5f6266;
    static constexpr juce::uint32 groupOutlineColour = 0xff44474b;
    static constexpr juce::uint32 connectedColour = 0xff32cd32;
    static constexpr juce::uint32 notConnectedColour = 0xffff8c00;

    MainComponent();
    explicit MainComponent(PanelEngineSettings settings);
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
    void sendUnitState();
    void requestUnitStatus();
    void pollUnitStatus();

    // The rename flow: runs the dialog modally for the unit, then applies its outcome.
    void runRenameDialog(const UnitRecord& unit);
    // Sends an accepted new name (result non-zero) unless it is empty or unchanged.
    void applyRename(const UnitRecord& unit, int dialogResult, const juce::String& newName);

    juce::Colour getStatusDotColour() const { return statusDotColour; }
    const std::vector<UnitRecord>& getListedUnits() const { return units; }

    static juce::String deviceTypeDisplayName(int32_t deviceType);

private:
    void onScanComplete();
    void onConnectionStateChanged(VornDeviceTypes deviceType, const std::string& unitId, bool connected);
    const UnitRecord* selectedUnit() const;
    bool selectedUnitIsConnected() const;
    juce::Rectangle<float> statusDotBounds() const;

    void createControls();
    void addTextButton(std::unique_ptr<juce::TextButton>& button, const juce::String& text,
                       const juce::String& id, const juce::String& tooltip);
    void addLabel(std::unique_ptr<juce::Label>& label, const juce::String& name, const juce::String& text,
                  const juce::Font& font, juce::Justification justification, juce::Colour textColour);
    std::unique_ptr<juce::GroupComponent> makeGroup(const juce::String& name, const juce::String& title);

    std::shared_ptr<NetworkDiscovery> discovery;
    std::atomic<bool> isClosing{false};
    bool discoveryPending = false;
    size_t unitCount = 0;
    std::vector<UnitRecord> units;
    std::shared_ptr<CommunicationThreadManager> manager;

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

    PanelEngineSettings engineSettings;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainComponent)
};

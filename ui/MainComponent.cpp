#include "ui/MainComponent.h"

#include "app/AppInfo.h"
#include "discovery/NetworkDiscovery.h"
#include "link/CommunicationThreadManager.h"
#include "log/AppLogger.h"
#include "protocol/OruPacketTxItem.h"
#include "protocol/RawRxPacket.h"
#include "protocol/UnitStateReport.h"
#include "ui/EmbeddedTypefaces.h"
#include "ui/NameScreen.h"
#include "ui/PanelStyle.h"

#include <algorithm>
#include <cmath>

using namespace PanelStyle;

namespace
{
constexpr int pollTimer = 0;
constexpr int firstTickDelayMs = 1;
constexpr int toggleChannelsOru16 = 16;
constexpr float statusDotSize = 10.0f;

constexpr const char* scanButtonText = "Scan Network";
constexpr const char* scanningButtonText = "Scanning...";
constexpr const char* unitListSeparator = "   |   IP: ";

// Display names by device type, ended by a row with the flag cleared.
struct DeviceTypeName
{
    uint32_t value;
    uint8_t flag;
    char name[31];
};

constexpr DeviceTypeName deviceTypeNames[] = {
    {0, 1, "Kivaron Device 0"},          {1, 1, "Kivaron Device 1"}, {2, 1, "Kivaron Oru16"},
    {3, 1, "Kivaron Device 3"},          {4, 1, "Kivaron Oru24"},    {5, 1, "Kivaron Device 5"},
    {6, 1, "Kivaron Device 6"},          {7, 1, "Kivaron Device 7"}, {8, 1, "Kivaron Device 8"},
    {DeviceTypeMax, 0, "DeviceTypeMax"},
};

// Unit names are 8-bit text; each byte becomes one character.
juce::String eightBitText(const std::string& bytes)
{
    juce::String text;
    text.preallocateBytes(bytes.size() * 2);
    for (const auto byte : bytes)
        text += juce::String::charToString(static_cast<juce::juce_wchar>(static_cast<uint8_t>(byte)));
    return text;
}

int channelsOf(int32_t deviceType)
{
    return deviceType == DeviceTypeOru24 ? MainComponent::channelCount : toggleChannelsOru16;
}

uint8_t attenuationCodeFor(double decibels)
{
    // Truncation toward zero, as the units expect.
    return static_cast<uint8_t>(static_cast<int>(decibels * -2.0));
}
} // namespace

juce::String MainComponent::deviceTypeDisplayName(int32_t deviceType)
{
    for (const auto& row : deviceTypeNames)
    {
        if (row.flag == 0)
            break;
        if (row.value == static_cast<uint32_t>(deviceType))
            return row.name;
    }
    return {};
}

MainComponent::MainComponent() : MainComponent(PanelEngineSettings{}) {}

MainComponent::MainComponent(PanelEngineSettings settings) : engineSettings(std::move(settings))
{
    setSize(panelWidth, panelHeight);

    AppLogger::instance();

    manager = std::make_shared<CommunicationThreadManager>(engineSettings.linkTimings,
                                                           engineSettings.reportedHardwareThreads);
    manager->setConnectionStateCallback(
        [safeThis = juce::Component::SafePointer<MainComponent>(this)](
            VornDeviceTypes deviceType, const std::string& unitId, bool connected)
        {
            juce::MessageManager::callAsync(
                [safeThis, deviceType, unitId, connected]
                {
                    if (auto* panel = safeThis.getComponent(); panel != nullptr && !panel->isClosing.load())
                        panel->onConnectionStateChanged(deviceType, unitId, connected);
                });
        });

    AppLogger::instance().log("App Initialisation: TCP communication manager started");

    knobLookAndFeel = std::make_unique<AttenuationKnobLookAndFeel>();
    juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypeface(
        EmbeddedTypefaces::robotoRegular());
    fontHeading = EmbeddedTypefaces::fontOf(EmbeddedTypefaces::heading(), 24.0f);
    fontSmall = EmbeddedTypefaces::fontOf(EmbeddedTypefaces::robotoRegular(), 17.0f);

    createControls();

    statusDotColour = comboBoxDev->findColour(juce::ComboBox::backgroundColourId);
    setControlsEnabled(false, true);
    discoveryPending = true;
    discovery =
        engineSettings.makeDiscovery
            ? engineSettings.makeDiscovery(engineSettings.interfaces, engineSettings.discoveryTimeoutMs)
            : std::make_shared<NetworkDiscovery>(engineSettings.interfaces,
                                                 engineSettings.discoveryTimeoutMs);
    startTimer(pollTimer, firstTickDelayMs);
}

MainComponent::~MainComponent()
{
    isClosing.store(true);
    stopTimer(pollTimer);
    if (manager != nullptr)
        manager->stopAll();
    // The knob uses knobLookAndFeel and must go first.
    sliderAttenuation.reset();
}

void MainComponent::addTextButton(std::unique_ptr<juce::TextButton>& button, const juce::String& text,
                                  const juce::String& id, const juce::String& tooltip)
{
    button = std::make_unique<juce::TextButton>(text);
    button->setComponentID(id);
    button->setTooltip(tooltip);
    styleActionButton(*button);
    button->setWantsKeyboardFocus(false);
    button->addListener(this);
    addAndMakeVisible(*button);
}

void MainComponent::addLabel(std::unique_ptr<juce::Label>& label, const juce::String& name,
                             const juce::String& text, const juce::Font& font,
                             juce::Justification justification, juce::Colour textColour)
{
    label = std::make_unique<juce::Label>(name, text);
    label->setFont(font);
    label->setJustificationType(justification);
    label->setEditable(false, false, false);
    label->setColour(juce::Label::textColourId, textColour);
    label->setColour(juce::Label::backgroundColourId, juce::Colour(backgroundColour));
    addAndMakeVisible(*label);
}

std::unique_ptr<juce::GroupComponent> MainComponent::makeGroup(const juce::String& name,
                                                               const juce::String& title)
{
    auto group = std::make_unique<juce::GroupComponent>(name, title);
    group->setComponentID(name);
    group->setTextLabelPosition(juce::Justification::left);
    group->setColour(juce::GroupComponent::outlineColourId, juce::Colour(groupOutlineColour));
    group->setColour(juce::GroupComponent::textColourId, juce::Colour(whitesmoke));
    addAndMakeVisible(*group);
    return group;
}

void MainComponent::createControls()
{
    addLabel(labelMainHeading, "labelMainHeading", AppInfo::windowTitle, fontHeading,
             juce::Justification::centredLeft, juce::Colour(whitesmoke));
    labelMainHeading->setBounds(35, 15, 250, 32);

    addLabel(labelBversion, "labelBversion", juce::String("v") + AppInfo::applicationVersion, fontHeading,
             juce::Justification::centredRight, juce::Colour(whitesmoke));
    labelBversion->setBounds(528, labelMainHeading->getBottom() - 32, 125, labelMainHeading->getHeight());

    addTextButton(btnScanDev, scanButtonText, "btnScanDev", "Scan Network for Orus");
    btnScanDev->setBounds(648 - buttonWidth, 65, buttonWidth, rowHeight);

    comboBoxDev = std::make_unique<juce::ComboBox>("comboBoxDev");
    comboBoxDev->setComponentID("comboBoxDev");
    comboBoxDev->setEditableText(false);
    comboBoxDev->setJustificationType(juce::Justification::centred);
    comboBoxDev->setTextWhenNothingSelected({});
    comboBoxDev->setTextWhenNoChoicesAvailable("No Oru units found. Click Scan Network to begin");
    comboBoxDev->setColour(juce::ComboBox::backgroundColourId, juce::Colour(selectorBackgroundColour));
    comboBoxDev->setColour(juce::ComboBox::outlineColourId, juce::Colour(selectorOutlineColour));
    comboBoxDev->setColour(juce::ComboBox::arrowColourId, juce::Colour(lightgrey));
    comboBoxDev->setWantsKeyboardFocus(false);
    comboBoxDev->addListener(this);
    addAndMakeVisible(*comboBoxDev);
    comboBoxDev->setBounds(40, rowHeight + 76, 608, 29);

    devsFoundBoundsOneLine = {35, rowHeight + 116, 360, rowHeight};
    devsFoundBoundsTwoLines = devsFoundBoundsOneLine.withHeight(2 * rowHeight);
    addLabel(labelDevsFound, "labelDevsFound", "CLick Scan Network to begin", fontSmall,
             juce::Justification::centredLeft, juce::Colour(lightgrey));
    labelDevsFound->setBounds(devsFoundBoundsOneLine);

    addTextButton(btnIdDev, "Identify", "btnIdDev", "Identify the selected Oru unit");
    btnIdDev->setBounds(538, 143, buttonWidth, rowHeight);

    addTextButton(btnRenameDev, "Rename...", "btnRenameDev", "Rename the selected Oru unit");
    btnRenameDev->setBounds(btnIdDev->getX() - buttonWidth - 11, 143, buttonWidth, rowHeight);

    MutesGroup = makeGroup("MutesGroup", " Mutes Control ");

    const auto togglesTop = btnRenameDev->getBottom() + 55;
    for (int i = 0; i < channelCount; ++i)
    {
        auto& toggle = btnMute[static_cast<size_t>(i)];
        toggle = std::make_unique<juce::ToggleButton>(juce::String(i + 1));
        toggle->setComponentID("btnMute" + juce::String(i + 1));
        toggle->setColour(juce::ToggleButton::textColourId, juce::Colour(white));
        toggle->setColour(juce::ToggleButton::tickColourId, juce::Colour(white));
        toggle->setColour(juce::ToggleButton::tickDisabledColourId, juce::Colour(grey));
        toggle->addListener(this);
        addAndMakeVisible(*toggle);
        toggle->setBounds(55 + 60 * (i % 8), togglesTop + 39 * (i / 8), 45, 20);
    }

    const auto& lastToggle = *btnMute.back();
    MutesGroup->setBounds(38, btnRenameDev->getBottom() + 25, lastToggle.getRight() - 21,
                          lastToggle.getBottom() - btnRenameDev->getBottom() - 1);
    for (int i = toggleChannelsOru16; i < channelCount; ++i)
        btnMute[static_cast<size_t>(i)]->setVisible(false);

    AttnGroup = makeGroup("AttnGroup", " Attenuation");
    AttnGroup->setBounds(MutesGroup->getRight() + 15, MutesGroup->getY(), 636 - MutesGroup->getRight(),
                         MutesGroup->getHeight());

    sliderAttenuation = std::make_unique<juce::Slider>("sliderAttenuation");
    sliderAttenuation->setComponentID("sliderAttenuation");
    sliderAttenuation->setLookAndFeel(knobLookAndFeel.get());
    sliderAttenuation->setSliderStyle(juce::Slider::Rotary);
    sliderAttenuation->setRange(-127.5, 0.0, 0.5);
    sliderAttenuation->setSkewFactor(1.0);
    sliderAttenuation->setValue(0.0, juce::dontSendNotification);
    sliderAttenuation->setTextValueSuffix(" dB");
    sliderAttenuation->setTextBoxStyle(juce::Slider::TextBoxBelow, false, 65, 27);
    sliderAttenuation->setColour(juce::Slider::backgroundColourId, juce::Colour(backgroundColour));
    sliderAttenuation->setColour(juce::Slider::thumbColourId, juce::Colour(whitesmoke));
    sliderAttenuation->setColour(juce::Slider::rotarySliderFillColourId, juce::Colour(whitesmoke));
    sliderAttenuation->setColour(juce::Slider::rotarySliderOutlineColourId, juce::Colour(whitesmoke));
    sliderAttenuation->setColour(juce::Slider::textBoxTextColourId, juce::Colour(white));
    sliderAttenuation->setColour(juce::Slider::textBoxBackgroundColourId, juce::Colour(backgroundColour));
    sliderAttenuation->setColour(juce::Slider::textBoxOutlineColourId, juce::Colour(backgroundColour));
    sliderAttenuation->setColour(juce::Slider::textBoxHighlightColourId, juce::Colour(buttonColour));
    sliderAttenuation->addListener(this);
    addAndMakeVisible(*sliderAttenuation);
    sliderAttenuation->setBounds(AttnGroup->getX() + AttnGroup->getWidth() / 2 - 65 / 2,
                                 btnRenameDev->getBottom() + 62, 65, 27 + 55);

    addTextButton(btnMuteAll, "Mute All", "btnMuteAll", "Mute all channels on the selected Oru unit");
    btnMuteAll->setBounds(40, MutesGroup->getBottom() + 11, buttonWidth, rowHeight);

    addTextButton(btnMuteNone, "Unmute All", "btnMuteNone", "Unmute all channels on the selected Oru unit");
    btnMuteNone->setBounds(btnMuteAll->getRight() + 11, btnMuteAll->getY(), buttonWidth, rowHeight);

    addTextButton(btnRefresh, "Refresh", "btnRefresh",
                  "Refresh the UI with the latest status from the selected Oru unit");
    btnRefresh->setBounds(648 - buttonWidth, btnMuteAll->getY(), buttonWidth, rowHeight);
}

void MainComponent::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(backgroundColour));
}

juce::Rectangle<float> MainComponent::statusDotBounds() const
{
    return {static_cast<float>(comboBoxDev->getX() + 10),
            static_cast<float>(comboBoxDev->getY() + comboBoxDev->getHeight() / 2 - 4), statusDotSize,
            statusDotSize};
}

void MainComponent::paintOverChildren(juce::Graphics& g)
{
    if (unitCount == 0)
        return;
    g.setColour(statusDotColour);
    g.fillEllipse(statusDotBounds());
}

void MainComponent::resized() {}

void MainComponent::timerCallback(int timerID)
{
    if (timerID != pollTimer)
        return;

    if (discoveryPending)
    {
        discoveryPending = false;
        runDiscovery();
        startTimer(pollTimer, pollIntervalMs);
        return;
    }
    pollUnitStatus();
}

void MainComponent::buttonClicked(juce::Button* button)
{
    if (!discovery->isScanComplete())
        return;

    if (button == btnScanDev.get())
    {
        runDiscovery();
    }
    else if (button == btnRenameDev.get())
    {
        if (const auto* unit = selectedUnit())
            runRenameDialog(*unit);
    }
    else if (button == btnIdDev.get())
    {
        if (const auto* unit = selectedUnit())
            discovery->Identify(unit->ipText(), unit->deviceType());
    }
    else if (button == btnRefresh.get())
    {
        requestUnitStatus();
    }
    else if (button == btnMuteAll.get())
    {
        if (const auto* unit = selectedUnit())
        {
            const auto muted = channelsOf(unit->deviceType());
            for (int i = 0; i < channelCount; ++i)
                btnMute[static_cast<size_t>(i)]->setToggleState(i < muted, juce::dontSendNotification);
            sendUnitState();
        }
    }
    else if (button == btnMuteNone.get())
    {
        for (auto& toggle : btnMute)
            toggle->setToggleState(false, juce::dontSendNotification);
        sendUnitState();
    }
    else if (std::any_of(btnMute.begin(), btnMute.end(),
                         [button](const auto& t) { return t.get() == button; }))
    {
        sendUnitState();
    }
}

void MainComponent::setControlsEnabled(bool enable, bool force)
{
    btnScanDev->setEnabled(enable);
    comboBoxDev->setEnabled(enable);
    labelDevsFound->setEnabled(enable);

    const auto unitControls = force ? enable : unitCount != 0;
    for (auto* control :
         std::initializer_list<juce::Component*>{btnRenameDev.get(), btnIdDev.get(), btnRefresh.get(),
                                                 btnMuteAll.get(), btnMuteNone.get(), MutesGroup.get()})
        control->setEnabled(unitControls);

    const auto* unit = selectedUnit();
    const auto is24 = unit != nullptr && unit->deviceType() == DeviceTypeOru24;
    for (int i = 0; i < channelCount; ++i)
    {
        const auto shown = i < toggleChannelsOru16 || is24;
        auto& toggle = *btnMute[static_cast<size_t>(i)];
        toggle.setVisible(shown);
        toggle.setEnabled(shown && unitControls);
    }

    sliderAttenuation->setEnabled(unitControls);
    AttnGroup->setEnabled(unitControls);
}

const UnitRecord* MainComponent::selectedUnit() const
{
    const auto id = comboBoxDev->getSelectedId();
    if (id < 1 || static_cast<size_t>(id) > unitCount || static_cast<size_t>(id) > units.size())
        return nullptr;
    return &units[static_cast<size_t>(id - 1)];
}

bool MainComponent::selectedUnitIsConnected() const
{
    const auto* unit = selectedUnit();
    if (unit == nullptr || manager == nullptr)
        return false;
    const auto [exists, connected] =
        manager->getLinkStatus(static_cast<VornDeviceTypes>(unit->deviceType()), unit->macText());
    return exists && connected;
}

void MainComponent::runDiscovery()
{
    if (!discovery->isScanComplete())
        return;

    if (manager != nullptr)
        for (const auto& unit : units)
            manager->manageCommunicationThread(static_cast<VornDeviceTypes>(unit.deviceType()),
                                               unit.macText(), {}, {}, enCommunicationThreadControl::Stop);
    // The links are gone: the dot must not go on claiming a connection until a new link reports one.
    if (selectedUnit() != nullptr)
    {
        statusDotColour = juce::Colour(notConnectedColour);
        repaint(statusDotBounds().getSmallestIntegerContainer());
    }

    btnScanDev->setButtonText(scanningButtonText);
    labelDevsFound->setJustificationType(juce::Justification::centredLeft);
    labelDevsFound->setBounds(devsFoundBoundsOneLine);
    labelDevsFound->setText("Scanning for Oru units...", juce::dontSendNotification);
    setControlsEnabled(false, true);

    const bool started = discovery->startScan(
        [safeThis = juce::Component::SafePointer<MainComponent>(this)]
        {
            juce::MessageManager::callAsync(
                [safeThis]
                {
                    if (auto* panel = safeThis.getComponent(); panel != nullptr && !panel->isClosing.load())
                        panel->onScanComplete();
                });
        });
    // A scan that could not start ends at once (discovery has logged why): the panel shows an empty
    // list and stays usable, so the user can scan again.
    if (!started && discovery->isScanComplete())
        onScanComplete();
}

void MainComponent::onScanComplete()
{
    updateUnitList();

    if (manager != nullptr)
        for (const auto& unit : units)
            manager->manageCommunicationThread(static_cast<VornDeviceTypes>(unit.deviceType()),
                                               unit.macText(), unit.ipText(), unit.macText(),
                                               enCommunicationThreadControl::Start);

    setControlsEnabled(true, false);
    btnScanDev->setButtonText(scanButtonText);
}

void MainComponent::updateUnitList()
{
    const auto* previous = selectedUnit();
    const auto previousIp = previous != nullptr ? previous->ipText() : std::string();

    units = discovery->getUnits();
    units.erase(std::remove_if(units.begin(), units.end(),
                               [](const UnitRecord& unit) {
                                   return unit.deviceType() != DeviceTypeOru16 &&
                                          unit.deviceType() != DeviceTypeOru24;
                               }),
                units.end());
    std::stable_sort(units.begin(), units.end(),
                     [](const UnitRecord& a, const UnitRecord& b)
                     {
                         if (a.deviceType() != b.deviceType())
                             return a.deviceType() < b.deviceType();
                         return a.ipAddress() < b.ipAddress();
                     });
    unitCount = units.size();

    comboBoxDev->clear(juce::dontSendNotification);
    for (size_t i = 0; i < units.size(); ++i)
        comboBoxDev->addItem(eightBitText(units[i].unitName()) + unitListSeparator + units[i].ipText(),
                             static_cast<int>(i + 1));

    const auto match =
        std::find_if(units.begin(), units.end(),
                     [&previousIp](const UnitRecord& unit) { return unit.ipText() == previousIp; });
    if (match != units.end())
        comboBoxDev->setSelectedId(static_cast<int>(match - units.begin()) + 1, juce::dontSendNotification);
    else if (!units.empty())
        comboBoxDev->setSelectedId(1, juce::sendNotificationAsync);

    if (unitCount == 0)
    {
        labelDevsFound->setJustificationType(juce::Justification::topLeft);
        labelDevsFound->setBounds(devsFoundBoundsTwoLines);
        labelDevsFound->setText("No units found.\nIf unit recently powered, wait 70-90s before scanning.",
                                juce::dontSendNotification);
    }
    else
    {
        labelDevsFound->setJustificationType(juce::Justification::centredLeft);
        labelDevsFound->setBounds(devsFoundBoundsOneLine);
        labelDevsFound->setText(unitCount == 1
                                    ? juce::String("1 unit connected")
                                    : juce::String(static_cast<juce::uint64>(unitCount)) + " units connected",
                                juce::dontSendNotification);
    }

    updateUnitInfoTooltip();
    repaint();
}

juce::String MainComponent::updateUnitInfoTooltip()
{
    if (!discovery->isScanComplete())
        return {};

    juce::String text;
    const auto* unit = selectedUnit();
    if (unitCount != 0 && unit != nullptr)
    {
        text << "Type: " << deviceTypeDisplayName(unit->deviceType())
             << "\nName: " << eightBitText(unit->unitName()) << "\nIP: " << unit->ipText()
             << "\nMAC: " << juce::String(unit->macText()).toUpperCase()
             << "\nStatus: " << (unit->updateRequired() ? "Update Interface Device!" : "OK");
    }
    else
    {
        text = "No Oru units found\nClick Scan Network to begin";
    }

    comboBoxDev->setTooltip(text);
    return text;
}

void MainComponent::comboBoxChanged(juce::ComboBox* box)
{
    if (box != comboBoxDev.get() || unitCount == 0)
        return;

    setControlsEnabled(true, false);
    updateUnitInfoTooltip();

    if (selectedUnit() != nullptr && manager != nullptr)
    {
        requestUnitStatus();
        statusDotColour = juce::Colour(selectedUnitIsConnected() ? connectedColour : notConnectedColour);
        repaint(statusDotBounds().getSmallestIntegerContainer());
    }
}

void MainComponent::sliderValueChanged(juce::Slider* slider)
{
    if (slider == sliderAttenuation.get())
        sendUnitState();
}

void MainComponent::sendUnitState()
{
    if (!discovery->isScanComplete() || !selectedUnitIsConnected())
        return;

    const auto& unit = *selectedUnit();
    OruPacketTxItem item;
    for (size_t i = 0; i < btnMute.size(); ++i)
        item.body[i] = btnMute[i]->getToggleState() ? 1 : 0;
    item.body[UnitStateAttenuationOffset] = attenuationCodeFor(sliderAttenuation->getValue());
    item.messageType = UnitStateMessage;
    manager->sendPacket(static_cast<VornDeviceTypes>(unit.deviceType()), unit.macText(), item);
}

void MainComponent::requestUnitStatus()
{
    if (!discovery->isScanComplete() || !selectedUnitIsConnected())
        return;

    const auto& unit = *selectedUnit();
    OruPacketTxItem item;
    item.messageType = StatusRequest;
    manager->sendPacket(static_cast<VornDeviceTypes>(unit.deviceType()), unit.macText(), item);
}

void MainComponent::pollUnitStatus()
{
    if (!discovery->isScanComplete() || manager == nullptr)
        return;

    for (const auto& unit : units)
    {
        const auto deviceType = static_cast<VornDeviceTypes>(unit.deviceType());
        const auto unitId = unit.macText();
        if (!manager->getLinkStatus(deviceType, unitId).first)
            continue;

        RawRxPacket packet;
        while (manager->popReceivedPacket(deviceType, unitId, packet))
        {
            const auto* selected = selectedUnit();
            if (selected == nullptr || selected->deviceType() != unit.deviceType() ||
                selected->macText() != unitId)
                continue;

            const auto report = UnitStateReport::fromPacket(packet, unit.deviceType());
            if (!report)
                continue;

            const auto shown = channelsOf(unit.deviceType());
            for (int i = 0; i < channelCount; ++i)
                btnMute[static_cast<size_t>(i)]->setToggleState(
                    i < shown && report->mutes[static_cast<size_t>(i)], juce::dontSendNotification);
            sliderAttenuation->setValue(report->attenuationDb(), juce::dontSendNotification);
        }
    }
}

void MainComponent::onConnectionStateChanged(VornDeviceTypes deviceType, const std::string& unitId,
                                             bool connected)
{
    const auto* unit = selectedUnit();
    if (unit == nullptr || unit->deviceType() != deviceType || unit->macText() != unitId)
        return;

    // A report queued before a rescan stopped the link may arrive late: the link's present state decides.
    const bool nowConnected = connected && selectedUnitIsConnected();
    statusDotColour = juce::Colour(nowConnected ? connectedColour : notConnectedColour);
    if (nowConnected)
        requestUnitStatus();
    repaint();
}

void MainComponent::runRenameDialog(const UnitRecord& unit)
{
    // A copy: the list may be rebuilt while the modal loop runs.
    const auto target = unit;
    auto screen = std::make_unique<NameScreen>(eightBitText(target.unitName()));

    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = "Rename Oru Unit  [ IP:" + juce::String(target.ipText()) + " ]";
    options.content.setNonOwned(screen.get());
    options.componentToCentreAround = this;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.useBottomRightCornerResizer = false;
    const auto result = options.runModal();

    applyRename(target, result, screen->getNewName());
}

void MainComponent::applyRename(const UnitRecord& unit, int dialogResult, const juce::String& newName)
{
    if (dialogResult == 0 || newName.isEmpty() || newName == eightBitText(unit.unitName()))
        return;

    discovery->setUserName(unit.ipText(), newName.toStdString(), unit.deviceType());
    updateUnitList();
}

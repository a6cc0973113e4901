#include "ui/MainComponent.h"

#include "protocol/Attenuation.h"
#include "protocol/ChannelSet.h"
#include "protocol/DeviceModel.h"
#include "ui/AppInfo.h"
#include "ui/AppLogger.h"
#include "ui/EmbeddedTypefaces.h"
#include "ui/NameScreen.h"
#include "ui/PanelStyle.h"

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>

using namespace PanelStyle;

namespace
{
constexpr int firstScanTimer = 0;
constexpr int firstTickDelayMs = 1;
// Toggles below this index are shown for every unit; the rest only while an Oru24 is selected.
constexpr int toggleChannelsOru16 = 16;
constexpr float statusDotSize = 10.0f;

constexpr const char* scanButtonText = "Scan Network";
constexpr const char* scanningButtonText = "Scanning...";
constexpr const char* unitListSeparator = "   |   IP: ";

// Unit names are 8-bit text; each byte becomes one character.
juce::String eightBitText(const std::string& bytes)
{
    // Bytes from 0x80 up take two bytes in the string's UTF-8 storage, hence twice the space. The
    // cast to uint8_t matters where char is signed: byte 0xE9 must become character 0xE9, not a
    // negative number widened to a huge one.
    juce::String text;
    text.preallocateBytes(bytes.size() * 2);
    for (const auto byte : bytes)
        text += juce::String::charToString(static_cast<juce::juce_wchar>(static_cast<uint8_t>(byte)));
    return text;
}

// The answering address as a number, for sorting: 10.0.0.9 comes before 10.0.0.10.
uint32_t addressOrder(const UnitView& unit)
{
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v4(unit.found.address, error);
    return error ? 0 : address.to_uint();
}

// Index 0 gives 1 and index 15 gives 0x8000. The index must stay within 0 to 31, since a wider
// shift of a 32-bit value is undefined.
uint32_t channelBit(int channelIndex)
{
    return 1u << static_cast<unsigned>(channelIndex);
}
} // namespace

MainComponent::MainComponent() : MainComponent(UnitModelSettings{}) {}

MainComponent::MainComponent(UnitModelSettings settings)
{
    setSize(panelWidth, panelHeight);

    AppLogger::instance();

    // The callback holds a SafePointer, not this, so an event delivered after the panel is gone
    // finds null and is dropped.
    model = std::make_unique<UnitModelClient>(
        std::move(settings),
        [safeThis = juce::Component::SafePointer<MainComponent>(this)](const UnitEvent& event)
        {
            if (auto* panel = safeThis.getComponent(); panel != nullptr && !panel->isClosing.load())
                panel->onModelEvent(event);
        });

    AppLogger::instance().log("App Initialisation: TCP communication manager started");

    // This must exist before createControls, which gives the knob a raw pointer to it.
    knobLookAndFeel = std::make_unique<AttenuationKnobLookAndFeel>();
    juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypeface(
        EmbeddedTypefaces::robotoRegular());
    fontHeading = EmbeddedTypefaces::fontOf(EmbeddedTypefaces::heading(), 24.0f);
    fontSmall = EmbeddedTypefaces::fontOf(EmbeddedTypefaces::robotoRegular(), 17.0f);

    createControls();

    // Until a link state is known the dot has the selector's own background colour, so it would
    // not show even if it were drawn.
    statusDotColour = comboBoxDev->findColour(juce::ComboBox::backgroundColourId);
    setControlsEnabled(false, true);
    discoveryPending = true;
    startTimer(firstScanTimer, firstTickDelayMs);
}

MainComponent::~MainComponent()
{
    // The flag goes up first because SafePointers still reach the panel during this destructor:
    // they turn null only when the Component base is destroyed. Callbacks that test the flag then
    // leave the half-destroyed panel alone.
    isClosing.store(true);
    stopTimer(firstScanTimer);
    // The model's links and io thread stop here, before any control goes.
    model.reset();
    // The knob uses knobLookAndFeel and must go first.
    sliderAttenuation.reset();
}

// The unique_ptr member owns the button; adding it as a child only displays it. buttonClicked
// tells buttons apart by comparing with these members, so a new button needs a branch there too.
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

// The group is only a frame: the toggles and the knob are children of the panel, not of the group.
// Enabling or disabling the group therefore does not reach them, and setControlsEnabled sets each
// one itself.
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

// The order matters, since many bounds are worked out from controls placed earlier: Rename from
// Identify, the groups from the toggles, and the bottom row from the Mutes group. Moving a block
// up may dereference a control that is still null.
void MainComponent::createControls()
{
    addLabel(labelMainHeading, "labelMainHeading", AppInfo::windowTitle, fontHeading,
             juce::Justification::centredLeft, juce::Colour(whitesmoke));
    labelMainHeading->setBounds(35, 15, 250, 32);

    addLabel(labelBversion, "labelBversion", juce::String("v") + AppInfo::applicationVersion, fontHeading,
             juce::Justification::centredRight, juce::Colour(whitesmoke));
    labelBversion->setBounds(528, labelMainHeading->getBottom() - 32, 125, labelMainHeading->getHeight());

    addTextButton(btnScanDev, scanButtonText, "btnScanDev", "Scan Network for Orus");
    // 648 is the common right edge: the selector ends there too (40 + 608), as does Refresh.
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
        // Eight toggles make a row. Index 9 is column 1 of row 1, so it lies at x 115 and 39
        // pixels below the first row.
        toggle->setBounds(55 + 60 * (i % 8), togglesTop + 39 * (i / 8), 45, 20);
    }

    // The frame is sized from the last toggle, so it has room for the hidden rows as well. With
    // that toggle in the eighth column its right edge is 520; the frame is then 499 wide from x 38
    // and ends at 537. Its bottom lies 24 pixels below the toggle.
    const auto& lastToggle = *btnMute.back();
    MutesGroup->setBounds(38, btnRenameDev->getBottom() + 25, lastToggle.getRight() - 21,
                          lastToggle.getBottom() - btnRenameDev->getBottom() - 1);
    // No unit is selected yet, so the toggles from 17 up start hidden. setControlsEnabled makes
    // this choice again for each newly selected unit.
    for (int i = toggleChannelsOru16; i < channelCount; ++i)
        btnMute[static_cast<size_t>(i)]->setVisible(false);

    AttnGroup = makeGroup("AttnGroup", " Attenuation");
    // Whatever the width of the Mutes group, this one starts 15 pixels after it and ends at 651.
    AttnGroup->setBounds(MutesGroup->getRight() + 15, MutesGroup->getY(), 636 - MutesGroup->getRight(),
                         MutesGroup->getHeight());

    sliderAttenuation = std::make_unique<juce::Slider>("sliderAttenuation");
    sliderAttenuation->setComponentID("sliderAttenuation");
    sliderAttenuation->setLookAndFeel(knobLookAndFeel.get());
    sliderAttenuation->setSliderStyle(juce::Slider::Rotary);
    // Half-decibel steps from -127.5 to 0 give 256 positions.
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
    // The height is the text box's 27 plus 55 for the knob, which is how getSliderLayout divides
    // it. Changing the box size set above means changing these numbers as well.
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
    // The selector is 29 high, so the dot starts 29 / 2 - 4 = 10 pixels below its top and, being
    // 10 high, sits near its middle.
    return {static_cast<float>(comboBoxDev->getX() + 10),
            // NOLINTNEXTLINE(bugprone-integer-division): the dot sits on whole pixels
            static_cast<float>(comboBoxDev->getY() + comboBoxDev->getHeight() / 2 - 4), statusDotSize,
            statusDotSize};
}

// The dot lies on top of the selector, a child component, so it has to be drawn after the
// children; drawn in paint it would be covered.
void MainComponent::paintOverChildren(juce::Graphics& g)
{
    if (unitCount == 0)
        return;
    g.setColour(statusDotColour);
    g.fillEllipse(statusDotBounds());
}

// Empty because createControls gives every control fixed bounds for the one panel size set in the
// constructor.
void MainComponent::resized() {}

void MainComponent::timerCallback(int timerID)
{
    if (timerID != firstScanTimer)
        return;

    // The first scan starts once the message loop runs; from then on the model's events drive the panel.
    stopTimer(firstScanTimer);
    if (discoveryPending)
    {
        discoveryPending = false;
        runDiscovery();
    }
}

void MainComponent::buttonClicked(juce::Button* button)
{
    if (scanRunning)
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
            model->identify(unit->key);
    }
    else if (button == btnRefresh.get())
    {
        requestUnitStatus();
    }
    else if (button == btnMuteAll.get())
    {
        // The toggles change at once, without waiting for the unit. Without dontSendNotification
        // each of them could call back into buttonClicked and send its own change; this way one
        // mask covers all the channels. Toggles past the unit's channel count are switched off.
        if (const auto* unit = selectedUnit())
        {
            for (int i = 0; i < channelCount; ++i)
                btnMute[static_cast<size_t>(i)]->setToggleState(i < unit->channels,
                                                                juce::dontSendNotification);
            sendChange(UnitChange::mute(ChannelSet::every().maskForUnit(unit->channels), true));
        }
    }
    else if (button == btnMuteNone.get())
    {
        for (auto& toggle : btnMute)
            toggle->setToggleState(false, juce::dontSendNotification);
        if (const auto* unit = selectedUnit())
            sendChange(UnitChange::mute(ChannelSet::every().maskForUnit(unit->channels), false));
    }
    else
    {
        // A toggle button has already flipped when its listener is called, so getToggleState is
        // the state the user wants. Switching on the third toggle sends mask 4 with mute true.
        const auto toggle = std::find_if(btnMute.begin(), btnMute.end(),
                                         [button](const auto& t) { return t.get() == button; });
        if (toggle != btnMute.end())
            sendChange(UnitChange::mute(channelBit(static_cast<int>(toggle - btnMute.begin())),
                                        (*toggle)->getToggleState()));
    }
}

// enable governs the scan button, the selector and the label under it. The unit controls follow
// enable only when force is set, and otherwise depend on whether units are listed. So (false,
// true) turns everything off for a scan, while (true, false) after an empty scan leaves only
// scanning and the selector usable.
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
    // With no selection this is false, so the panel falls back to sixteen toggles.
    const auto is24 = unit != nullptr && unit->key.deviceType == DeviceTypeOru24;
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

// Item ids start at 1 and 0 means no selection, so id 3 stands for units[2]. The result is null as
// well when the mirror no longer holds that key. It is a view of the mirror's data: use it at
// once, or copy it before anything can change the mirror.
const UnitView* MainComponent::selectedUnit() const
{
    const auto id = comboBoxDev->getSelectedId();
    if (id < 1 || static_cast<size_t>(id) > unitCount || static_cast<size_t>(id) > units.size())
        return nullptr;
    return mirror.find(units[static_cast<size_t>(id - 1)]);
}

bool MainComponent::selectedUnitIsConnected() const
{
    const auto* unit = selectedUnit();
    return unit != nullptr && unit->connected();
}

void MainComponent::runDiscovery()
{
    if (scanRunning)
        return;

    // A new scan ends the links of the units listed now: the dot must not go on claiming a
    // connection until a link to a unit that answered this scan reports one.
    if (selectedUnit() != nullptr)
    {
        statusDotColour = juce::Colour(notConnectedColour);
        repaint(statusDotBounds().getSmallestIntegerContainer());
    }
    // Answers to these changes may still arrive; their tokens then match nothing and the erase in
    // sendChange's callback removes no entry.
    changesInFlight.clear();

    btnScanDev->setButtonText(scanningButtonText);
    labelDevsFound->setJustificationType(juce::Justification::centredLeft);
    labelDevsFound->setBounds(devsFoundBoundsOneLine);
    labelDevsFound->setText("Scanning for Oru units...", juce::dontSendNotification);
    setControlsEnabled(false, true);

    // Set before the call, because the end of the scan clears it: set afterwards, it could stay
    // true for good and block every button.
    scanRunning = true;
    const bool started = model->scan(
        [safeThis = juce::Component::SafePointer<MainComponent>(this)](const std::vector<UnitView>& found)
        {
            if (auto* panel = safeThis.getComponent(); panel != nullptr && !panel->isClosing.load())
                panel->onScanComplete(found);
        });
    // A scan that could not start ends at once (the reason is logged): the panel shows an empty list
    // and stays usable, so the user can scan again.
    if (!started)
        onScanComplete({});
}

// The order matters. The tooltip is not updated while scanRunning is true, the list is built from
// the mirror, and setControlsEnabled needs the unitCount that updateUnitList has just set.
void MainComponent::onScanComplete(const std::vector<UnitView>& found)
{
    scanRunning = false;
    mirror.reset(found);
    updateUnitList();
    setControlsEnabled(true, false);
    btnScanDev->setButtonText(scanButtonText);
}

void MainComponent::updateUnitList()
{
    // After a scan, units still holds the old keys while the mirror already holds the new views.
    // The selected unit is thus looked up by key and yields its present address, so the selection
    // follows a unit whose address has changed, and a unit that is gone yields null.
    const auto* previous = selectedUnit();
    const auto previousIp = previous != nullptr ? previous->found.address : std::string();

    // These pointers lead into the mirror, which must not change before this method is done with
    // them.
    std::vector<const UnitView*> listed;
    for (const auto& view : mirror.units())
        if (!view.missing && DeviceModel::isOru(view.key.deviceType))
            listed.push_back(&view);
    // Device type comes first, then the numeric address. The sort is stable, so units that tie
    // keep the mirror's order.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const UnitView* a, const UnitView* b)
                     {
                         if (a->key.deviceType != b->key.deviceType)
                             return a->key.deviceType < b->key.deviceType;
                         return addressOrder(*a) < addressOrder(*b);
                     });
    // units must have the same order as the selector's items, since selectedUnit turns an item id
    // into an index here.
    units.clear();
    for (const auto* view : listed)
        units.push_back(view->key);
    unitCount = units.size();

    comboBoxDev->clear(juce::dontSendNotification);
    for (size_t i = 0; i < listed.size(); ++i)
        comboBoxDev->addItem(eightBitText(listed[i]->name()) + unitListSeparator + listed[i]->found.address,
                             static_cast<int>(i + 1));

    // A kept selection is restored silently, and the dot and controls then wait for model events.
    // A new one falls on the first item and notifies asynchronously, so comboBoxChanged runs only
    // after this method has finished, and it asks for the unit's status.
    const auto match =
        std::find_if(listed.begin(), listed.end(),
                     [&previousIp](const UnitView* view) { return view->found.address == previousIp; });
    if (match != listed.end())
        comboBoxDev->setSelectedId(static_cast<int>(match - listed.begin()) + 1, juce::dontSendNotification);
    else if (!listed.empty())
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
    // During a scan the old tooltip stays in place and the caller gets an empty string.
    if (scanRunning)
        return {};

    juce::String text;
    const auto* unit = selectedUnit();
    if (unitCount != 0 && unit != nullptr)
    {
        const auto& record = unit->found.record;
        text << "Type: " << DeviceModel::modelName(unit->key.deviceType)
             << "\nName: " << eightBitText(unit->name()) << "\nIP: " << unit->found.address
             << "\nMAC: " << juce::String(record.macText()).toUpperCase()
             << "\nStatus: " << (record.updateRequired() ? "Update Interface Device!" : "OK");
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

    // The new unit may have another channel count, so the toggles are shown or hidden again here.
    setControlsEnabled(true, false);
    updateUnitInfoTooltip();

    if (selectedUnit() != nullptr)
    {
        // Does nothing when the unit has no link; in that case onConnectionStateChanged asks once
        // the link comes up.
        requestUnitStatus();
        statusDotColour = juce::Colour(selectedUnitIsConnected() ? connectedColour : notConnectedColour);
        repaint(statusDotBounds().getSmallestIntegerContainer());
    }
}

// Only changes by the user should arrive here. Code that shows a unit's state sets the slider with
// dontSendNotification; otherwise each report would go back to the unit as a new change. A value
// for which nearestCode gives no code is not sent.
void MainComponent::sliderValueChanged(juce::Slider* slider)
{
    if (slider != sliderAttenuation.get())
        return;
    if (const auto code = Attenuation::nearestCode(sliderAttenuation->getValue()))
        sendChange(UnitChange::attenuation(*code));
}

// Nothing is queued for a unit without a link: the change is dropped. The guard also ensures that
// selectedUnit is not null just below.
void MainComponent::sendChange(const UnitChange& change)
{
    if (scanRunning || !selectedUnitIsConnected())
        return;

    const auto key = selectedUnit()->key;
    const auto token = ++nextChangeToken;
    // Recorded before it is sent, so the answer finds its entry and a report arriving in between
    // is shown with this change on top.
    changesInFlight.push_back({token, key, change});
    model->change(
        key, change,
        [safeThis = juce::Component::SafePointer<MainComponent>(this), token](const UnitHub::ChangeResult&)
        {
            auto* panel = safeThis.getComponent();
            if (panel == nullptr || panel->isClosing.load())
                return;
            // The entry goes whatever the result was. After a refusal the redraw therefore falls
            // back to the last report. With changes 1 and 2 under way, the answer to 1 removes
            // only token 1, and change 2 stays visible instead of jumping back.
            auto& inFlight = panel->changesInFlight;
            inFlight.erase(std::remove_if(inFlight.begin(), inFlight.end(),
                                          [token](const ChangeInFlight& c) { return c.token == token; }),
                           inFlight.end());
            panel->showSelectedUnitState();
        });
}

void MainComponent::requestUnitStatus()
{
    if (scanRunning || !selectedUnitIsConnected())
        return;
    model->requestStatus(selectedUnit()->key);
}

void MainComponent::onModelEvent(const UnitEvent& event)
{
    if (event.kind == UnitEvent::Kind::Overflow)
    {
        // Events were lost: the model's units as they are now take their place.
        model->units(
            [safeThis = juce::Component::SafePointer<MainComponent>(this)](const std::vector<UnitView>& views)
            {
                auto* panel = safeThis.getComponent();
                if (panel == nullptr || panel->isClosing.load())
                    return;
                // The mirror is replaced even during a scan; only the drawing is skipped then,
                // since onScanComplete rebuilds the list anyway.
                panel->mirror.reset(views);
                if (panel->selectedUnit() != nullptr && !panel->scanRunning)
                {
                    panel->onConnectionStateChanged(panel->selectedUnitIsConnected());
                    panel->showSelectedUnitState();
                }
            });
        return;
    }

    // Applied before any filtering, so that units not selected are up to date when the user picks
    // them. selectedUnit is called afterwards because the event may change the view it returns.
    mirror.apply(event);
    const auto* unit = selectedUnit();
    if (scanRunning || unit == nullptr || unit->key != event.unit.key)
        return; // changes of other units' links and states are not shown

    // Events of other kinds change only the mirror and leave the display as it is.
    if (event.kind == UnitEvent::Kind::LinkUp || event.kind == UnitEvent::Kind::LinkDown)
        onConnectionStateChanged(event.kind == UnitEvent::Kind::LinkUp);
    else if (event.kind == UnitEvent::Kind::StateReported)
        showSelectedUnitState();
}

void MainComponent::onConnectionStateChanged(bool connected)
{
    statusDotColour = juce::Colour(connected ? connectedColour : notConnectedColour);
    // A report from before the link went down may be out of date, so each new link asks for the
    // state again.
    if (connected)
        requestUnitStatus();
    repaint();
}

// Redraws the toggles and knob from the mirror without contacting the unit. Until the unit has
// reported once, they keep what they show.
void MainComponent::showSelectedUnitState()
{
    const auto* unit = selectedUnit();
    if (unit == nullptr || !unit->reported)
        return;

    // The unit's report, with what this panel has asked for and not yet seen answered on top.
    auto shown = *unit->reported;
    // Changes are applied in the order they were sent, so the latest wins: with -10 dB and then
    // -20 dB unanswered, the knob stays at -20 whatever the last report says.
    for (const auto& inFlight : changesInFlight)
        if (inFlight.key == unit->key)
            shown = inFlight.change.appliedTo(shown);

    // The channel count is tested first, so toggles beyond the unit's channels are off whatever
    // the mutes array holds there.
    for (int i = 0; i < channelCount; ++i)
        btnMute[static_cast<size_t>(i)]->setToggleState(
            i < unit->channels && shown.mutes[static_cast<size_t>(i)], juce::dontSendNotification);
    sliderAttenuation->setValue(Attenuation::toDb(shown.attenuationCode), juce::dontSendNotification);
}

void MainComponent::runRenameDialog(const UnitView& unit)
{
    // A copy: the list may be rebuilt while the modal loop runs.
    const auto target = unit;
    const auto currentName = eightBitText(target.name());
    // This method owns the screen and the dialog only borrows it through setNonOwned, so it must
    // live until runModal returns. The callbacks hold a SafePointer to it because the unit's
    // answer may come after the user has closed the dialog.
    auto screen = std::make_unique<NameScreen>(currentName);

    // An empty or unchanged name is not sent; the dialog closes as if confirmed. A new one goes to the
    // unit, and the dialog waits for its answer, which also brings the list up to date.
    screen->onAccept = [safeThis = juce::Component::SafePointer<MainComponent>(this),
                        safeScreen = juce::Component::SafePointer<NameScreen>(screen.get()), target,
                        currentName](const juce::String& newName)
    {
        auto* panel = safeThis.getComponent();
        if (panel == nullptr || newName.isEmpty() || newName == currentName || !panel->model->hasModel())
            return false;
        panel->model->rename(target.key, newName.toStdString(),
                             [safeThis, safeScreen](bool, const std::string&, const UnitView&)
                             {
                                 // The two pointers are tested separately: a dialog that is still
                                 // open is finished even when the panel can no longer be updated.
                                 if (auto* owner = safeThis.getComponent();
                                     owner != nullptr && !owner->isClosing.load())
                                     owner->updateUnitList();
                                 if (auto* waiting = safeScreen.getComponent())
                                     waiting->finish();
                             });
        return true;
    };

    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = "Rename Oru Unit  [ IP:" + juce::String(target.found.address) + " ]";
    options.content.setNonOwned(screen.get());
    options.componentToCentreAround = this;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.useBottomRightCornerResizer = false;
    // Blocks here in a nested message loop, so model events, and the rename answer among them, are
    // still handled while the dialog is open. The screen is destroyed when this method returns.
    options.runModal();
}

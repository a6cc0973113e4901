/*
 * Runs a real main panel against simulated units on one loopback block, then reads the outcome
 * from the panel's widgets and from the simulator's event log. A test picks its block, adds units
 * and starts the panel, in that order; block 0 means none was picked. The waits go through
 * guitest::pumpUntil, which keeps the panel working while a condition is polled. Setup that fails
 * throws, while waitForDot and the event waits leave the verdict to the test.
 */
#include "tests/ui/PanelWithUnitsFixture.h"

#include <iostream>
#include <stdexcept>

// Only these two timings are shortened; the others keep the defaults of LinkTimings.
LinkTimings PanelWithUnitsFixture::quickLinkTimings()
{
    LinkTimings timings;
    timings.heartbeatInterval = std::chrono::milliseconds(150);
    timings.fastReconnectDelay = std::chrono::milliseconds(200);
    return timings;
}

void PanelWithUnitsFixture::TearDown()
{
    // The panel goes before the simulator, so its engines do not run on against units that have
    // gone.
    panel.reset();
    sim.stop();
    if (HasFailure())
    {
        // What the units saw explains most failures.
        const auto events = sim.events();
        // Prints the last 60 events: 200 logged start at 140, while 60 or fewer start at 0, as the
        // unsigned subtraction would wrap below that.
        const auto first = events.size() > 60 ? events.size() - 60 : 0;
        for (auto i = first; i < events.size(); ++i)
            std::cout << events[i].toJson() << '\n';
    }
}

std::string PanelWithUnitsFixture::address(int host) const
{
    return "127.0." + std::to_string(block) + "." + std::to_string(host);
}

SimulatedUnit& PanelWithUnitsFixture::addUnit(int host, int32_t deviceType, const std::string& name,
                                              SimUnitState state, bool updateRequired)
{
    if (block == 0)
        throw std::logic_error("useBlock() before adding units");
    SimUnitConfig config;
    config.address = address(host);
    config.deviceType = deviceType;
    config.name = name;
    // The casts keep the low byte, so block and host must fit in 0 to 255 for MACs to stay
    // distinct. Block 150, host 50 ends in 96:32 and the type.
    config.mac = {0x00,
                  0x1b,
                  0x2c,
                  static_cast<uint8_t>(block),
                  static_cast<uint8_t>(host),
                  static_cast<uint8_t>(deviceType)};
    config.state = state;
    config.updateRequired = updateRequired;
    return sim.addUnit(config);
}

void PanelWithUnitsFixture::startPanel(bool realLinkTimings)
{
    if (block == 0)
        throw std::logic_error("useBlock() before starting the panel");
    // The units must answer before the panel exists, because nothing here presses Scan: the first
    // scan is the panel's own.
    sim.start();
    auto settings = guitest::settingsSeeing({address(254)});
    // Must happen before the settings are moved into the panel.
    if (!realLinkTimings)
        settings.hub.linkTimings = quickLinkTimings();
    panel = std::make_unique<MainComponent>(std::move(settings));
    // Thrown rather than asserted: the tests cannot go on without the panel's first scan.
    if (!guitest::pumpUntil([this] { return scanIdle(); }))
        throw std::runtime_error("the first scan did not end");
}

void PanelWithUnitsFixture::startWithFirstUnitConnected(const SimulatedUnit& first)
{
    startPanel();
    // One attenuation step is half a decibel downwards: 20 shows as -10.0. Halves are exact in
    // binary, so comparing with == works.
    const auto shownDecibels = -0.5 * first.state().attenuation;
    // The waits run in this order, each with its own time limit, and the first to fail skips the
    // rest.
    if (!guitest::pumpUntil([this] { return selector().getSelectedId() == 1; }) || !waitForDot(0xff32cd32) ||
        !guitest::pumpUntil([this, shownDecibels] { return knob().getValue() == shownDecibels; }))
        throw std::runtime_error("the first unit was not selected, connected and shown");
}

bool PanelWithUnitsFixture::scanIdle()
{
    return button("btnScanDev").isEnabled() && button("btnScanDev").getButtonText() == "Scan Network";
}

void PanelWithUnitsFixture::rescan()
{
    // Calls the handler directly, so a scan has to show as running by the time it returns. If the
    // panel were still idle, the wait below would succeed at once without any scan.
    panel->buttonClicked(&button("btnScanDev"));
    if (scanIdle() || !guitest::pumpUntil([this] { return scanIdle(); }))
        throw std::runtime_error("no scan ran to its end");
}

juce::ComboBox& PanelWithUnitsFixture::selector()
{
    // The lookups dereference the result unchecked, so they need a started panel and an existing
    // ID.
    return *guitest::childWithId<juce::ComboBox>(*panel, "comboBoxDev");
}

juce::TextButton& PanelWithUnitsFixture::button(const juce::String& id)
{
    return *guitest::childWithId<juce::TextButton>(*panel, id);
}

juce::ToggleButton& PanelWithUnitsFixture::toggle(int channel)
{
    // Channels count from 1, so channel 1 is btnMute1.
    return *guitest::childWithId<juce::ToggleButton>(*panel, "btnMute" + juce::String(channel));
}

juce::Slider& PanelWithUnitsFixture::knob()
{
    return *guitest::childWithId<juce::Slider>(*panel, "sliderAttenuation");
}

juce::Label& PanelWithUnitsFixture::devsFoundLabel()
{
    return *guitest::childNamed<juce::Label>(*panel, "labelDevsFound");
}

std::vector<juce::String> PanelWithUnitsFixture::selectorItems()
{
    std::vector<juce::String> items;
    for (int i = 0; i < selector().getNumItems(); ++i)
        items.push_back(selector().getItemText(i));
    return items;
}

std::array<bool, 24> PanelWithUnitsFixture::toggleStates()
{
    std::array<bool, 24> states{};
    // Index 0 holds channel 1 and index 23 channel 24.
    for (int i = 0; i < 24; ++i)
        states[static_cast<size_t>(i)] = toggle(i + 1).getToggleState();
    return states;
}

bool PanelWithUnitsFixture::waitForDot(juce::uint32 colour)
{
    return guitest::pumpUntil([this, colour] { return panel->getStatusDotColour() == juce::Colour(colour); });
}

std::optional<SimEvent> PanelWithUnitsFixture::waitForEvent(const SimEventLog::Predicate& matches,
                                                            std::size_t fromIndex)
{
    std::optional<SimEvent> found;
    guitest::pumpUntil(
        [&]
        {
            // A zero timeout only looks at the log. Blocking here would hold up the message
            // thread, and with it the panel that has to cause the event. On a timeout found stays
            // empty, which is the answer.
            found = sim.waitForEvent(matches, std::chrono::milliseconds(0), fromIndex);
            return found.has_value();
        });
    return found;
}

std::optional<SimEvent> PanelWithUnitsFixture::waitForControlMessage(const SimulatedUnit& unit,
                                                                     int messageType, std::size_t fromIndex)
{
    return waitForEvent([&unit, messageType](const SimEvent& e)
                        { return e.unit == unit.macText() && e.isMessage(SimEvent::Control, messageType); },
                        fromIndex);
}

std::vector<SimEvent> PanelWithUnitsFixture::controlMessages(const SimulatedUnit& unit, int messageType,
                                                             std::size_t fromIndex)
{
    std::vector<SimEvent> found;
    // Takes the log as it is now, without pumping; wait for the expected message first. A
    // fromIndex past the end gives an empty list.
    const auto events = sim.events();
    for (auto i = fromIndex; i < events.size(); ++i)
        if (events[i].unit == unit.macText() && events[i].isMessage(SimEvent::Control, messageType))
            found.push_back(events[i]);
    return found;
}

juce::Colour PanelWithUnitsFixture::dotPixel()
{
    // At scale 1 the image's pixels match the panel's coordinates, so this position depends on the
    // layout.
    return panel->createComponentSnapshot(panel->getLocalBounds(), true, 1.0f).getPixelAt(55, 118);
}

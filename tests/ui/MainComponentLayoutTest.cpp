/*
 * Builds a main panel that is given no address to scan and checks its starting state: the
 * controls' order, text, geometry, colours and fonts, the enabling rules, and a rendered snapshot.
 * The fixture owns the panel, and its helpers read text and tooltips through the base component
 * type, so one loop can compare unlike controls with a table of expected rows. That table depends
 * on order, because row i is compared with child i. GoogleTest makes a fresh fixture for each test
 * case, so a case that changes the enabled state does not affect the others.
 */
#include "tests/ui/GuiTestSupport.h"
#include "ui/EmbeddedTypefaces.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

using guitest::childNamed;
using guitest::childWithId;

namespace
{
// Colours are 0xAARRGGBB, and the ff in front makes them opaque. The colour checks and the
// snapshot's pixel check share this value.
constexpr juce::uint32 backgroundArgb = 0xff232326;
constexpr juce::uint32 whitesmokeArgb = 0xfff5f5f5;
constexpr juce::uint32 white = 0xffffffff;

// A panel whose scans would see no address at all: nothing is ever probed.
class MainComponentLayoutTest : public ::testing::Test
{
protected:
    // Built before each test body runs, so the checks see the panel as its constructor left it.
    MainComponent panel{guitest::settingsSeeing({})};

    // Throws instead of returning null, so callers can bind a reference straight away. GoogleTest
    // reports the exception as a failure of that test case, with the missing name in it.
    juce::Component& control(const juce::String& name)
    {
        auto* found = childNamed(panel, name);
        if (found == nullptr)
            throw std::runtime_error("no control named " + name.toStdString());
        return *found;
    }

    // JUCE has no common text getter for these classes, so each type is tried in turn. A component
    // of another type, such as the attenuation slider, gives an empty string, which is what its
    // row in the table expects.
    static juce::String textOf(juce::Component& component)
    {
        if (auto* button = dynamic_cast<juce::Button*>(&component))
            return button->getButtonText();
        if (auto* label = dynamic_cast<juce::Label*>(&component))
            return label->getText();
        if (auto* group = dynamic_cast<juce::GroupComponent*>(&component))
            return group->getText();
        if (auto* box = dynamic_cast<juce::ComboBox*>(&component))
            return box->getText();
        return {};
    }

    // The tooltip interface is a separate base class beside Component, so it takes a dynamic cast
    // to reach it. A control without tooltip support and one with an empty tooltip give the same
    // result.
    static juce::String tooltipOf(juce::Component& component)
    {
        if (auto* client = dynamic_cast<juce::SettableTooltipClient*>(&component))
            return client->getTooltip();
        return {};
    }
};

struct ExpectedControl
{
    // Name and id are separate JUCE properties. The three labels have an empty id, so tests must
    // look them up by name.
    juce::String name, id, text, tooltip;
    juce::Rectangle<int> bounds;
    bool visible, enabled;
};

// Every control in creation (and z-) order, as the panel shows it before the first scan.
std::vector<ExpectedControl> initialControls()
{
    std::vector<ExpectedControl> controls = {
        {"labelMainHeading", "", "Kivaron Oru Remote", "", {35, 15, 250, 32}, true, true},
        {"labelBversion", "", "v2.02", "", {528, 15, 125, 32}, true, true},
        {"Scan Network",
         "btnScanDev",
         "Scan Network",
         "Scan Network for Orus",
         {538, 65, 110, 27},
         true,
         false},
        {"comboBoxDev", "comboBoxDev", "", "", {40, 103, 608, 29}, true, false},
        {"labelDevsFound", "", "CLick Scan Network to begin", "", {35, 143, 360, 27}, true, false},
        {"Identify",
         "btnIdDev",
         "Identify",
         "Identify the selected Oru unit",
         {538, 143, 110, 27},
         true,
         false},
        {"Rename...",
         "btnRenameDev",
         "Rename...",
         "Rename the selected Oru unit",
         {417, 143, 110, 27},
         true,
         false},
        {"MutesGroup", "MutesGroup", " Mutes Control ", "", {38, 195, 499, 152}, true, false},
    };
    // The 24 toggles form three rows of eight, with steps of 60 across and 39 down. For example, i
    // = 9 is channel 10 in column 1, row 1, at x = 55 + 60 = 115 and y = 225 + 39 = 264. Channels
    // 17 to 24 exist from the start but are hidden.
    for (int i = 0; i < 24; ++i)
        controls.push_back({juce::String(i + 1),
                            "btnMute" + juce::String(i + 1),
                            juce::String(i + 1),
                            "",
                            {55 + 60 * (i % 8), 225 + 39 * (i / 8), 45, 20},
                            i < 16,
                            false});
    // Kept apart from the first list because these five come after the toggles in child order: 8 +
    // 24 + 5 gives 37 rows.
    const std::vector<ExpectedControl> rest = {
        {"AttnGroup", "AttnGroup", " Attenuation", "", {552, 195, 99, 152}, true, false},
        {"sliderAttenuation", "sliderAttenuation", "", "", {569, 232, 65, 82}, true, false},
        {"Mute All",
         "btnMuteAll",
         "Mute All",
         "Mute all channels on the selected Oru unit",
         {40, 358, 110, 27},
         true,
         false},
        {"Unmute All",
         "btnMuteNone",
         "Unmute All",
         "Unmute all channels on the selected Oru unit",
         {161, 358, 110, 27},
         true,
         false},
        {"Refresh",
         "btnRefresh",
         "Refresh",
         "Refresh the UI with the latest status from the selected Oru unit",
         {538, 358, 110, 27},
         true,
         false},
    };
    controls.insert(controls.end(), rest.begin(), rest.end());
    return controls;
}
} // namespace

TEST_F(MainComponentLayoutTest, InitialControlsInTableOrderWithTheirSettings)
{
    EXPECT_EQ(panel.getBounds(), juce::Rectangle<int>(0, 0, 690, 415));

    const auto expected = initialControls();
    // Has to be an ASSERT: with fewer children than rows, getChildComponent would return null and
    // the loop would dereference it.
    ASSERT_EQ(panel.getNumChildComponents(), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const auto& want = expected[i];
        auto& child = *panel.getChildComponent(static_cast<int>(i)); // z-order is creation order
        // Adds the control's name to each failure in this pass, since the checks themselves are
        // the same for every row.
        SCOPED_TRACE(want.name.toStdString());
        EXPECT_EQ(child.getName(), want.name);
        EXPECT_EQ(child.getComponentID(), want.id);
        EXPECT_EQ(textOf(child), want.text);
        EXPECT_EQ(tooltipOf(child), want.tooltip);
        EXPECT_EQ(child.getBounds(), want.bounds);
        EXPECT_EQ(child.isVisible(), want.visible);
        EXPECT_EQ(child.isEnabled(), want.enabled);
        // ToggleButton does not derive from TextButton, so the mute toggles skip this check.
        if (dynamic_cast<juce::TextButton*>(&child) != nullptr)
        {
            EXPECT_FALSE(child.getWantsKeyboardFocus());
        }
    }

    // A cast to a reference throws std::bad_cast if the control has another type, so no null check
    // is needed.
    auto& selector = dynamic_cast<juce::ComboBox&>(control("comboBoxDev"));
    EXPECT_EQ(selector.getNumItems(), 0);
    // JUCE reserves id 0 for "nothing selected".
    EXPECT_EQ(selector.getSelectedId(), 0);
    EXPECT_FALSE(selector.isTextEditable());
    EXPECT_FALSE(selector.getWantsKeyboardFocus());
    EXPECT_EQ(selector.getJustificationType(), juce::Justification::centred);
    // This prompt is held apart from the box's own text, which is why the table expects an empty
    // text for the selector.
    EXPECT_EQ(selector.getTextWhenNoChoicesAvailable(), "No Oru units found. Click Scan Network to begin");
    EXPECT_EQ(selector.getTextWhenNothingSelected(), "");

    auto& knob = dynamic_cast<juce::Slider&>(control("sliderAttenuation"));
    EXPECT_EQ(knob.getValue(), 0.0);
    // From -127.5 to 0 in steps of 0.5 is 255 steps, or 256 positions. The skew factor of 1 below
    // keeps them evenly spaced along the knob's travel.
    EXPECT_EQ(knob.getMinimum(), -127.5);
    EXPECT_EQ(knob.getMaximum(), 0.0);
    EXPECT_EQ(knob.getInterval(), 0.5);
    EXPECT_EQ(knob.getSkewFactor(), 1.0);
    EXPECT_EQ(knob.getSliderStyle(), juce::Slider::Rotary);
    EXPECT_EQ(knob.getTextBoxPosition(), juce::Slider::TextBoxBelow);
    EXPECT_TRUE(knob.isTextBoxEditable());
    EXPECT_EQ(knob.getTextBoxWidth(), 65);
    EXPECT_EQ(knob.getTextBoxHeight(), 27);
    EXPECT_EQ(knob.getTextFromValue(0.0), "0.0 dB");
    EXPECT_EQ(knob.getTextFromValue(-127.5), "-127.5 dB");
    // The pointer cast gives null for any other look-and-feel, so this proves the knob has its own
    // drawing class and not the default one.
    EXPECT_NE(dynamic_cast<AttenuationKnobLookAndFeel*>(&knob.getLookAndFeel()), nullptr);

    // Ids count from 1, and the hidden channels are checked as well.
    for (int i = 1; i <= 24; ++i)
        EXPECT_FALSE(childWithId<juce::ToggleButton>(panel, "btnMute" + juce::String(i))->getToggleState());

    // The first scan is due at once.
    EXPECT_TRUE(panel.isTimerRunning(0));
    // The interval is in milliseconds. Timer callbacks arrive through the message loop, which this
    // test case does not run, so the timer is still waiting here.
    EXPECT_EQ(panel.getTimerInterval(0), 1);
}

TEST_F(MainComponentLayoutTest, ColoursAndTypefaces)
{
    for (const auto* id :
         {"btnScanDev", "btnIdDev", "btnRenameDev", "btnMuteAll", "btnMuteNone", "btnRefresh"})
    {
        SCOPED_TRACE(id);
        auto& button = *childWithId<juce::TextButton>(panel, id);
        EXPECT_EQ(button.findColour(juce::TextButton::buttonColourId), juce::Colour(0xff1c4d7f));
        // JUCE's V4 look-and-feel takes a text button's border from the combo box outline colour.
        // Setting it to the panel's background makes the border blend in.
        EXPECT_EQ(button.findColour(juce::ComboBox::outlineColourId), juce::Colour(backgroundArgb));
        EXPECT_EQ(button.findColour(juce::TextButton::textColourOffId), juce::Colour(white));
        EXPECT_EQ(button.findColour(juce::TextButton::textColourOnId), juce::Colour(white));
    }

    const struct
    {
        const char* name;
        juce::uint32 text;
        juce::Typeface::Ptr typeface;
        float height;
        juce::Justification justification;
    } labels[] = {
        {"labelMainHeading", whitesmokeArgb, EmbeddedTypefaces::heading(), 24.0f,
         juce::Justification::centredLeft},
        {"labelBversion", whitesmokeArgb, EmbeddedTypefaces::heading(), 24.0f,
         juce::Justification::centredRight},
        {"labelDevsFound", 0xffd3d3d3, EmbeddedTypefaces::robotoRegular(), 17.0f,
         juce::Justification::centredLeft},
    };
    for (const auto& want : labels)
    {
        SCOPED_TRACE(want.name);
        auto& label = *childNamed<juce::Label>(panel, want.name);
        EXPECT_EQ(label.findColour(juce::Label::textColourId), juce::Colour(want.text));
        EXPECT_EQ(label.findColour(juce::Label::backgroundColourId), juce::Colour(backgroundArgb));
        // Compares typeface names, so the label's font need not hold the same typeface object.
        EXPECT_EQ(label.getFont().getTypefaceName(), want.typeface->getName());
        EXPECT_FLOAT_EQ(label.getFont().getHeight(), want.height);
        EXPECT_EQ(label.getJustificationType(), want.justification);
        EXPECT_FALSE(label.isEditableOnSingleClick() || label.isEditableOnDoubleClick());
    }

    auto& selector = *childWithId<juce::ComboBox>(panel, "comboBoxDev");
    EXPECT_EQ(selector.findColour(juce::ComboBox::backgroundColourId), juce::Colour(0xff44474b));
    EXPECT_EQ(selector.findColour(juce::ComboBox::outlineColourId), juce::Colour(0xff5f6266));
    EXPECT_EQ(selector.findColour(juce::ComboBox::arrowColourId), juce::Colour(0xffd3d3d3));

    for (const auto* id : {"MutesGroup", "AttnGroup"})
    {
        auto& group = *childWithId<juce::GroupComponent>(panel, id);
        EXPECT_EQ(group.findColour(juce::GroupComponent::outlineColourId), juce::Colour(0xff44474b));
        EXPECT_EQ(group.findColour(juce::GroupComponent::textColourId), juce::Colour(whitesmokeArgb));
        EXPECT_EQ(group.getTextLabelPosition(), juce::Justification::left);
    }

    auto& toggle = *childWithId<juce::ToggleButton>(panel, "btnMute1");
    EXPECT_EQ(toggle.findColour(juce::ToggleButton::textColourId), juce::Colour(white));
    EXPECT_EQ(toggle.findColour(juce::ToggleButton::tickColourId), juce::Colour(white));
    EXPECT_EQ(toggle.findColour(juce::ToggleButton::tickDisabledColourId), juce::Colour(0xff808080));

    auto& knob = *childWithId<juce::Slider>(panel, "sliderAttenuation");
    const std::pair<int, juce::uint32> knobColours[] = {
        {juce::Slider::backgroundColourId, backgroundArgb},
        {juce::Slider::thumbColourId, whitesmokeArgb},
        {juce::Slider::rotarySliderFillColourId, whitesmokeArgb},
        {juce::Slider::rotarySliderOutlineColourId, whitesmokeArgb},
        {juce::Slider::textBoxTextColourId, white},
        {juce::Slider::textBoxBackgroundColourId, backgroundArgb},
        {juce::Slider::textBoxOutlineColourId, backgroundArgb},
        {juce::Slider::textBoxHighlightColourId, 0xff1c4d7f},
    };
    for (const auto& [id, colour] : knobColours)
        EXPECT_EQ(knob.findColour(id), juce::Colour(colour)) << id;

    // Every text without an explicit font is set in Roboto Regular.
    EXPECT_EQ(juce::LookAndFeel::getDefaultLookAndFeel().getTypefaceForFont(juce::Font(15.0f)),
              EmbeddedTypefaces::robotoRegular());
    // The check above only shows that two typeface pointers are equal; this one pins down which
    // family they refer to.
    EXPECT_EQ(EmbeddedTypefaces::robotoRegular()->getName(), "Roboto");
}

TEST_F(MainComponentLayoutTest, EnablingRulesWithNoUnitListed)
{
    // Despite the name, these are not always enabled: they follow the enable flag whatever force
    // is, as does the labelDevsFound label.
    const std::vector<std::string> always = {"btnScanDev", "comboBoxDev"};
    const std::vector<std::string> unitControls = {"btnRenameDev",      "btnIdDev",    "btnRefresh",
                                                   "btnMuteAll",        "btnMuteNone", "MutesGroup",
                                                   "sliderAttenuation", "AttnGroup"};
    struct Case
    {
        bool enable, force, scanAndSelector, units;
    };
    // In each row scanAndSelector equals enable, and units equals enable && force. The order
    // matters: the last case starts with everything enabled by the one before, so it shows that
    // disabling the unit controls needs no force.
    for (const auto& c : {Case{false, true, false, false}, Case{true, false, true, false},
                          Case{true, true, true, true}, Case{false, false, false, false}})
    {
        SCOPED_TRACE(testing::Message() << "enable " << c.enable << " force " << c.force);
        panel.setControlsEnabled(c.enable, c.force);
        for (const auto& id : always)
            EXPECT_EQ(panel.findChildWithID(id)->isEnabled(), c.scanAndSelector) << id;
        EXPECT_EQ(childNamed(panel, "labelDevsFound")->isEnabled(), c.scanAndSelector);
        for (const auto& id : unitControls)
            EXPECT_EQ(panel.findChildWithID(id)->isEnabled(), c.units) << id;
        for (int i = 1; i <= 24; ++i)
        {
            auto* toggle = panel.findChildWithID("btnMute" + juce::String(i));
            // Without a 24-channel unit selected only channels 1-16 exist.
            EXPECT_EQ(toggle->isVisible(), i <= 16) << i;
            // Force does not reach the hidden channels: with enable and force both true, channel
            // 16 is enabled and channel 17 stays disabled.
            EXPECT_EQ(toggle->isEnabled(), i <= 16 && c.units) << i;
        }
    }
}

TEST_F(MainComponentLayoutTest, RendersWithoutDotWhileNoUnitIsListed)
{
    // At scale 1 an image pixel has the same coordinates as the panel, so the layout table's
    // numbers can be used to pick sample points.
    const auto image = panel.createComponentSnapshot(panel.getLocalBounds(), true, 1.0f);
    guitest::savePng(image, "panel-initial.png");

    // The leftmost control starts at x = 35 and the topmost at y = 15, so (5, 5) shows bare
    // background.
    EXPECT_EQ(image.getPixelAt(5, 5), juce::Colour(backgroundArgb));
    // Inside the selector's left end, where the connection dot goes once units are listed.
    EXPECT_EQ(image.getPixelAt(55, 118), juce::Colour(0xff44474b));

    // resized() never moves anything.
    const auto before = childWithId(panel, "btnRefresh")->getBounds();
    // Called directly with the size unchanged; the Refresh button serves as the sample for the
    // rest.
    panel.resized();
    EXPECT_EQ(childWithId(panel, "btnRefresh")->getBounds(), before);
}

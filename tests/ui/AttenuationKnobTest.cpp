/*
 * Checks how the attenuation knob is measured, coloured and drawn. The geometry test calls
 * knobGeometry with plain rectangles and needs no component, while the fixture tests use the knob
 * inside a real MainComponent, so its look-and-feel, layout and colours are the ones the panel
 * sets. Drawing is checked by sampling a few pixels of a panel snapshot. A last test draws sliders
 * too small for the 20 pixels that the margins take.
 */
#include "tests/ui/GuiTestSupport.h"
#include "ui/AttenuationKnobLookAndFeel.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
const juce::Colour background(0xff232326);
const juce::Colour whitesmoke(0xfff5f5f5);
const juce::Colour grey(0xff808080);

// The panel's own knob; the panel's scans would see no address.
class AttenuationKnobTest : public ::testing::Test
{
protected:
    MainComponent panel{guitest::settingsSeeing({})};
    // Bound to a child of panel, so panel must be declared, and therefore built, before it.
    juce::Slider& knob = *guitest::childWithId<juce::Slider>(panel, "sliderAttenuation");

    // The knob over the panel's background, as it appears on screen.
    juce::Image render() { return panel.createComponentSnapshot(knob.getBounds(), true, 1.0f); }

    // The pixel at a distance from the knob's centre toward an angle of the arc (clockwise from 12).
    static juce::Colour pixelToward(const juce::Image& image, float angle, float distance)
    {
        // (32.5, 27.5) is the centre of the 65 by 55 knob area. Toward arcEnd at distance 6, sin
        // is about 0.588 and cos about -0.809, giving x 36.03 and y 32.35, so pixel (36, 32) is
        // read. The cosine is subtracted because y grows downward.
        const auto x = 32.5f + distance * std::sin(angle);
        const auto y = 27.5f - distance * std::cos(angle);
        return image.getPixelAt(static_cast<int>(x), static_cast<int>(y));
    }
};

// Angles in radians. 1.2 pi is 216 degrees, at the lower left, and 2.8 pi is 504, which is 144
// after a full turn, at the lower right; the sweep between them is 288 degrees.
constexpr float arcStart = juce::MathConstants<float>::pi * 1.2f;
constexpr float arcEnd = juce::MathConstants<float>::pi * 2.8f;
} // namespace

TEST(AttenuationKnobGeometry, RadiiLineWidthAndCentreFollowTheArea)
{
    struct Case
    {
        int x, y, width, height;
        float radius, lineWidth, arcRadius, centreX, centreY;
    };
    // The expected values follow from taking 10 pixels off each side. For 65 by 55 the shorter
    // side leaves 35, so the radius is 35 / 1.7 = 20.59. The line width is 0.3 times the smaller
    // of 8 and half the radius, here 2.4, and the arc lies half a line width inside, at 19.39. For
    // 19 by 40 at (3, 4) the width would be -1 and counts as 0, with the centre at x = 3 + 10 and
    // y = 4 + 20.
    const Case cases[] = {
        // The panel's knob area.
        {0, 0, 65, 55, 35.0f / 1.7f, 2.4f, 35.0f / 1.7f - 1.2f, 32.5f, 27.5f},
        // Wide area: the height decides; the line width stops growing at 8 * 0.3.
        {5, 7, 100, 60, 40.0f / 1.7f, 2.4f, 40.0f / 1.7f - 1.2f, 55.0f, 37.0f},
        // Small area: the line width follows the radius.
        {0, 0, 30, 22, 2.0f / 1.7f, 0.3f / 1.7f, 2.0f / 1.7f - 0.15f / 1.7f, 15.0f, 11.0f},
        // Under 20 pixels: the knob shrinks to nothing at the margin's corner.
        {0, 0, 15, 12, 0.0f, 0.0f, 0.0f, 10.0f, 10.0f},
        {3, 4, 19, 40, 0.0f, 0.0f, 0.0f, 13.0f, 24.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const auto g = AttenuationKnobLookAndFeel::knobGeometry(c.x, c.y, c.width, c.height);
        EXPECT_NEAR(g.radius, c.radius, 1e-4);
        EXPECT_NEAR(g.lineWidth, c.lineWidth, 1e-4);
        EXPECT_NEAR(g.arcRadius, c.arcRadius, 1e-4);
        EXPECT_NEAR(g.centre.x, c.centreX, 1e-4);
        EXPECT_NEAR(g.centre.y, c.centreY, 1e-4);
    }
    // The numbers quoted for the panel's knob.
    const auto panelKnob = AttenuationKnobLookAndFeel::knobGeometry(0, 0, 65, 55);
    EXPECT_NEAR(panelKnob.radius, 20.59f, 0.005f);
    EXPECT_NEAR(panelKnob.arcRadius, 19.39f, 0.005f);
    EXPECT_NEAR(2.0f * panelKnob.lineWidth, 4.8f, 1e-5f);
}

TEST_F(AttenuationKnobTest, LayoutAndTextBoxColours)
{
    auto& lookAndFeel = dynamic_cast<AttenuationKnobLookAndFeel&>(knob.getLookAndFeel());
    const auto layout = lookAndFeel.getSliderLayout(knob);
    EXPECT_EQ(layout.sliderBounds, juce::Rectangle<int>(0, 0, 65, 55));
    EXPECT_EQ(layout.textBoxBounds, juce::Rectangle<int>(0, 55, 65, 27));

    // createSliderTextBox hands over ownership of a new label, so the test must delete it.
    std::unique_ptr<juce::Label> box(lookAndFeel.createSliderTextBox(knob));
    EXPECT_EQ(box->getJustificationType(), juce::Justification::centred);
    const std::pair<int, juce::uint32> colours[] = {
        {juce::Label::textColourId, 0xffffffff},
        {juce::Label::backgroundColourId, 0xff232326},
        {juce::Label::outlineColourId, 0xff232326},
        {juce::TextEditor::textColourId, 0xffffffff},
        {juce::TextEditor::backgroundColourId, 0xff232326},
        {juce::TextEditor::outlineColourId, 0xff232326},
        {juce::TextEditor::highlightColourId, 0xff1c4d7f},
        {juce::TextEditor::focusedOutlineColourId, 0xff416a94},
    };
    for (const auto& [id, colour] : colours)
        EXPECT_EQ(box->findColour(id), juce::Colour(colour)) << std::hex << id;

    // The knob's own value box is made the same way and shows the value with its suffix.
    auto* shown = dynamic_cast<juce::Label*>(knob.getChildComponent(0));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->getText(), "0.0 dB");
    EXPECT_EQ(shown->getBounds(), juce::Rectangle<int>(0, 55, 65, 27));
    EXPECT_EQ(shown->findColour(juce::TextEditor::focusedOutlineColourId), juce::Colour(0xff416a94));
}

TEST_F(AttenuationKnobTest, ColoursFollowEnablementAndPointerFollowsValue)
{
    struct Case
    {
        bool enabled;
        double value;
        juce::Colour colour;
        float pointerAngle, emptyAngle;
        const char* picture;
    };
    // The ends of the range map to the ends of the arc: 0 dB, the maximum, points to arcEnd and
    // -127.5 dB to arcStart.
    const Case cases[] = {
        {true, 0.0, whitesmoke, arcEnd, arcStart, "knob-0dB.png"},
        {true, -127.5, whitesmoke, arcStart, arcEnd, "knob-min.png"},
        {false, 0.0, grey, arcEnd, arcStart, "knob-disabled.png"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.picture);
        // Force is needed because no unit is listed; without it, enabling would leave the knob
        // disabled.
        panel.setControlsEnabled(c.enabled, true);
        knob.setValue(c.value, juce::dontSendNotification);

        const auto colours = AttenuationKnobLookAndFeel::knobColours(knob);
        EXPECT_EQ(colours.arc, c.colour);
        EXPECT_EQ(colours.value, c.colour);
        EXPECT_EQ(colours.pointer, c.colour);

        const auto image = render();
        guitest::savePng(image, c.picture);
        // Centre dot, the top of the background arc, and the pointer's shaft.
        EXPECT_TRUE(guitest::closeTo(image.getPixelAt(32, 27), c.colour))
            << image.getPixelAt(32, 27).toString();
        // The arc's top is at y = 27.5 - 19.39 = 8.11, hence row 8.
        EXPECT_TRUE(guitest::closeTo(image.getPixelAt(32, 8), c.colour))
            << image.getPixelAt(32, 8).toString();
        EXPECT_TRUE(guitest::closeTo(pixelToward(image, c.pointerAngle, 6.0f), c.colour));
        // Toward the other end of the arc there is no pointer.
        EXPECT_TRUE(guitest::closeTo(pixelToward(image, c.emptyAngle, 6.0f), background));
    }
}

TEST(AttenuationKnobSmall, SliderUnder20PixelsDrawsWithoutFailing)
{
    AttenuationKnobLookAndFeel lookAndFeel;
    for (const auto size : {juce::Point<int>(15, 12), juce::Point<int>(19, 50), juce::Point<int>(0, 0)})
    {
        juce::Slider slider(juce::Slider::Rotary, juce::Slider::NoTextBox);
        slider.setLookAndFeel(&lookAndFeel);
        slider.setRange(-127.5, 0.0, 0.5);
        slider.setBounds(0, 0, size.x, size.y);
        slider.setValue(-60.0, juce::dontSendNotification);
        // A snapshot needs a non-zero size, so the 0 by 0 case is covered by the direct draw
        // below.
        if (size.x > 0)
        {
            const auto image = slider.createComponentSnapshot(slider.getLocalBounds(), true, 1.0f);
            EXPECT_EQ(image.getWidth(), size.x);
        }
        juce::Image canvas(juce::Image::ARGB, 40, 40, true);
        juce::Graphics g(canvas);
        // The position 0.5 is passed directly, whatever the slider's value; halfway from 1.2 pi to
        // 2.8 pi is 2 pi, straight up.
        lookAndFeel.drawRotarySlider(g, 0, 0, size.x, size.y, 0.5f, arcStart, arcEnd, slider);
        // The look-and-feel must have no users left when it is destroyed at the end of the test.
        slider.setLookAndFeel(nullptr);
    }
}

#include "ui/AttenuationKnobLookAndFeel.h"

#include "ui/EmbeddedTypefaces.h"

namespace
{
// The knob keeps this much space free around its arc.
constexpr float knobMargin = 10.0f;
// Turns the pointer bar, drawn toward the lower right, so that its tip faces the value on the arc.
constexpr float pointerRotationOffset = -90.3f;
constexpr float pointerThickness = 6.0f;
} // namespace

AttenuationKnobLookAndFeel::AttenuationKnobLookAndFeel()
{
    // This covers only components that use this look; MainComponent sets the same typeface on the
    // default look for the rest.
    setDefaultSansSerifTypeface(EmbeddedTypefaces::robotoRegular());
}

AttenuationKnobLookAndFeel::KnobGeometry AttenuationKnobLookAndFeel::knobGeometry(int x, int y, int width,
                                                                                  int height)
{
    // The clamp keeps an area narrower than both margins, 20 pixels, from giving a negative size;
    // the radius then becomes 0.
    const auto innerWidth = juce::jmax(static_cast<float>(width) - 2.0f * knobMargin, 0.0f);
    const auto innerHeight = juce::jmax(static_cast<float>(height) - 2.0f * knobMargin, 0.0f);

    KnobGeometry geometry;
    // A 65 by 55 area leaves 45 by 35 inside the margins, so the radius is 35 / 1.7, about 20.6.
    // Half of that exceeds 8, so the line width is 8 * 0.3 = 2.4.
    geometry.radius = juce::jmin(innerWidth, innerHeight) / 1.7f;
    geometry.lineWidth = juce::jmin(geometry.radius * 0.5f, 8.0f) * 0.3f;
    // A stroke spreads half its width to each side of its path, so this puts the arc's outer edge
    // exactly on the radius.
    geometry.arcRadius = geometry.radius - geometry.lineWidth * 0.5f;
    geometry.centre = {static_cast<float>(x) + knobMargin + innerWidth / 2.0f,
                       static_cast<float>(y) + knobMargin + innerHeight / 2.0f};
    return geometry;
}

AttenuationKnobLookAndFeel::KnobColours AttenuationKnobLookAndFeel::knobColours(const juce::Slider& slider)
{
    // A disabled knob ignores the slider's own colours, and its value arc no longer stands out
    // from the background arc.
    if (!slider.isEnabled())
        return {juce::Colour(disabledColour), juce::Colour(disabledColour), juce::Colour(disabledColour)};

    const auto fill = slider.findColour(juce::Slider::rotarySliderFillColourId);
    return {slider.findColour(juce::Slider::rotarySliderOutlineColourId), fill, fill};
}

void AttenuationKnobLookAndFeel::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height,
                                                  float sliderPos, float rotaryStartAngle,
                                                  float rotaryEndAngle, juce::Slider& slider)
{
    const auto palette = knobColours(slider);
    const auto geometry = knobGeometry(x, y, width, height);
    const auto& centre = geometry.centre;
    const juce::PathStrokeType stroke(geometry.lineWidth, juce::PathStrokeType::curved,
                                      juce::PathStrokeType::rounded);

    juce::Path backgroundArc;
    backgroundArc.addCentredArc(centre.x, centre.y, geometry.arcRadius, geometry.arcRadius, 0.0f,
                                rotaryStartAngle, rotaryEndAngle, true);
    g.setColour(palette.arc);
    g.strokePath(backgroundArc, stroke);

    const auto toAngle = rotaryStartAngle + sliderPos * (rotaryEndAngle - rotaryStartAngle);
    juce::Path valueArc;
    valueArc.addCentredArc(centre.x, centre.y, geometry.arcRadius, geometry.arcRadius, 0.0f, rotaryStartAngle,
                           toAngle, true);
    g.setColour(palette.value);
    g.strokePath(valueArc, stroke);

    juce::Path pointer;
    const auto reach = 0.6f * geometry.radius;
    pointer.addArrow({0.0f, 0.0f, reach, reach}, pointerThickness, pointerThickness, geometry.radius);
    pointer.applyTransform(juce::AffineTransform::rotation(toAngle + pointerRotationOffset)
                               .translated(static_cast<float>(x) + static_cast<float>(width) / 2.0f,
                                           static_cast<float>(y) + static_cast<float>(height) / 2.0f));
    g.setColour(palette.pointer);
    if (!pointer.isEmpty())
        g.fillPath(pointer);

    g.fillEllipse(centre.x - geometry.lineWidth, centre.y - geometry.lineWidth, 2.0f * geometry.lineWidth,
                  2.0f * geometry.lineWidth);
}

juce::Label* AttenuationKnobLookAndFeel::createSliderTextBox(juce::Slider& slider)
{
    // The base class allocates the label and the slider that asked for it takes ownership. The
    // colours set below replace those the base class chose.
    auto* label = LookAndFeel_V4::createSliderTextBox(slider);

    const auto text = slider.findColour(juce::Slider::textBoxTextColourId);
    const auto background = slider.findColour(juce::Slider::textBoxBackgroundColourId);
    const auto outline = slider.findColour(juce::Slider::textBoxOutlineColourId);
    const auto highlight = slider.findColour(juce::Slider::textBoxHighlightColourId);

    label->setJustificationType(juce::Justification::centred);
    label->setKeyboardType(juce::TextInputTarget::decimalKeyboard);
    label->setColour(juce::Label::textColourId, text);
    label->setColour(juce::Label::backgroundColourId, background);
    label->setColour(juce::Label::outlineColourId, outline);
    // A label hands its explicitly set colours to the editor it opens, so the text editor ids set
    // here style the box while a value is typed.
    label->setColour(juce::TextEditor::textColourId, text);
    label->setColour(juce::TextEditor::backgroundColourId, background);
    label->setColour(juce::TextEditor::outlineColourId, outline);
    label->setColour(juce::TextEditor::highlightColourId, highlight);
    label->setColour(juce::TextEditor::focusedOutlineColourId, highlight.brighter(0.2f));
    return label;
}

juce::Slider::SliderLayout AttenuationKnobLookAndFeel::getSliderLayout(juce::Slider& slider)
{
    const auto width = slider.getWidth();
    const auto height = slider.getHeight();
    const auto boxWidth = slider.getTextBoxWidth();
    const auto boxHeight = slider.getTextBoxHeight();

    juce::Slider::SliderLayout layout;
    // A 65 by 82 slider with a 65 by 27 box gives a 65 by 55 knob and a box at y 55. The jmin
    // keeps the knob's height at 0 or more when the box is taller than the slider.
    layout.sliderBounds = {0, 0, width, height - juce::jmin(height, boxHeight)};
    layout.textBoxBounds = {(width - boxWidth) / 2, height - boxHeight, boxWidth, boxHeight};
    return layout;
}

#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Draws the panel's attenuation knob: an arc, a pointer and a centre dot, with the value in an
// editable box below the knob.
class AttenuationKnobLookAndFeel final : public juce::LookAndFeel_V4
{
public:
    // Where the knob's parts go inside a slider area.
    struct KnobGeometry
    {
        float radius = 0.0f;
        float lineWidth = 0.0f;
        float arcRadius = 0.0f;
        juce::Point<float> centre;
    };

    struct KnobColours
    {
        juce::Colour arc, value, pointer;
    };

    static constexpr juce::uint32 disabledColour = 0xff808080;

    AttenuationKnobLookAndFeel();

    static KnobGeometry knobGeometry(int x, int y, int width, int height);
    static KnobColours knobColours(const juce::Slider& slider);

    void drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                          float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider) override;
    juce::Label* createSliderTextBox(juce::Slider& slider) override;
    juce::Slider::SliderLayout getSliderLayout(juce::Slider& slider) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AttenuationKnobLookAndFeel)
};

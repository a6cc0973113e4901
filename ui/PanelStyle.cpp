#include "ui/PanelStyle.h"

namespace PanelStyle
{
void styleActionButton(juce::TextButton& button)
{
    button.setColour(juce::TextButton::buttonColourId, juce::Colour(buttonColour));
    // The button drawing takes its outline from this id; matching the background hides it.
    button.setColour(juce::ComboBox::outlineColourId, juce::Colour(backgroundColour));
    button.setColour(juce::TextButton::textColourOffId, juce::Colour(white));
    button.setColour(juce::TextButton::textColourOnId, juce::Colour(white));
}
} // namespace PanelStyle

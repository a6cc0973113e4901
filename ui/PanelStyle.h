#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Colours shared by the main panel and the rename dialog, and the look of their action buttons.
namespace PanelStyle
{
constexpr juce::uint32 backgroundColour = 0xff232326;
constexpr juce::uint32 buttonColour = 0xff1c4d7f;
constexpr juce::uint32 white = 0xffffffff;
constexpr juce::uint32 whitesmoke = 0xfff5f5f5;
constexpr juce::uint32 lightgrey = 0xffd3d3d3;
constexpr juce::uint32 grey = 0xff808080;

// Blue face, white text, no visible outline.
void styleActionButton(juce::TextButton& button);
} // namespace PanelStyle

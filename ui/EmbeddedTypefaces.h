#pragma once

#include <juce_graphics/juce_graphics.h>

// The two typefaces compiled into the program, each made once per process and kept until exit.
namespace EmbeddedTypefaces
{
// Geometric sans-serif in the style of Futura Medium: the panel's heading and version.
juce::Typeface::Ptr heading();

// Roboto Regular: every other text, as the default sans-serif typeface.
juce::Typeface::Ptr robotoRegular();

// A font of the given typeface and height.
juce::Font fontOf(const juce::Typeface::Ptr& typeface, float height);
} // namespace EmbeddedTypefaces

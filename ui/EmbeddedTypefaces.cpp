#include "ui/EmbeddedTypefaces.h"

#include "EmbeddedFontData.h"

namespace
{
juce::Typeface::Ptr makeTypeface(const char* data, int size)
{
    return juce::Typeface::createSystemTypefaceFor(data, static_cast<size_t>(size));
}
} // namespace

// Each typeface is made once per process and kept until exit. Made on first use rather than by a
// namespace-scope initialiser: on Linux, loading a font reads the font configuration through JUCE
// objects whose own static initialisation may not have run yet at that point.
namespace EmbeddedTypefaces
{
juce::Typeface::Ptr heading()
{
    static const juce::Typeface::Ptr typeface =
        makeTypeface(EmbeddedFontData::HeadingFont_ttf, EmbeddedFontData::HeadingFont_ttfSize);
    return typeface;
}

juce::Typeface::Ptr robotoRegular()
{
    static const juce::Typeface::Ptr typeface =
        makeTypeface(EmbeddedFontData::TextFont_ttf, EmbeddedFontData::TextFont_ttfSize);
    return typeface;
}

juce::Font fontOf(const juce::Typeface::Ptr& typeface, float height)
{
    juce::Font font(typeface);
    font.setHeight(height);
    return font;
}
} // namespace EmbeddedTypefaces

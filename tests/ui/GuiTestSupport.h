#pragma once

#include "ui/UnitModelClient.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Helpers shared by the GUI tests: finding controls, running the message loop, engine settings
// that keep a scan on chosen loopback addresses, and pictures for a person to look at.
namespace guitest
{
// A direct child with the given component name.
template <typename ComponentType = juce::Component>
ComponentType* childNamed(juce::Component& parent, const juce::String& name)
{
    for (auto* child : parent.getChildren())
        if (child->getName() == name)
            return dynamic_cast<ComponentType*>(child);
    return nullptr;
}

template <typename ComponentType = juce::Component>
ComponentType* childWithId(juce::Component& parent, const juce::String& id)
{
    return dynamic_cast<ComponentType*>(parent.findChildWithID(id));
}

// Runs the message loop until the condition holds or the time is up; returns the condition.
bool pumpUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
void pumpFor(std::chrono::milliseconds duration);

// Settings whose scans see exactly these non-loopback IPv4 addresses.
UnitModelSettings settingsSeeing(const std::vector<std::string>& ownAddresses);

bool displayAvailable();

// Writes the image as a PNG next to the test binary's working folder; returns the file.
juce::File savePng(const juce::Image& image, const juce::String& fileName);

// Colour channels within a small tolerance (anti-aliasing).
bool closeTo(juce::Colour actual, juce::Colour expected, int tolerance = 8);
} // namespace guitest

/*
 * Lets GUI tests wait for asynchronous work by running the JUCE message loop in 5 ms slices, and
 * supplies engine settings, image files and colour comparison. Timers and posted messages get
 * their turn while a pump function runs, so a test that expects such an effect has to pump before
 * it checks.
 */
#include "tests/ui/GuiTestSupport.h"

#include <netinet/in.h>

#include <cstdlib>

namespace guitest
{
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        // Tested after the condition, so a condition that already holds succeeds even with a zero
        // timeout.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    // The doubled timeout leaves it to the condition, not the limit, to end the wait.
    pumpUntil([deadline] { return std::chrono::steady_clock::now() >= deadline; }, duration * 2);
}

UnitModelSettings settingsSeeing(const std::vector<std::string>& ownAddresses)
{
    UnitModelSettings settings;
    // The lambda keeps its own copy of the addresses, so the settings may outlive the caller's
    // list.
    settings.interfaces = [ownAddresses]
    {
        std::vector<InterfaceAddress> list;
        for (size_t i = 0; i < ownAddresses.size(); ++i)
            list.push_back({"test" + std::to_string(i), AF_INET, ownAddresses[i], false});
        return list;
    };
    return settings;
}

bool displayAvailable()
{
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

juce::File savePng(const juce::Image& image, const juce::String& fileName)
{
    auto file = juce::File::getCurrentWorkingDirectory().getChildFile(fileName);
    // FileOutputStream appends to an existing file, so an old picture must go first.
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat().writeImageToStream(image, out);
    return file;
}

bool closeTo(juce::Colour actual, juce::Colour expected, int tolerance)
{
    return std::abs(actual.getRed() - expected.getRed()) <= tolerance &&
           std::abs(actual.getGreen() - expected.getGreen()) <= tolerance &&
           std::abs(actual.getBlue() - expected.getBlue()) <= tolerance;
}
} // namespace guitest

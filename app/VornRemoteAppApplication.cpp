/*
 * Runs the program from start to exit: raises the open-file limit, builds the window around a new
 * MainComponent, and destroys both on shutdown. The close button and a system quit request share
 * one path, systemRequestedQuit(), which ends the message loop and so leads to shutdown().
 */
#include "app/VornRemoteAppApplication.h"

#include "link/OpenFileLimit.h"
#include "ui/AppInfo.h"
#include "ui/AppLogger.h"
#include "ui/MainComponent.h"

const juce::String VornRemoteAppApplication::getApplicationName()
{
    return AppInfo::applicationName;
}

const juce::String VornRemoteAppApplication::getApplicationVersion()
{
    return AppInfo::applicationVersion;
}

bool VornRemoteAppApplication::moreThanOneInstanceAllowed()
{
    return false;
}

void VornRemoteAppApplication::initialise(const juce::String&)
{
    // One socket per listed unit: a large system needs more than a desktop session's usual 1024.
    const OpenFileLimit files = raiseOpenFileLimit(descriptorsForLinks(MaxControlLinks));
    // A shortfall is only logged; start-up carries on with the limit it got.
    if (!files.enough())
    {
        const std::string line =
            "App Initialisation: " + files.shortfallText(std::to_string(MaxControlLinks) + " control links");
        AppLogger::instance().log(line.c_str());
    }
    mainWindow =
        std::make_unique<MainWindow>(getApplicationName(), [] { return std::make_unique<MainComponent>(); });
}

void VornRemoteAppApplication::shutdown()
{
    mainWindow.reset();
}

// A second launch is refused and reported here, where it is ignored.
void VornRemoteAppApplication::anotherInstanceStarted(const juce::String&) {}

void VornRemoteAppApplication::systemRequestedQuit()
{
    quit();
}

VornRemoteAppApplication::MainWindow::MainWindow(const juce::String& name, const ContentFactory& makeContent)
    : DocumentWindow(name,
                     juce::Desktop::getInstance().getDefaultLookAndFeel().findColour(
                         juce::ResizableWindow::backgroundColourId),
                     DocumentWindow::minimiseButton | DocumentWindow::closeButton, false)
{
    setUsingNativeTitleBar(true);
    setName(AppInfo::windowTitle);
    // The content is put in place and sized before the window reaches the desktop.
    setContentOwned(makeContent().release(), true);
    setResizable(false, false);
    // Overrides the size just taken from the content, giving 690 x 415.
    setSize(clientWidth, clientHeight);
    centreWithSize(getWidth(), getHeight());
    // The base constructor was passed false for this step, so the native window is first created
    // here.
    addToDesktop(getDesktopWindowStyleFlags());
    setVisible(true);
    // Focus can only be taken once the component is showing, hence after setVisible.
    if (auto* panel = getContentComponent())
        panel->grabKeyboardFocus();
}

void VornRemoteAppApplication::MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

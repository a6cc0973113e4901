/*
 * Opens the application's real main window and checks its title, style flags and fixed content
 * size, then runs the message loop and checks the size again. The window gets its content from a
 * factory callback, which also gives the test a raw pointer to the panel. It needs a display,
 * because the window is put on the desktop.
 */
#include "app/VornRemoteAppApplication.h"
#include "tests/ui/GuiTestSupport.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

TEST(MainWindow, FixedSizeTitledWindowWithMinimiseAndCloseOnly)
{
    if (!guitest::displayAvailable())
        GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";

    // Set by the factory below, which must run inside the window's constructor because the checks
    // dereference this pointer. The factory gives ownership away, so the pointer only observes.
    MainComponent* panel = nullptr;
    VornRemoteAppApplication::MainWindow window("KivaronOruRemote",
                                                [&panel]
                                                {
                                                    auto made = std::make_unique<MainComponent>(
                                                        guitest::settingsSeeing({}));
                                                    panel = made.get();
                                                    return made;
                                                });

    // The title is expected with spaces, although the constructor was given the name without them.
    EXPECT_EQ(window.getName(), "Kivaron Oru Remote");
    EXPECT_TRUE(window.isUsingNativeTitleBar());
    EXPECT_TRUE(window.isOnDesktop());
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isResizable());
    EXPECT_EQ(window.getContentComponent(), panel);
    EXPECT_EQ(panel->getWidth(), 690);
    EXPECT_EQ(panel->getHeight(), 415);

    // Flags are tested bit by bit, so other style bits may be set without failing the test.
    const auto flags = window.getDesktopWindowStyleFlags();
    EXPECT_TRUE(flags & juce::ComponentPeer::windowHasMinimiseButton);
    EXPECT_TRUE(flags & juce::ComponentPeer::windowHasCloseButton);
    EXPECT_FALSE(flags & juce::ComponentPeer::windowHasMaximiseButton);
    EXPECT_FALSE(flags & juce::ComponentPeer::windowIsResizable);
    EXPECT_TRUE(flags & juce::ComponentPeer::windowHasTitleBar);

    // The panel keeps its size while the message loop runs (and its first scan sees nothing).
    guitest::pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(panel->getBounds().getWidth(), 690);
    EXPECT_EQ(panel->getBounds().getHeight(), 415);
}

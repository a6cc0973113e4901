#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

// The application object: owns the one main window and quits when it is closed.
class VornRemoteAppApplication final : public juce::JUCEApplication
{
public:
    VornRemoteAppApplication() = default;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    // The fixed-size top-level window around the main panel.
    class MainWindow final : public juce::DocumentWindow
    {
    public:
        static constexpr int clientWidth = 690;
        static constexpr int clientHeight = 415;

        using ContentFactory = std::function<std::unique_ptr<juce::Component>()>;

        // The content is made once the window's frame exists; the window owns it and is on the
        // desktop and visible on return.
        MainWindow(const juce::String& name, const ContentFactory& makeContent);

        void closeButtonPressed() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
};

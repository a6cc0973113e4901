// Entry point of the GUI tests: a JUCE message manager on the test thread, a private home folder
// (the panel opens the application's log there, never in the real one) and an X error handler
// that tolerates a bare Xvfb without a window manager.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Last: Xlib's macros (None, Bool) clash with the headers above.
#include <X11/Xlib.h>

namespace
{
int ignoreXErrors(Display*, XErrorEvent*)
{
    return 0;
}

std::filesystem::path makePrivateHome()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/oru-ui-test-home-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    return pattern;
}
} // namespace

int main(int argc, char** argv)
{
    const auto home = makePrivateHome();
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    XSetErrorHandler(ignoreXErrors);

    ::testing::InitGoogleTest(&argc, argv);
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        result = RUN_ALL_TESTS();
    }

    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return result;
}

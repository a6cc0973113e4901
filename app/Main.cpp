#include "app/DisplayCheck.h"
#include "app/VornRemoteAppApplication.h"
#include "ui/AppInfo.h"

#include <cstdio>

JUCE_CREATE_APPLICATION_DEFINE(VornRemoteAppApplication)

int main(int argc, char* argv[])
{
    // Checked before the framework starts: it has no way to report a missing display itself.
    if (const auto problem = DisplayCheck::problem(AppInfo::applicationName))
    {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 1;
    }
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}

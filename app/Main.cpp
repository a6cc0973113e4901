#include "app/VornRemoteAppApplication.h"

START_JUCE_APPLICATION(VornRemoteAppApplication)

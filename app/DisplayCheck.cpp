/*
 * Looks for a usable X display in two steps, the DISPLAY variable and then a trial connection that
 * is closed at once, and turns either failure into one line starting with the program's name.
 */
#include "app/DisplayCheck.h"

#include <X11/Xlib.h>

#include <cstdlib>

std::optional<std::string> DisplayCheck::problem(const char* programName)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return std::string(programName) + ": needs a graphical display, but none is set (DISPLAY is unset or "
                                          "empty); start it from a desktop "
                                          "session or with X forwarding";

    // A null name makes Xlib read DISPLAY itself, so the name quoted on failure is the one tried.
    Display* connection = XOpenDisplay(nullptr);
    if (connection == nullptr)
        return std::string(programName) + ": cannot open the graphical display \"" + display + "\"";
    XCloseDisplay(connection);
    return std::nullopt;
}

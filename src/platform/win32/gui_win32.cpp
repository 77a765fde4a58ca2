// Win32 window system of the updater: the common controls the main window uses. Windows needs no
// connection to a display, and every window takes the application icon from its class (see
// main_view_win32.cpp).
#include "platform/win32/win32_support.h"

#include <commctrl.h>

#include "platform/gui.h"

namespace dorevodar::platform {

bool startWindowSystem() {
    static const bool started = [] {
        // Only the progress bar comes from the common controls; the other controls are the
        // system's own classes. The answer does not matter: without the class the window
        // cannot be created, and that is reported there.
        INITCOMMONCONTROLSEX controls{};
        controls.dwSize = sizeof(controls);
        controls.dwICC = ICC_PROGRESS_CLASS;
        ::InitCommonControlsEx(&controls);
        return true;
    }();
    return started;
}

}  // namespace dorevodar::platform

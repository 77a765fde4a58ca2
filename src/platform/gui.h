// The window system of the updater: connecting to the display, message boxes that have no owner,
// and the main window's view (the controls of kMainWindowControls on a real window, driven by a
// MainWindow).
#pragma once

#include <memory>
#include <string_view>

#include "platform/message_box.h"
#include "window/main_view.h"

namespace dorevodar {
class MainWindow;
}

namespace dorevodar::platform {

// Connects to the display and gives every window of the program, message boxes included, the
// application icon; repeated calls answer as the first did. False when there is no display to
// show windows on. (showMessageBoxWithoutOwner, from platform/message_box.h, connects by itself
// but sets no icon: the helper carries none.)
bool startWindowSystem();

// The main window of this window system. The view exists before its MainWindow (which is
// constructed with it) and outlives it.
class NativeMainView : public MainView {
  public:
    // Creates the window with every control, hands it to `window` (MainWindow::onCreated) and
    // shows it centred on the primary screen. False when the window could not be created.
    virtual bool create(MainWindow& window) = 0;
    // Runs the message loop until the window is destroyed; returns the loop's exit code (0).
    virtual int runMessageLoop() = 0;
};

// The view for this window system; startWindowSystem() must have succeeded.
std::unique_ptr<NativeMainView> makeMainView();

}  // namespace dorevodar::platform

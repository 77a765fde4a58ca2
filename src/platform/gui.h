// The window system of the updater: connecting to the display, message boxes that have no owner,
// and the main window's view (the controls of kMainWindowControls on a real window, driven by a
// MainWindow).
#pragma once

#include <memory>
#include <string_view>

#include "window/main_view.h"

namespace dorevodar {
class MainWindow;
}

namespace dorevodar::platform {

// Connects to the display; repeated calls answer as the first did. False when there is no
// display to show windows on.
bool startWindowSystem();

enum class MessageBoxIcon { error, information };

// A modal message box without owner; returns when it has been dismissed. Connects to the display
// first when needed; without one the text goes to standard error instead.
void showMessageBoxWithoutOwner(std::u16string_view text, std::u16string_view caption,
                                MessageBoxIcon icon);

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

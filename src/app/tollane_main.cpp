// Tollane.exe: the windowed updater's process entry. Start-up runs in a fixed order (updater
// directory, self-update context, restart flag, single-instance guard, window), then the message
// loop; the exit code tells a normal end (0), a window that could not be had (2) and a start-up
// failure that was shown to the user (3).
#include <exception>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/updater_command_line.h"
#include "core/text.h"
#include "platform/gui.h"
#include "platform/single_instance.h"
#include "selfupdate/self_update_context.h"
#include "session/updater_directory.h"
#include "window/main_view.h"
#include "window/main_window.h"
#include "platform/startup.h"

namespace {

// The process's self-update context: made once at start-up, used by every run's session, and
// destroyed with the other statics when the process ends.
std::unique_ptr<dorevodar::SelfUpdateContext> selfUpdateContext;

constexpr int kExitNormal = 0;
constexpr int kExitNoWindow = 2;
constexpr int kExitStartupFailed = 3;

// A box before the window exists; the window system is started first so that the box, like every
// window of the updater, carries the application icon.
void showStartupBox(std::u16string_view text, dorevodar::platform::MessageBoxIcon icon) {
    dorevodar::platform::startWindowSystem();
    dorevodar::platform::showMessageBoxWithoutOwner(text, dorevodar::kWindowTitle, icon);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace dorevodar;
    platform::prepareProcess();

    const std::vector<std::string> arguments = platform::commandLineArguments(argc, argv);
    const std::vector<const char*> words = platform::argumentPointers(arguments);

    std::u16string directory;
    bool restarted = false;
    try {
        directory = updaterDirectory();
        const std::u16string commandLine =
            updaterCommandLine(std::span<const char* const>(words.data(), words.size()));
        selfUpdateContext = std::make_unique<SelfUpdateContext>(directory, commandLine);
        restarted = isRestartedCommandLine(commandLine);
    } catch (const std::exception& error) {
        showStartupBox(messageToWide(error.what()), platform::MessageBoxIcon::error);
        return kExitStartupFailed;
    }

    platform::SingleInstanceGuard guard;
    switch (guard.acquire()) {
        case platform::SingleInstanceGuard::Result::acquired:
            break;
        case platform::SingleInstanceGuard::Result::alreadyRunning:
            showStartupBox(u"Zarn 自动更新器已经在运行。", platform::MessageBoxIcon::information);
            return kExitNormal;
        case platform::SingleInstanceGuard::Result::failed:
            return kExitNoWindow;
    }

    if (!platform::startWindowSystem()) {
        std::cerr << "Tollane.exe: no display to show the window on (is DISPLAY set?)\n";
        return kExitNoWindow;
    }
    std::unique_ptr<platform::NativeMainView> view = platform::makeMainView();
    MainWindowSetup setup;
    setup.updaterDirectory = directory;
    setup.restarted = restarted;
    auto window = std::make_unique<MainWindow>(
        *view, withDefaults(std::move(setup), selfUpdateContext.get()));
    const int code = view->create(*window) ? view->runMessageLoop() : kExitNoWindow;

    // The guard goes before the window object: by now no run is in progress, and a new updater
    // may start while this one winds down.
    guard.release();
    window.reset();
    view.reset();
    return code;
}

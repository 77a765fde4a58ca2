// A private X display for tests of the real windowed program: Xvfb on a display number it picks
// itself, reachable only through its Unix socket with a cookie of its own, and the command-line
// X tools a tester would use by hand (xdotool, xclip, ImageMagick's import) wrapped for tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace dorevodar::testing {

using XWindow = unsigned long;

// Outer rectangle of a window on the screen, in pixels.
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Which windows to look for; an empty or zero member matches everything.
struct WindowQuery {
    int pid = 0;            // the window's _NET_WM_PID
    std::string nameRegex;  // extended regular expression over the window's title
};

// Width and height of a PNG file, read from its header; nullopt when it is not a PNG.
std::optional<std::pair<int, int>> pngSize(const std::filesystem::path& file);

class XDisplay {
  public:
    // Starts Xvfb with one screen of the given size and 24-bit colour. Throws std::runtime_error
    // when it cannot be started.
    explicit XDisplay(int width = 1024, int height = 768);
    // Stops the server.
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // ":N".
    const std::string& name() const { return name_; }
    // DISPLAY and XAUTHORITY, as "NAME=value" entries for a child's environment.
    std::vector<std::string> environment() const;

    // The visible windows that match, in stacking order; waits up to `timeout` for the first.
    std::vector<XWindow> findWindows(const WindowQuery& query,
                                     std::chrono::milliseconds timeout) const;
    // The first visible window that matches, or nullopt after `timeout`.
    std::optional<XWindow> findWindow(const WindowQuery& query,
                                      std::chrono::milliseconds timeout) const;
    // True while the window exists and is mapped.
    bool isVisible(XWindow window) const;
    WindowGeometry geometry(XWindow window) const;

    // Presses and releases the first mouse button at a point given in the window's coordinates,
    // `count` times in quick succession (3: a triple click).
    void click(XWindow window, int x, int y, int count = 1) const;
    // Types keys (xdotool key names, e.g. "Return") into the window under the pointer, after
    // moving the pointer into `window`.
    void key(XWindow window, const std::string& keys) const;
    // Asks the window to close the way a window manager does (WM_DELETE_WINDOW), as the title
    // bar's close button would.
    void closeWindow(XWindow window) const;

    // The CLIPBOARD selection as UTF-8 text; nullopt while nobody owns it or it holds no text.
    std::optional<std::string> clipboardText() const;
    // The PRIMARY selection (the text selected last) likewise.
    std::optional<std::string> primarySelectionText() const;

    // Saves the window's pixels to a PNG file, creating its directory; throws std::runtime_error
    // when the capture fails.
    void screenshot(XWindow window, const std::filesystem::path& file) const;

  private:
    // Runs an X client with this display; returns its exit status and puts its output in `out`.
    int run(const std::vector<std::string>& argv, std::string* out = nullptr) const;
    std::optional<std::string> selectionText(const std::string& selection) const;

    TempDir dir_;
    std::string name_;
    std::string authority_;
    std::array<unsigned char, 16> cookie_{};
    int pid_ = -1;
};

}  // namespace dorevodar::testing

// The main window as its logic sees it: eighteen controls at fixed client positions, a few
// window-wide services (geometry, timers, boxes, clipboard) and a thread-safe queue into the UI
// thread. The GTK window implements it; tests implement it with a recording view.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/progress.h"
#include "session/update_session.h"

namespace dorevodar {

// The controls, in creation order (which is also the tab order of those with a tab stop).
enum class Control : int {
    banner,
    statusLine,
    progressBar,
    currentFileLabel,
    currentFileValue,
    totalLabel,
    totalValue,
    speedLabel,
    speedValue,
    modeLabel,
    modeList,
    rememberBox,
    hintLine,
    cancelButton,
    detectRetryButton,
    retryButton,
    copyButton,
    diagnosticsBox,
};
inline constexpr std::size_t kControlCount = 18;

enum class ControlKind {
    ownerDrawn,      // the banner: the banner image stretched over it, or the window colour
    staticText,      // one line of text, left aligned
    statusText,      // one line of text, vertically centred
    progressBar,     // smooth, bordered, range 0-1000
    dropDownList,    // no typing; the four connection-mode labels in index order
    checkBox,        // toggles itself when clicked
    pushButton,
    diagnosticsEdit  // multi-line, read-only, sunken edge, vertical scroll bar
};

// Which part of a new diagnostics text the box shows.
enum class DiagnosticsScroll {
    top,        // its beginning, as an edit control given new text does: a failure display
                // is read from its diagnostic code down
    followEnd,  // its end, and again after every later layout of the text until the user
                // scrolls: the live request record grows at the end
};

// Pixels; x and y are client coordinates for controls and screen coordinates for the window.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct ControlSpec {
    Control control;
    ControlKind kind;
    std::u16string_view text;  // initial text; for the mode list, empty (the labels are added)
    bool shown;
    bool tabStop;
    Rect bounds;
    int command;  // the identifier the control reports events with; 0 for none
};

// Every control with its initial text, visibility, tab stop, position and command.
extern const std::array<ControlSpec, kControlCount> kMainWindowControls;

inline constexpr std::u16string_view kWindowTitle = u"Zarn 自动更新";
inline constexpr std::u16string_view kWindowClass = u"TollaneWindow";
inline constexpr std::u16string_view kFontFace = u"宋体";
inline constexpr int kFontHeight = 12;
inline constexpr int kClientWidth = 534;
inline constexpr int kClientHeight = 392;
inline constexpr int kGrownClientHeight = 674;
inline constexpr int kBannerWidth = 532;
inline constexpr int kBannerHeight = 94;

inline constexpr unsigned kFirstRunTimer = 1;
inline constexpr unsigned kRetryGateTimer = 2;

// One message from the worker: its number (MSG_PROGRESS ... MSG_NETWORK_LOG) and the one record
// that goes with it. The handler takes the record out; whatever is left is freed with the message.
struct UiMessage {
    std::uint32_t id = 0;
    // Numbered by MainWindow in the order the view accepted its messages, from 1; 0 for a message
    // made elsewhere. The view passes it on untouched.
    std::uint64_t sequence = 0;
    std::unique_ptr<Progress> progress;
    std::unique_ptr<SessionSuccess> success;
    std::unique_ptr<SessionFailure> failure;
    std::unique_ptr<std::u16string> line;
};

class MainView {
  public:
    virtual ~MainView() = default;

    // Controls (UI thread only).
    virtual void setText(Control control, std::u16string_view text) = 0;
    virtual void setEnabled(Control control, bool enabled) = 0;
    virtual void setShown(Control control, bool shown) = 0;
    virtual void setBounds(Control control, Rect bounds) = 0;
    virtual void setProgressPosition(unsigned perMille) = 0;
    // Replaces the diagnostics box's text (setText on the box shows it from the top).
    virtual void setDiagnosticsText(std::u16string_view text, DiagnosticsScroll scroll) = 0;
    // The mode list's selected index; -1 when nothing is selected.
    virtual int selectedMode() const = 0;
    virtual void selectMode(unsigned index) = 0;
    virtual bool rememberChecked() const = 0;
    virtual void setRememberChecked(bool checked) = 0;

    // Window geometry. windowRect: the outer rectangle on the screen. frameForClient: the outer
    // size of a window whose client area has the given size (x and y are the offsets of the
    // client area inside the frame, usually negative or zero as with AdjustWindowRectEx).
    // workArea: the work area of the monitor nearest to the window.
    virtual Rect windowRect() const = 0;
    virtual Rect frameForClient(int clientWidth, int clientHeight) const = 0;
    virtual Rect workArea() const = 0;
    virtual void moveWindow(Rect outer) = 0;

    // Timers: a repeating timer calls MainWindow::onTimer(id) every `milliseconds` until killed.
    virtual void startTimer(unsigned id, unsigned milliseconds) = 0;
    virtual void killTimer(unsigned id) = 0;

    // Message boxes owned by the window, caption kWindowTitle; they return when dismissed.
    virtual void showError(std::u16string_view text) = 0;
    virtual void showInformation(std::u16string_view text) = 0;
    // Puts the text on the clipboard as Unicode text; failures are silent.
    virtual void copyToClipboard(std::u16string_view text) = 0;

    // Destroys the window: frees its drawing resources and ends the message loop with code 0.
    virtual void destroyWindow() = 0;

    // Any thread. Queues the message for MainWindow::onMessage on the UI thread, to be handled
    // after every message queued before it. On success the queue owns the message (and empties
    // the pointer); a message still queued when the loop ends is freed unhandled. On failure the
    // pointer is left as it was.
    // A view may refuse any message, an outcome (MSG_SUCCEEDED, MSG_FAILED, MSG_HANDED_OFF)
    // included, as a full Windows message queue refuses PostMessageW. MainWindow keeps a refused
    // outcome and handles it itself on a tick of its retry-gate timer, once every message queued
    // before it has been handled; so a view must not drop a message it accepted while its loop
    // runs.
    virtual bool post(std::unique_ptr<UiMessage>& message) = 0;

    // The font, the status line and the progress bar all exist. The banner image does not count:
    // a banner that cannot be loaded is drawn in the window's colour, and must not keep the game
    // from being updated.
    virtual bool resourcesReady() const = 0;
};

}  // namespace dorevodar

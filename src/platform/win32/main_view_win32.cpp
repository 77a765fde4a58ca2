// Win32 main window: the controls of kMainWindowControls as child windows at their client
// positions, forwarding the user's actions, timers and the worker's posted messages (WM_APP + 1
// to WM_APP + 5, each carrying its record in lParam) to a MainWindow. Nothing here decides a
// text, a state or a size; MainWindow does.
#include "platform/win32/win32_support.h"

#include <commctrl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>

#include "core/text.h"
#include "net/connection_mode.h"
#include "platform/gui.h"
#include "platform/resources.h"
#include "window/main_window.h"

namespace dorevodar::platform {
namespace {

// A caption with system menu and minimise box: no resizing, no maximise.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
// Tab and the arrow keys move between the controls, as in a dialog.
constexpr DWORD kWindowExStyle = WS_EX_CONTROLPARENT;

std::size_t indexOf(Control control) {
    return static_cast<std::size_t>(control);
}

bool hasText(ControlKind kind) {
    return kind != ControlKind::ownerDrawn && kind != ControlKind::progressBar;
}

// The worker's messages are the window messages WM_APP + 1 ... WM_APP + 5.
bool isWorkerMessage(UINT message) {
    return message >= MSG_PROGRESS && message <= MSG_NETWORK_LOG;
}
static_assert(MSG_PROGRESS == WM_APP + 1 && MSG_NETWORK_LOG == WM_APP + 5);

const wchar_t* asWide(std::u16string_view text, std::wstring& storage) {
    storage = win32::wide(text);
    return storage.c_str();
}

class Win32MainView final : public NativeMainView {
  public:
    Win32MainView() : instance_(::GetModuleHandleW(nullptr)) {}
    Win32MainView(const Win32MainView&) = delete;
    Win32MainView& operator=(const Win32MainView&) = delete;
    ~Win32MainView() override;

    bool create(MainWindow& window) override;
    int runMessageLoop() override;

    void setText(Control control, std::u16string_view text) override;
    void setEnabled(Control control, bool enabled) override;
    void setShown(Control control, bool shown) override;
    void setBounds(Control control, Rect bounds) override;
    void setProgressPosition(unsigned perMille) override;
    void setDiagnosticsText(std::u16string_view text, DiagnosticsScroll scroll) override;
    int selectedMode() const override;
    void selectMode(unsigned index) override;
    bool rememberChecked() const override;
    void setRememberChecked(bool checked) override;

    Rect windowRect() const override;
    Rect frameForClient(int clientWidth, int clientHeight) const override;
    Rect workArea() const override;
    void moveWindow(Rect outer) override;

    void startTimer(unsigned id, unsigned milliseconds) override;
    void killTimer(unsigned id) override;

    void showError(std::u16string_view text) override;
    void showInformation(std::u16string_view text) override;
    void copyToClipboard(std::u16string_view text) override;
    void destroyWindow() override;
    bool post(std::unique_ptr<UiMessage>& message) override;
    bool resourcesReady() const override;

  private:
    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    bool registerClass();
    // The creation message: the font, the banner, every control.
    bool createControls();
    void drawBanner(const DRAWITEMSTRUCT& item);
    void onCommand(WORD command, WORD notification);
    void onWorkerMessage(UINT message, LPARAM record);
    void onDestroyed();
    void dropQueuedMessages();
    void showBox(std::u16string_view text, UINT icon);
    // Runs a MainWindow handler; an exception must not unwind through the system's frames.
    template <typename Handler>
    void deliver(Handler&& handler);

    HWND control(Control which) const { return controls_[indexOf(which)]; }

    HINSTANCE instance_;
    MainWindow* owner_ = nullptr;
    HWND window_ = nullptr;
    std::array<HWND, kControlCount> controls_{};
    HFONT font_ = nullptr;
    HBITMAP banner_ = nullptr;
    std::set<unsigned> timers_;
    bool quitBeforeLoop_ = false;

    // Records posted by the worker and not yet taken by the UI thread; guarded by postMutex_
    // because post() is called from the worker thread. Whatever is left when the window goes is
    // freed here: the system discards a destroyed window's messages without a word.
    std::mutex postMutex_;
    std::set<UiMessage*> queued_;
    bool accepting_ = false;
};

Win32MainView::~Win32MainView() {
    // The MainWindow is gone by now; whatever the window still does while it is torn down must
    // not reach it.
    owner_ = nullptr;
    if (window_ != nullptr)
        ::DestroyWindow(window_);
    dropQueuedMessages();
}

bool Win32MainView::registerClass() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = instance_;
    windowClass.hIcon = ::LoadIconW(instance_, MAKEINTRESOURCEW(kIconResource));
    windowClass.hIconSm = static_cast<HICON>(
        ::LoadImageW(instance_, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                     ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    const std::wstring className = win32::wide(kWindowClass);
    windowClass.lpszClassName = className.c_str();
    return ::RegisterClassExW(&windowClass) != 0 ||
           ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

bool Win32MainView::create(MainWindow& window) {
    if (window_ != nullptr || owner_ != nullptr)
        return false;
    if (!registerClass())
        return false;
    owner_ = &window;

    // Centred on the primary screen, the frame included.
    RECT outer{0, 0, kClientWidth, kClientHeight};
    ::AdjustWindowRectEx(&outer, kWindowStyle, FALSE, kWindowExStyle);
    const int width = outer.right - outer.left;
    const int height = outer.bottom - outer.top;
    const int x = (::GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int y = (::GetSystemMetrics(SM_CYSCREEN) - height) / 2;

    const std::wstring className = win32::wide(kWindowClass);
    const std::wstring title = win32::wide(kWindowTitle);
    {
        const std::lock_guard<std::mutex> lock(postMutex_);
        accepting_ = true;
    }
    // The window procedure takes the handle from WM_NCCREATE on (lpParam is this view).
    const HWND created = ::CreateWindowExW(kWindowExStyle, className.c_str(), title.c_str(),
                                           kWindowStyle, x, y, width, height, nullptr, nullptr,
                                           instance_, this);
    if (created == nullptr) {
        owner_ = nullptr;
        const std::lock_guard<std::mutex> lock(postMutex_);
        accepting_ = false;
        return false;
    }

    deliver([&] { owner_->onCreated(); });
    if (window_ == nullptr)
        return true;  // destroyed while being created; the loop will not run
    // The show command the program was started with (STARTUPINFO) applies to this first show.
    ::ShowWindow(window_, SW_SHOWDEFAULT);
    ::UpdateWindow(window_);
    return true;
}

bool Win32MainView::createControls() {
    // A negative height asks for the character height (the em), not the cell height.
    font_ = ::CreateFontW(-kFontHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                          DEFAULT_PITCH | FF_DONTCARE, win32::wide(kFontFace).c_str());
    // A device-independent section, so that stretching works from the image's own pixels. A
    // missing banner is drawn in the window colour.
    banner_ = static_cast<HBITMAP>(::LoadImageW(instance_, MAKEINTRESOURCEW(kBannerResource),
                                                IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));

    std::wstring text;
    for (const ControlSpec& layout : kMainWindowControls) {
        const wchar_t* className = L"STATIC";
        DWORD style = WS_CHILD;
        DWORD exStyle = 0;
        switch (layout.kind) {
            case ControlKind::ownerDrawn:
                style |= SS_OWNERDRAW;
                break;
            case ControlKind::staticText:
                // No "&" mnemonics: the values show file names and messages as they are.
                style |= SS_LEFT | SS_NOPREFIX;
                break;
            case ControlKind::statusText:
                style |= SS_LEFT | SS_NOPREFIX | SS_CENTERIMAGE;
                break;
            case ControlKind::progressBar:
                className = PROGRESS_CLASSW;
                style |= PBS_SMOOTH | WS_BORDER;
                break;
            case ControlKind::dropDownList:
                className = L"COMBOBOX";
                style |= CBS_DROPDOWNLIST | WS_VSCROLL;
                break;
            case ControlKind::checkBox:
                className = L"BUTTON";
                style |= BS_AUTOCHECKBOX;
                break;
            case ControlKind::pushButton:
                className = L"BUTTON";
                style |= BS_PUSHBUTTON;
                break;
            case ControlKind::diagnosticsEdit:
                className = L"EDIT";
                style |= ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL;
                exStyle = WS_EX_CLIENTEDGE;
                break;
        }
        if (layout.shown)
            style |= WS_VISIBLE;
        if (layout.tabStop)
            style |= WS_TABSTOP;
        const HWND child = ::CreateWindowExW(
            exStyle, className, asWide(layout.text, text), style, layout.bounds.x,
            layout.bounds.y, layout.bounds.width, layout.bounds.height, window_,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(layout.command)), instance_, nullptr);
        if (child == nullptr)
            return false;
        controls_[indexOf(layout.control)] = child;
        if (font_ != nullptr && hasText(layout.kind))
            ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        if (layout.kind == ControlKind::progressBar)
            ::SendMessageW(child, PBM_SETRANGE32, 0, 1000);
        if (layout.kind == ControlKind::dropDownList) {
            for (std::uint32_t mode = 0; mode < kConnectionModeCount; ++mode) {
                ::SendMessageW(child, CB_ADDSTRING, 0,
                               reinterpret_cast<LPARAM>(asWide(
                                   connectionModeListLabel(static_cast<ConnectionMode>(mode)),
                                   text)));
            }
        }
    }
    return true;
}

int Win32MainView::runMessageLoop() {
    if (window_ == nullptr || quitBeforeLoop_)
        return 0;
    MSG message;
    for (;;) {
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        if (got == 0)
            return static_cast<int>(message.wParam);
        if (got == -1)
            return 0;  // an invalid argument; nothing this loop passes
        if (window_ != nullptr && ::IsDialogMessageW(window_, &message))
            continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

LRESULT CALLBACK Win32MainView::windowProcedure(HWND window, UINT message, WPARAM wParam,
                                                LPARAM lParam) {
    Win32MainView* view = nullptr;
    if (message == WM_NCCREATE) {
        // The view is attached to its handle here and looked up for every later message. The
        // pointer needs the handle's full width, hence the ...Ptr forms on 64-bit Windows.
        const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        view = static_cast<Win32MainView*>(creation->lpCreateParams);
        view->window_ = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
    } else {
        view = reinterpret_cast<Win32MainView*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    }
    if (view == nullptr)
        return ::DefWindowProcW(window, message, wParam, lParam);
    return view->handle(message, wParam, lParam);
}

LRESULT Win32MainView::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    const HWND self = window_;
    switch (message) {
        case WM_CREATE:
            // -1 ends the creation: CreateWindowExW answers null and the program exits with 2.
            return createControls() ? 0 : -1;
        case WM_DRAWITEM: {
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            if (item != nullptr && item->hwndItem == control(Control::banner)) {
                drawBanner(*item);
                return TRUE;
            }
            break;
        }
        case WM_COMMAND:
            if (lParam != 0)
                onCommand(LOWORD(wParam), HIWORD(wParam));
            return 0;
        case WM_TIMER:
            if (timers_.contains(static_cast<unsigned>(wParam)) && owner_ != nullptr)
                deliver([&] { owner_->onTimer(static_cast<unsigned>(wParam)); });
            return 0;
        case WM_CLOSE:
            // The window stays unless MainWindow destroys it.
            if (owner_ != nullptr)
                deliver([&] { owner_->onCloseRequest(); });
            return 0;
        case WM_DESTROY:
            onDestroyed();
            return 0;
        case WM_NCDESTROY:
            ::SetWindowLongPtrW(self, GWLP_USERDATA, 0);
            window_ = nullptr;
            controls_.fill(nullptr);
            break;
        default:
            if (isWorkerMessage(message)) {
                onWorkerMessage(message, lParam);
                return 0;
            }
            break;
    }
    return ::DefWindowProcW(self, message, wParam, lParam);
}

template <typename Handler>
void Win32MainView::deliver(Handler&& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        showBox(messageToWide(error.what()), MB_ICONERROR);
    } catch (...) {
        showBox(u"内部错误。", MB_ICONERROR);
    }
}

void Win32MainView::drawBanner(const DRAWITEMSTRUCT& item) {
    const HDC target = item.hDC;
    BITMAP image{};
    if (banner_ != nullptr && ::GetObjectW(banner_, sizeof(image), &image) != 0) {
        const HDC source = ::CreateCompatibleDC(target);
        if (source != nullptr) {
            const HGDIOBJ previous = ::SelectObject(source, banner_);
            // Half-tone stretching needs the brush origin set again afterwards.
            ::SetStretchBltMode(target, HALFTONE);
            ::SetBrushOrgEx(target, 0, 0, nullptr);
            ::StretchBlt(target, item.rcItem.left, item.rcItem.top, kBannerWidth, kBannerHeight,
                         source, 0, 0, image.bmWidth, image.bmHeight, SRCCOPY);
            ::SelectObject(source, previous);
            ::DeleteDC(source);
            return;
        }
    }
    ::FillRect(target, &item.rcItem, ::GetSysColorBrush(COLOR_WINDOW));
}

void Win32MainView::onCommand(WORD command, WORD notification) {
    if (owner_ == nullptr)
        return;
    for (const ControlSpec& layout : kMainWindowControls) {
        if (layout.command == 0 || layout.command != command)
            continue;
        const bool counts =
            (layout.kind == ControlKind::pushButton && notification == BN_CLICKED) ||
            (layout.kind == ControlKind::checkBox && notification == BN_CLICKED) ||
            // Only a change of selection counts; opening and closing the list do not.
            (layout.kind == ControlKind::dropDownList && notification == CBN_SELCHANGE);
        if (counts)
            deliver([&] { owner_->onCommand(layout.control); });
        return;
    }
}

void Win32MainView::onWorkerMessage(UINT message, LPARAM record) {
    auto* posted = reinterpret_cast<UiMessage*>(record);
    {
        // Only a record this view queued and has not freed is taken.
        const std::lock_guard<std::mutex> lock(postMutex_);
        if (posted == nullptr || queued_.erase(posted) == 0)
            return;
    }
    std::unique_ptr<UiMessage> taken(posted);
    if (taken->id != message || owner_ == nullptr || window_ == nullptr)
        return;
    deliver([&] { owner_->onMessage(std::move(taken)); });
}

void Win32MainView::onDestroyed() {
    for (const unsigned id : timers_)
        ::KillTimer(window_, id);
    timers_.clear();
    dropQueuedMessages();
    if (banner_ != nullptr) {
        ::DeleteObject(banner_);
        banner_ = nullptr;
    }
    if (font_ != nullptr) {
        // The controls are destroyed after their parent; none draws with the font any more.
        ::DeleteObject(font_);
        font_ = nullptr;
    }
    ::PostQuitMessage(0);
    quitBeforeLoop_ = true;
}

void Win32MainView::dropQueuedMessages() {
    std::set<UiMessage*> left;
    {
        const std::lock_guard<std::mutex> lock(postMutex_);
        accepting_ = false;
        left.swap(queued_);
    }
    for (UiMessage* message : left)
        delete message;
}

void Win32MainView::setText(Control which, std::u16string_view text) {
    if (which == Control::diagnosticsBox) {
        setDiagnosticsText(text, DiagnosticsScroll::top);
        return;
    }
    if (const HWND target = control(which)) {
        std::wstring storage;
        ::SetWindowTextW(target, asWide(text, storage));
    }
}

void Win32MainView::setDiagnosticsText(std::u16string_view text, DiagnosticsScroll scroll) {
    const HWND box = control(Control::diagnosticsBox);
    if (box == nullptr)
        return;
    std::wstring storage;
    // An edit control given new text shows it from the top.
    ::SetWindowTextW(box, asWide(text, storage));
    if (scroll == DiagnosticsScroll::followEnd) {
        const auto end = static_cast<WPARAM>(text.size());
        ::SendMessageW(box, EM_SETSEL, end, static_cast<LPARAM>(end));
        ::SendMessageW(box, EM_SCROLLCARET, 0, 0);
    }
}

void Win32MainView::setEnabled(Control which, bool enabled) {
    if (const HWND target = control(which))
        ::EnableWindow(target, enabled ? TRUE : FALSE);
}

void Win32MainView::setShown(Control which, bool shown) {
    if (const HWND target = control(which))
        ::ShowWindow(target, shown ? SW_SHOW : SW_HIDE);
}

void Win32MainView::setBounds(Control which, Rect bounds) {
    if (const HWND target = control(which))
        ::MoveWindow(target, bounds.x, bounds.y, bounds.width, std::max(bounds.height, 0), TRUE);
}

void Win32MainView::setProgressPosition(unsigned perMille) {
    if (const HWND bar = control(Control::progressBar))
        ::SendMessageW(bar, PBM_SETPOS, std::min(perMille, 1000u), 0);
}

int Win32MainView::selectedMode() const {
    const HWND list = control(Control::modeList);
    if (list == nullptr)
        return -1;
    const LRESULT index = ::SendMessageW(list, CB_GETCURSEL, 0, 0);
    return index == CB_ERR ? -1 : static_cast<int>(index);
}

void Win32MainView::selectMode(unsigned index) {
    // CB_SETCURSEL sends no CBN_SELCHANGE: a selection made by the program is not a change.
    if (const HWND list = control(Control::modeList))
        ::SendMessageW(list, CB_SETCURSEL, index < kConnectionModeCount ? index : WPARAM(-1), 0);
}

bool Win32MainView::rememberChecked() const {
    const HWND box = control(Control::rememberBox);
    return box != nullptr && ::SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void Win32MainView::setRememberChecked(bool checked) {
    // BM_SETCHECK sends no BN_CLICKED.
    if (const HWND box = control(Control::rememberBox))
        ::SendMessageW(box, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

Rect Win32MainView::windowRect() const {
    RECT outer{};
    if (window_ == nullptr || !::GetWindowRect(window_, &outer))
        return {};
    return {outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top};
}

Rect Win32MainView::frameForClient(int clientWidth, int clientHeight) const {
    RECT outer{0, 0, clientWidth, clientHeight};
    ::AdjustWindowRectEx(&outer, kWindowStyle, FALSE, kWindowExStyle);
    return {outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top};
}

Rect Win32MainView::workArea() const {
    const HMONITOR monitor =
        window_ != nullptr ? ::MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST)
                           : ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (monitor == nullptr || !::GetMonitorInfoW(monitor, &info))
        return {};
    const RECT& area = info.rcWork;
    return {area.left, area.top, area.right - area.left, area.bottom - area.top};
}

void Win32MainView::moveWindow(Rect outer) {
    if (window_ != nullptr)
        ::MoveWindow(window_, outer.x, outer.y, outer.width, outer.height, TRUE);
}

void Win32MainView::startTimer(unsigned id, unsigned milliseconds) {
    if (window_ == nullptr || id == 0)
        return;
    // SetTimer with a known id replaces that timer.
    if (::SetTimer(window_, id, milliseconds, nullptr) != 0)
        timers_.insert(id);
}

void Win32MainView::killTimer(unsigned id) {
    if (timers_.erase(id) > 0 && window_ != nullptr)
        ::KillTimer(window_, id);
}

void Win32MainView::showBox(std::u16string_view text, UINT icon) {
    std::wstring wideText;
    std::wstring caption;
    ::MessageBoxW(window_, asWide(text, wideText), asWide(kWindowTitle, caption), MB_OK | icon);
}

void Win32MainView::showError(std::u16string_view text) {
    showBox(text, MB_ICONERROR);
}

void Win32MainView::showInformation(std::u16string_view text) {
    showBox(text, MB_ICONINFORMATION);
}

void Win32MainView::copyToClipboard(std::u16string_view text) {
    if (!::OpenClipboard(window_))
        return;
    const SIZE_T bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    bool handedOver = false;
    if (memory != nullptr) {
        if (void* target = ::GlobalLock(memory)) {
            std::memcpy(target, text.data(), text.size() * sizeof(wchar_t));
            static_cast<wchar_t*>(target)[text.size()] = L'\0';
            ::GlobalUnlock(memory);
            // From here on the clipboard owns the memory.
            handedOver = ::EmptyClipboard() && ::SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
        }
        if (!handedOver)
            ::GlobalFree(memory);
    }
    ::CloseClipboard();
}

void Win32MainView::destroyWindow() {
    if (window_ != nullptr)
        ::DestroyWindow(window_);  // WM_DESTROY ends the loop
}

bool Win32MainView::post(std::unique_ptr<UiMessage>& message) {
    if (!message || !isWorkerMessage(message->id))
        return false;
    const std::lock_guard<std::mutex> lock(postMutex_);
    if (!accepting_ || window_ == nullptr)
        return false;
    // Recorded before posting: the UI thread, which takes the record, waits for this lock.
    UiMessage* record = message.get();
    queued_.insert(record);
    // A full message queue (10000 messages by default) refuses the post; the record then stays
    // with the caller.
    if (!::PostMessageW(window_, message->id, 0, reinterpret_cast<LPARAM>(record))) {
        queued_.erase(record);
        return false;
    }
    message.release();
    return true;
}

bool Win32MainView::resourcesReady() const {
    // The banner image is not among them: without it the banner is drawn in the window's colour.
    return font_ != nullptr && control(Control::statusLine) != nullptr &&
           control(Control::progressBar) != nullptr;
}

}  // namespace

std::unique_ptr<NativeMainView> makeMainView() {
    return std::make_unique<Win32MainView>();
}

}  // namespace dorevodar::platform

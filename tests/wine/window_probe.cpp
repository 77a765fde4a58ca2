// window_probe.exe: looks at Tollane.exe's window from another process inside the same Wine
// session, as a tester with Spy++ would, and prints what it finds in UTF-8 for a test script.
//   wait-window TIMEOUT_MS            the main window exists: prints "title=<title>" and
//                                     "client=<width>x<height>"
//   wait-client W H TIMEOUT_MS        the client area reached W x H: prints it
//   controls                          one line per child: "<id> <class> <x> <y> <w> <h> <visible>
//                                     <enabled> <tabstop> <text>" in client coordinates
//   click TEXT                        clicks the push button labelled TEXT (BM_CLICK)
//   clipboard                         prints the clipboard's Unicode text (exit 1 when none)
//   wait-box TIMEOUT_MS               a message box captioned "Zarn 自动更新" exists: prints
//                                     "box=<text>", then presses its OK button
//   close                             sends WM_CLOSE to the main window
// Exit status 0 on success, 1 when what was asked for did not show up, 2 for a usage error.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

const wchar_t* const kClass = L"TollaneWindow";
const wchar_t* const kCaption = L"Zarn 自动更新";

std::string utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                          size, nullptr, nullptr);
    return out;
}

// Text of a window in another process: WM_GETTEXT is marshalled across processes.
std::wstring textOf(HWND window) {
    const LRESULT length = ::SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const LRESULT copied =
        ::SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(copied));
    return text;
}

SIZE clientSize(HWND window) {
    RECT client{};
    ::GetClientRect(window, &client);
    return {client.right - client.left, client.bottom - client.top};
}

// Polls for a condition with a deadline; the test script gives generous ones.
template <typename Condition>
bool waitFor(DWORD timeoutMs, Condition condition) {
    const ULONGLONG end = ::GetTickCount64() + timeoutMs;
    for (;;) {
        if (condition())
            return true;
        if (::GetTickCount64() >= end)
            return false;
        ::Sleep(50);
    }
}

HWND mainWindow() {
    return ::FindWindowW(kClass, nullptr);
}

struct BoxSearch {
    HWND found = nullptr;
};

BOOL CALLBACK findBox(HWND window, LPARAM data) {
    wchar_t className[64] = {};
    ::GetClassNameW(window, className, 64);
    if (std::wcscmp(className, L"#32770") == 0 && ::IsWindowVisible(window) &&
        textOf(window) == kCaption) {
        reinterpret_cast<BoxSearch*>(data)->found = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK listChild(HWND child, LPARAM parent) {
    if (::GetParent(child) != reinterpret_cast<HWND>(parent))
        return TRUE;
    RECT bounds{};
    ::GetWindowRect(child, &bounds);
    ::MapWindowPoints(nullptr, reinterpret_cast<HWND>(parent), reinterpret_cast<POINT*>(&bounds), 2);
    wchar_t className[64] = {};
    ::GetClassNameW(child, className, 64);
    const LONG style = ::GetWindowLongW(child, GWL_STYLE);
    std::printf("%d %s %ld %ld %ld %ld %d %d %d %s\n", ::GetDlgCtrlID(child),
                utf8(className).c_str(), bounds.left, bounds.top, bounds.right - bounds.left,
                bounds.bottom - bounds.top, (style & WS_VISIBLE) ? 1 : 0,
                ::IsWindowEnabled(child) ? 1 : 0, (style & WS_TABSTOP) ? 1 : 0,
                utf8(textOf(child)).c_str());
    return TRUE;
}

BOOL CALLBACK findButton(HWND child, LPARAM data) {
    auto* search = reinterpret_cast<std::pair<std::wstring, HWND>*>(data);
    wchar_t className[64] = {};
    ::GetClassNameW(child, className, 64);
    if (_wcsicmp(className, L"Button") == 0 && textOf(child) == search->first) {
        search->second = child;
        return FALSE;
    }
    return TRUE;
}

int usage() {
    std::fprintf(stderr, "usage: window_probe wait-window MS | wait-client W H MS | controls | "
                         "click TEXT | clipboard | wait-box MS | close\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    if (command == "wait-window" && argc == 3) {
        HWND window = nullptr;
        if (!waitFor(std::stoul(argv[2]), [&] {
                window = mainWindow();
                return window != nullptr && ::IsWindowVisible(window);
            }))
            return 1;
        const SIZE size = clientSize(window);
        std::printf("title=%s\nclient=%ldx%ld\n", utf8(textOf(window)).c_str(), size.cx, size.cy);
        return 0;
    }
    if (command == "wait-client" && argc == 5) {
        const long width = std::stol(argv[2]);
        const long height = std::stol(argv[3]);
        SIZE size{};
        const bool reached = waitFor(std::stoul(argv[4]), [&] {
            HWND window = mainWindow();
            if (window == nullptr)
                return false;
            size = clientSize(window);
            return size.cx == width && size.cy == height;
        });
        std::printf("client=%ldx%ld\n", size.cx, size.cy);
        return reached ? 0 : 1;
    }
    if (command == "controls" && argc == 2) {
        HWND window = mainWindow();
        if (window == nullptr)
            return 1;
        ::EnumChildWindows(window, listChild, reinterpret_cast<LPARAM>(window));
        return 0;
    }
    if (command == "click" && argc == 3) {
        HWND window = mainWindow();
        if (window == nullptr)
            return 1;
        // The label from the UTF-16 command line: argv is in the ANSI code page.
        int count = 0;
        LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
        if (words == nullptr || count != 3)
            return usage();
        std::pair<std::wstring, HWND> search{words[2], nullptr};
        ::LocalFree(words);
        ::EnumChildWindows(window, findButton, reinterpret_cast<LPARAM>(&search));
        if (search.second == nullptr || !::IsWindowEnabled(search.second))
            return 1;
        ::SendMessageW(search.second, BM_CLICK, 0, 0);
        return 0;
    }
    if (command == "clipboard" && argc == 2) {
        if (!::OpenClipboard(nullptr))
            return 1;
        int status = 1;
        if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
            if (const auto* text = static_cast<const wchar_t*>(::GlobalLock(data))) {
                std::fputs(utf8(text).c_str(), stdout);
                ::GlobalUnlock(data);
                status = 0;
            }
        }
        ::CloseClipboard();
        return status;
    }
    if (command == "wait-box" && argc == 3) {
        BoxSearch search;
        if (!waitFor(std::stoul(argv[2]), [&] {
                ::EnumWindows(findBox, reinterpret_cast<LPARAM>(&search));
                return search.found != nullptr;
            }))
            return 1;
        // The box's text is its static control with the id 0xFFFF.
        HWND text = ::GetDlgItem(search.found, 0xFFFF);
        std::printf("box=%s\n", text != nullptr ? utf8(textOf(text)).c_str() : "");
        std::fflush(stdout);
        ::PostMessageW(search.found, WM_COMMAND, IDOK, 0);
        return 0;
    }
    if (command == "close" && argc == 2) {
        HWND window = mainWindow();
        if (window == nullptr)
            return 1;
        ::PostMessageW(window, WM_CLOSE, 0, 0);
        return 0;
    }
    return usage();
}

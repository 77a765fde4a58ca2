// Windows console: GetConsoleMode tells a console from a file or pipe, the screen buffer's window
// gives the width, and a console control handler turns Ctrl-C, Ctrl-Break, closing the console,
// logoff and shutdown into a request to stop.
#include "platform/win32/win32_support.h"

#include "platform/console.h"

namespace dorevodar::platform {
namespace {

std::atomic<std::atomic<bool>*> stopFlag{nullptr};
std::atomic<int> lastSignal{0};

// The handler runs on a thread of its own that the system starts for the event.
BOOL WINAPI onConsoleControl(DWORD event) {
    int signal = 0;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            signal = 2;
            break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            signal = 15;
            break;
        default:
            return FALSE;
    }
    lastSignal.store(signal);
    if (std::atomic<bool>* flag = stopFlag.load())
        flag->store(true);
    return TRUE;
}

}  // namespace

bool standardOutputIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

unsigned terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<unsigned>(columns) : 0;
}

bool stopOnInterrupt(std::atomic<bool>& stop) {
    stopFlag.store(&stop);
    return ::SetConsoleCtrlHandler(onConsoleControl, TRUE) != 0;
}

int stopSignal() {
    return lastSignal.load();
}

}  // namespace dorevodar::platform

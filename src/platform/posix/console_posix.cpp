// POSIX console: isatty, the TIOCGWINSZ window size, and SIGINT/SIGTERM handlers that only
// store into lock-free atomics (the one thing a signal handler may safely do here).
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/console.h"

namespace dorevodar::platform {
namespace {

std::atomic<std::atomic<bool>*> stopFlag{nullptr};
std::atomic<int> lastSignal{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<std::atomic<bool>*>::is_always_lock_free);

extern "C" void onStopSignal(int signal) {
    lastSignal.store(signal);
    if (std::atomic<bool>* flag = stopFlag.load())
        flag->store(true);
}

}  // namespace

bool standardOutputIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

unsigned terminalColumns() {
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

bool stopOnInterrupt(std::atomic<bool>& stop) {
    stopFlag.store(&stop);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    ::sigemptyset(&action.sa_mask);
    // Restarted system calls keep a blocked write or read from failing with EINTR; every wait of
    // the program polls the flag anyway.
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGTERM, &action, nullptr) == 0;
}

int stopSignal() {
    return lastSignal.load();
}

}  // namespace dorevodar::platform

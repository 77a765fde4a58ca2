// Windows clock: GetTickCount64 is system-wide, so ticks compare across processes.
#include "platform/win32/win32_support.h"

#include "platform/clock.h"

namespace dorevodar::platform {

std::uint64_t tickMs() {
    return ::GetTickCount64();
}

UtcTime utcNow() {
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    return UtcTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

LocalTime localNow() {
    // GetLocalTime reads the current time zone on every call.
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

void sleepMs(std::uint32_t milliseconds) {
    // INFINITE is 0xFFFFFFFF: the longest finite sleep is one millisecond shorter.
    ::Sleep(milliseconds == INFINITE ? INFINITE - 1 : milliseconds);
}

std::uint32_t processId() {
    return ::GetCurrentProcessId();
}

}  // namespace dorevodar::platform

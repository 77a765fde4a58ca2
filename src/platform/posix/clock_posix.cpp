// POSIX clock: CLOCK_MONOTONIC is system-wide, so ticks compare across processes.
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"

namespace dorevodar::platform {

std::uint64_t tickMs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

namespace {

// time() reads the kernel's coarse clock, which may still show the previous second for a tick
// after CLOCK_REALTIME has moved on; timestamps must agree with the precise clock.
time_t wallSeconds() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

}  // namespace

UtcTime utcNow() {
    const time_t now = wallSeconds();
    struct tm parts;
    ::gmtime_r(&now, &parts);
    return UtcTime{static_cast<unsigned>(parts.tm_year + 1900), static_cast<unsigned>(parts.tm_mon + 1),
                   static_cast<unsigned>(parts.tm_mday),        static_cast<unsigned>(parts.tm_hour),
                   static_cast<unsigned>(parts.tm_min),         static_cast<unsigned>(parts.tm_sec)};
}

LocalTime localNow() {
    // localtime_r does not promise to look at TZ again; tzset makes a changed zone count.
    ::tzset();
    const time_t now = wallSeconds();
    struct tm parts;
    if (::localtime_r(&now, &parts) == nullptr)
        ::gmtime_r(&now, &parts);
    return LocalTime{
        static_cast<unsigned>(parts.tm_year + 1900), static_cast<unsigned>(parts.tm_mon + 1),
        static_cast<unsigned>(parts.tm_mday),        static_cast<unsigned>(parts.tm_hour),
        static_cast<unsigned>(parts.tm_min),         static_cast<unsigned>(parts.tm_sec)};
}

void sleepMs(std::uint32_t milliseconds) {
    struct timespec request {
        static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L
    };
    while (::nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

std::uint32_t processId() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace dorevodar::platform

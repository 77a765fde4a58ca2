// Time and process identity: the system-wide monotonic tick, UTC wall time, sleeping.
#pragma once

#include <cstdint>

namespace dorevodar::platform {

// Milliseconds of a system-wide monotonic clock; a tick handed to another process stays valid.
std::uint64_t tickMs();

struct UtcTime {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
UtcTime utcNow();

// Wall-clock time in the user's current time zone (re-read on every call, so a changed zone
// applies at once).
struct LocalTime {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
LocalTime localNow();

void sleepMs(std::uint32_t milliseconds);
std::uint32_t processId();

}  // namespace dorevodar::platform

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

void sleepMs(std::uint32_t milliseconds);
std::uint32_t processId();

}  // namespace dorevodar::platform

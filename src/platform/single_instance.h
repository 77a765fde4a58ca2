// The single-instance guard of the updater: one lock per user, held from start-up until the
// message loop has ended and released by the system when the process dies, however it dies.
#pragma once

#include <string_view>

#include "platform/process.h"

namespace dorevodar::platform {

// The lock's name; the same for every install directory of the user.
inline constexpr std::u16string_view kSingleInstanceName = u"Tollane.SingleInstance";

class SingleInstanceGuard {
  public:
    enum class Result {
        acquired,        // this process holds the lock now
        alreadyRunning,  // another process holds it
        failed,          // the lock could not be created or taken
    };

    SingleInstanceGuard() = default;
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
    ~SingleInstanceGuard() = default;

    // Takes the user's lock kSingleInstanceName without waiting. The lock is never handed to a
    // program this process starts.
    Result acquire();
    // Gives the lock up; nothing happens when it is not held.
    void release() { lock_.reset(); }
    bool held() const { return lock_.valid(); }

  private:
    // Each platform's implementation fills it (see its own header for the details it adds).
    friend struct SingleInstanceAccess;
    OwnedHandle lock_;
};

}  // namespace dorevodar::platform

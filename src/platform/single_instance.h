// The single-instance guard of the updater: one lock per user, held from start-up until the
// message loop has ended and released by the system when the process dies, however it dies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorevodar::platform {

// The lock's name; the same for every install directory of the user.
inline constexpr std::string_view kSingleInstanceName = "Tollane.SingleInstance";

// The directory that holds the user's lock: $XDG_RUNTIME_DIR when it names a directory of the
// user's own, else a private directory of the user under the system's temporary folder (created
// with mode 0700 when missing, refused when it is a link or belongs to someone else). nullopt
// when neither can be had.
std::optional<std::string> singleInstanceDirectory();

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
    ~SingleInstanceGuard() { release(); }

    // Takes the lock named `name` in `directory` (a native UTF-8 path) without waiting. The
    // lock is never handed to a program this process starts.
    Result acquire(std::string_view directory, std::string_view name = kSingleInstanceName);
    // acquire() in singleInstanceDirectory(); failed when there is none.
    Result acquire();
    // Gives the lock up; nothing happens when it is not held.
    void release();
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace dorevodar::platform

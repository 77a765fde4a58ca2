// The POSIX details of the single-instance guard: the lock is a file locked with flock, kept in a
// directory of the user's own. Tests choose the directory and the name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/single_instance.h"

namespace dorevodar::platform {

// The directory that holds the user's lock: $XDG_RUNTIME_DIR when it names a directory of the
// user's own, else a private directory of the user under the system's temporary folder (created
// with mode 0700 when missing, refused when it is a link or belongs to someone else). nullopt
// when neither can be had.
std::optional<std::string> singleInstanceDirectory();

// The lock file's name: kSingleInstanceName in UTF-8.
inline constexpr std::string_view kSingleInstanceFileName = "Tollane.SingleInstance";

// Takes the lock file `name` in `directory` (native UTF-8 paths) for `guard`, without waiting;
// what guard.acquire() does in singleInstanceDirectory().
SingleInstanceGuard::Result acquireSingleInstanceLock(SingleInstanceGuard& guard,
                                                      std::string_view directory,
                                                      std::string_view name = kSingleInstanceFileName);

}  // namespace dorevodar::platform

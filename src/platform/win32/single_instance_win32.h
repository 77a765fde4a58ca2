// The Windows details of the single-instance guard: the lock is a named mutex in the logon
// session's namespace ("Local\"). Tests choose the name.
#pragma once

#include <string_view>

#include "platform/single_instance.h"

namespace dorevodar::platform {

// Creates the mutex "Local\<name>", owned by this process, for `guard`; alreadyRunning when the
// mutex existed already. What guard.acquire() does with kSingleInstanceName.
SingleInstanceGuard::Result acquireSingleInstanceMutex(SingleInstanceGuard& guard,
                                                       std::u16string_view name);

}  // namespace dorevodar::platform

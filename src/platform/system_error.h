// System error codes as the platform reports them, and the questions portable code asks of them.
#pragma once

#include <cstdint>

namespace dorevodar::platform {

// A system error code as the platform reports it (errno on POSIX, GetLastError on Windows);
// 0 = success.
using SystemError = std::uint32_t;

// True for the codes that mean the disk (or the user's quota) is full.
bool isDiskFull(SystemError error);
// True for the codes that mean the file or a directory on its path does not exist.
bool isNotFound(SystemError error);
// True for the errors of a file that another program holds or protects for the moment, which a
// later try may not meet: access denied, sharing and lock violations on Windows; EACCES, EPERM,
// EBUSY and ETXTBSY on POSIX.
bool isBusyError(SystemError error);
// The platform's code for a failed input/output operation (EIO on POSIX).
SystemError ioErrorCode();
// The platform's code for "the file exists already" (EEXIST on POSIX).
SystemError alreadyExistsCode();
// The platform's code for an argument it cannot take (a path that is not valid UTF-16, say).
SystemError invalidArgumentCode();

}  // namespace dorevodar::platform

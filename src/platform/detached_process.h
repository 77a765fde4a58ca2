// Starting a program that lives on its own: the caller neither waits for it nor shares a session,
// a working directory or any open file with it.
#pragma once

#include <string_view>

#include "platform/system_error.h"

namespace dorevodar::platform {

// program: the executable, started with no arguments (a relative path is taken against our own
// current directory, not the program's); workingDirectory: the program's current directory.
// The program gets a session of its own, standard input and output on the null device and no
// other inherited descriptor; it is reaped when it ends, so it never lingers as a zombie.
// Returns 0 once the program runs, or the error that kept it from starting (EACCES for a file
// without execute permission, ENOEXEC for a file that is no program, ...).
SystemError startDetachedProcess(std::u16string_view program, std::u16string_view workingDirectory);

}  // namespace dorevodar::platform

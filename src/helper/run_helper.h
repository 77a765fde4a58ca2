// The helper program Tollane.Helper: replaces the updater executable on behalf of the updater
// that started it, starts the new updater, and commits the self-update or restores the old one.
#pragma once

#include <string_view>

namespace dorevodar {

// Runs the helper. commandLine: the text after the program name (the four inherited handle
// numbers). Returns the process exit code: 0 committed, 2 handed back to an updater, 1 failed
// (the failure has been shown to the user).
int runHelper(std::u16string_view commandLine);

}  // namespace dorevodar

// The updater's own version ("1.1.5" in a default build; the build setting
// TOLLANE_UPDATER_VERSION). It is defined in a source file of its own, generated at configure
// time and kept alone in its library member, so that a test build can link the same program with
// another version by compiling its own definition into the executable.
#pragma once

namespace dorevodar::build {

// Three dot-separated decimal parts, each 0..65535 without leading zeros; NUL-terminated.
extern const char16_t kUpdaterVersion[];

}  // namespace dorevodar::build

// What every program of ours does first, before anything else of the process runs.
#pragma once

namespace dorevodar::platform {

// Makes the process safe to continue: on Windows the current directory leaves the DLL search
// path. Nothing to do on POSIX.
void prepareProcess();

}  // namespace dorevodar::platform

// Windows process start-up: the current directory is taken out of the DLL search path, so that
// a DLL planted beside a downloaded file or in the directory the program was started from is
// never loaded in place of a system one.
#include "platform/win32/win32_support.h"

#include "platform/startup.h"

namespace dorevodar::platform {

void prepareProcess() {
    // Its result is of no consequence: the program runs either way.
    ::SetDllDirectoryW(L"");
}

}  // namespace dorevodar::platform

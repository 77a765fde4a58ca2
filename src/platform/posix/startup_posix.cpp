// POSIX process start-up: the dynamic loader never searches the current directory on its own, so
// there is nothing to prepare.
#include "platform/startup.h"

namespace dorevodar::platform {

void prepareProcess() {}

}  // namespace dorevodar::platform

// Placeholder of the helper's flow: the program links and runs, but does not replace anything yet.
#include "helper/run_helper.h"

#include <cstdio>

namespace dorevodar {

int runHelper(std::u16string_view /*commandLine*/) {
    std::fputs("Tollane.Helper: not built yet\n", stderr);
    return 1;
}

}  // namespace dorevodar

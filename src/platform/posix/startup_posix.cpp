// POSIX process start-up: the dynamic loader never searches the current directory on its own, so
// there is nothing to prepare; the arguments are argv's bytes.
#include "platform/startup.h"

namespace dorevodar::platform {

void prepareProcess() {}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i)
        words.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return words;
}

}  // namespace dorevodar::platform

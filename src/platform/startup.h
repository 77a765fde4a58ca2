// What every program of ours does first, before anything else of the process runs.
#pragma once

#include <string>
#include <vector>

namespace dorevodar::platform {

// Makes the process safe to continue: on Windows the current directory leaves the DLL search
// path. Nothing to do on POSIX.
void prepareProcess();

// The program's command-line words, its own name first, as UTF-8. On Windows they come from the
// UTF-16 command line split by the system's rules (argc and argv, in the ANSI code page, are not
// used); a word with an unpaired surrogate keeps it in its three-byte form, which no strict UTF-8
// reading accepts, so the program refuses it as it would refuse bad bytes on POSIX. On POSIX
// they are argv's bytes unchanged.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Pointers to the words of `arguments`, for code that takes argv's shape; valid as long as
// `arguments` is unchanged.
inline std::vector<const char*> argumentPointers(const std::vector<std::string>& arguments) {
    std::vector<const char*> pointers;
    for (const std::string& word : arguments)
        pointers.push_back(word.c_str());
    return pointers;
}

}  // namespace dorevodar::platform

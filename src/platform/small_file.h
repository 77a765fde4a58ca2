// Reading a small file that the program is about to trust: never through a symbolic link, only
// a plain file, and never more than a fixed number of bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dorevodar::platform {

enum class SmallFileStatus {
    Ok,
    NotFound,      // the file or a directory on its path does not exist
    OpenFailed,    // exists but cannot be opened (permissions, an invalid path, ...)
    NotPlainFile,  // a symbolic link, a directory, a device or a pipe
    ReadFailed,
};

struct SmallFileContent {
    SmallFileStatus status = SmallFileStatus::OpenFailed;
    std::string bytes;  // what the one read returned, when status is Ok
};

// path: the file. A symbolic link at path is not followed (a dangling one counts as a link too).
// Reads at most maxBytes with a single read, so the caller can tell "too large" by asking for
// one byte more than it accepts.
SmallFileContent readSmallFile(std::u16string_view path, std::size_t maxBytes);

}  // namespace dorevodar::platform

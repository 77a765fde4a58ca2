// File services for append-only logs: size queries, plain renames and one-shot appends. Logs are
// shared with whatever else reads them, so nothing here locks or refuses a symbolic link.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/file_system.h"

namespace dorevodar::platform {

struct FileSize {
    enum class State {
        Missing,     // no such entry (or a parent is not a directory)
        Known,       // bytes holds the size
        Unreadable,  // something is there, but it has no size to read (a directory, a stat error)
    };
    State state = State::Missing;
    std::uint64_t bytes = 0;
};

// path: a file; a symbolic link is followed.
FileSize fileSize(std::u16string_view path);

// Renames `from` to `to`, replacing a file at `to`. Unlike replaceFile nothing is flushed: a log
// rotation that is lost in a power cut costs nothing. Returns 0 or the error.
SystemError renamePath(std::u16string_view from, std::u16string_view to);

// Opens `path` for appending (created when missing), writes all of `bytes` and closes it again.
// Returns 0, or the error of the open or of a write.
SystemError appendToFile(std::u16string_view path, std::string_view bytes);

}  // namespace dorevodar::platform

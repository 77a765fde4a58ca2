// Paths in portable code: UTF-16, with "\" or "/" as separators (manifest paths keep backslashes
// in memory). Only the platform layer turns them into native paths.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dorevodar::platform {

// The native path separator as it appears in UTF-16 paths. Each platform's implementation
// defines it, so that portable code joins paths the platform's way.
extern const char16_t kPathSeparator;

// The path made absolute against the current directory (not normalised, disk not touched);
// nullopt when the current directory cannot be read or the path is not valid.
std::optional<std::u16string> absolutePath(std::u16string_view path);

// The length of the root that starts the absolute `path`, as the platform writes roots: "/" on
// POSIX; a drive ("C:\") or a share ("\\server\share\") on Windows. 0 when it has none.
std::size_t pathRootLength(std::u16string_view path);

// True when the absolute `path` starts at the root of a local disk: "/" on POSIX; a drive letter,
// a colon and a separator ("C:\") on Windows. A share ("\\server\share\") or a device path
// ("\\?\C:\", "\\.\C:\") is no local disk root.
bool isLocalDiskRoot(std::u16string_view path);

// True when `finalPath`, an open file's path as handleFinalPath reports it, names the absolute
// normal `path`: the same text on POSIX, whose names are case-sensitive; on Windows `path` behind
// the long-path prefix "\\?\", compared as Windows compares file names (ignoring case).
bool isFinalPathOf(std::u16string_view finalPath, std::u16string_view path);

// The absolute `path` normalised without touching the disk: its root, then its segments joined
// by `separator`; "." and empty segments vanish, ".." removes the segment before it and stops at
// the root. No trailing separator remains except the root's own.
std::u16string lexicallyNormal(std::u16string_view path, char16_t separator = kPathSeparator);

// `directory` and `name` joined by one separator: none is added when `directory` is empty or
// ends with a separator already.
inline std::u16string joinPath(std::u16string_view directory, std::u16string_view name) {
    std::u16string path(directory);
    if (!path.empty() && path.back() != kPathSeparator && path.back() != u'\\' &&
        path.back() != u'/')
        path += kPathSeparator;
    path += name;
    return path;
}

}  // namespace dorevodar::platform

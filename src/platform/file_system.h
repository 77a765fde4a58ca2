// File services used by the portable code. Paths are UTF-16; a backslash is a separator
// (manifest paths keep backslashes in memory) and is turned into the native one here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorevodar::platform {

// Strict UTF-8 native form of a path with "\" turned into "/"; nullopt for invalid UTF-16.
std::optional<std::string> nativePath(std::u16string_view path);
// The path made absolute against the current directory (not normalised, disk not touched);
// nullopt when the current directory cannot be read or the text cannot be converted.
std::optional<std::u16string> absolutePath(std::u16string_view path);
// The native path separator as it appears in UTF-16 paths.
inline constexpr char16_t kPathSeparator = u'/';

enum class LinkCheck { Missing, Link, NotLink, Error };
// What lies at `path` without following a final symbolic link. Missing covers "no such entry"
// and "a parent is not a directory".
LinkCheck checkLink(std::u16string_view path);

// A file opened for reading only, shared with other readers and writers; closed on scope exit.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    // Returns false when the file cannot be opened.
    bool open(std::u16string_view path);
    // Reads up to `size` bytes; returns the count, 0 at end of file, -1 on a read error.
    std::ptrdiff_t read(void* buffer, std::size_t size);

private:
    int fd_ = -1;
};

}  // namespace dorevodar::platform

// File services used by the portable code. Paths are UTF-16; a backslash is a separator
// (manifest paths keep backslashes in memory) and is turned into the native one here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorevodar::platform {

// Strict UTF-8 native form of a path with "\" turned into "/"; nullopt for invalid UTF-16 or
// an embedded NUL.
std::optional<std::string> nativePath(std::u16string_view path);
// The path made absolute against the current directory (not normalised, disk not touched);
// nullopt when the current directory cannot be read or the text cannot be converted.
std::optional<std::u16string> absolutePath(std::u16string_view path);
// The native path separator as it appears in UTF-16 paths. Each platform's implementation of
// these services defines it, so that portable code joins paths the platform's way.
extern const char16_t kPathSeparator;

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

// A system error code as the platform reports it (errno on POSIX); 0 = success.
using SystemError = std::uint32_t;
// True for the codes that mean the disk (or the user's quota) is full.
bool isDiskFull(SystemError error);
// True for the codes that mean the file or a directory on its path does not exist.
bool isNotFound(SystemError error);

// Creates `path` and every missing parent directory. Returns 0 or the failing error.
SystemError createDirectories(std::u16string_view path);
// Deletes a file (not a directory). Returns 0 or the error (isNotFound when it did not exist).
SystemError removeFile(std::u16string_view path);
// Renames `from` over `to`, replacing it, and makes the rename durable (directory flushed).
SystemError replaceFile(std::u16string_view from, std::u16string_view to);

// A file opened for writing only, not shared, closed on scope exit.
class WritableFile {
public:
    WritableFile() = default;
    WritableFile(const WritableFile&) = delete;
    WritableFile& operator=(const WritableFile&) = delete;
    ~WritableFile();

    enum class Mode {
        CreateNew,       // fails when the file exists
        CreateOrTruncate, // an existing file is truncated
        OpenOrCreate      // an existing file keeps its bytes; writes go to its end
    };
    // Opens without following a symbolic link at `path`. Returns 0 or the error.
    // Program files (downloaded game files) may be started like any file on Windows, so they
    // are created executable as far as the umask allows; Data files are not.
    enum class Kind { Data, Program };
    SystemError open(std::u16string_view path, Mode mode, Kind kind = Kind::Data);
    // Writes all `size` bytes with one call; `written` receives the count actually written.
    SystemError write(const void* data, std::size_t size, std::size_t& written);
    // Flushes the file's data to the disk.
    SystemError flush();
    // The file's current length in bytes.
    SystemError length(std::uint64_t& bytes) const;
    // Cuts the file to zero bytes; later writes start at its beginning.
    SystemError truncate();
    SystemError close();
    bool isOpen() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::uint64_t written_ = 0;  // bytes written since open
    std::uint64_t flushed_ = 0;  // bytes already handed to writeback
};

}  // namespace dorevodar::platform

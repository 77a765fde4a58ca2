// The file layer of the install transaction and its journal: every file operation they make goes
// through one FileOps object, so that a test can put a layer in between that fails or "crashes"
// at any chosen operation and then check what a restart recovers.
//
// Paths are UTF-16 with "\" or "/" as separators (see nativePath). No operation follows a
// symbolic link at the final component of its path: a link is reported as such, and opening one
// fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace dorevodar::platform {

enum class FileKind {
    Regular,
    Directory,
    SymbolicLink,  // on Windows: any reparse point
    Other,         // a device, a pipe, a socket
};

struct FileStatus {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;  // bytes, for a regular file
};

// A file opened for reading, shared with other readers and writers; closed on destruction.
class ReadHandle {
  public:
    virtual ~ReadHandle() = default;
    // Reads up to `size` bytes into `buffer`; `got` is 0 at the end of the file.
    virtual SystemError read(void* buffer, std::size_t size, std::size_t& got) = 0;
    // The file's current length.
    virtual SystemError size(std::uint64_t& bytes) = 0;
};

// A file opened for writing only, not shared; closed (errors ignored) on destruction.
class WriteHandle {
  public:
    virtual ~WriteHandle() = default;
    // Writes all `size` bytes; a short write that names no error is reported as an I/O error.
    virtual SystemError write(const void* data, std::size_t size) = 0;
    // Flushes the file's data and length to the disk.
    virtual SystemError sync() = 0;
    virtual SystemError close() = 0;
};

class FileOps {
  public:
    virtual ~FileOps() = default;

    // What is at `path`, without following a final symbolic link. isNotFound(result) when
    // nothing is there.
    virtual SystemError status(std::u16string_view path, FileStatus& out) = 0;
    // Opens an existing plain file for reading; a symbolic link is refused.
    virtual SystemError openRead(std::u16string_view path, std::unique_ptr<ReadHandle>& out) = 0;
    // Creates a file for writing, truncating an existing one; a symbolic link is refused.
    virtual SystemError create(std::u16string_view path, std::unique_ptr<WriteHandle>& out) = 0;
    // Creates `path` and every missing ancestor; each directory created is made durable in its
    // parent. Succeeds when `path` already is a directory.
    virtual SystemError createDirectories(std::u16string_view path) = 0;
    // Deletes a file or a symbolic link (never what it points to).
    virtual SystemError removeFile(std::u16string_view path) = 0;
    // Deletes an empty directory.
    virtual SystemError removeDirectory(std::u16string_view path) = 0;
    // The names in directory `path`, without "." and ".."; a symbolic link is refused.
    virtual SystemError list(std::u16string_view path, std::vector<std::u16string>& names) = 0;
    // Moves the file `from` to `to`, replacing a file there, durably: the file's data is flushed
    // before the rename and the directory entry after it, so a power cut leaves either the old
    // or the new file at `to`, complete.
    virtual SystemError rename(std::u16string_view from, std::u16string_view to) = 0;
    // Flushes the directory `path`, making the creation, renaming and deletion of its entries
    // durable.
    virtual SystemError syncDirectory(std::u16string_view path) = 0;
};

// The operating system's file layer; one instance for the process.
FileOps& systemFileOps();
// The platform's code for a failed input/output operation (EIO on POSIX).
SystemError ioErrorCode();

}  // namespace dorevodar::platform

// The program's one file layer: every file operation goes through a FileOps object, so that a
// test can put a layer in between that fails or "crashes" at any chosen operation and then check
// what a restart recovers.
//
// Paths are UTF-16 with "\" or "/" as separators (see paths.h). No operation follows a symbolic
// link at the final component of its path: a link is reported as such, and opening one fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_error.h"

namespace dorevodar::platform {

enum class FileKind {
    Regular,
    Directory,
    SymbolicLink,  // on Windows: any reparse point
    Other,         // a device, a pipe, a socket
};

struct FileStatus {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;   // bytes, for a regular file
    std::uint64_t links = 0;  // hard links to the file (names in directories)
};

// A file opened for reading, shared with other readers and writers; closed on destruction.
class ReadHandle {
  public:
    virtual ~ReadHandle() = default;
    // Reads up to `size` bytes into `buffer`; `got` is 0 at the end of the file.
    virtual SystemError read(void* buffer, std::size_t size, std::size_t& got) = 0;
    // The file's current length.
    virtual SystemError size(std::uint64_t& bytes) = 0;
    // What the open file is: kind, length and link count.
    virtual SystemError status(FileStatus& out) = 0;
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
    // The file's current length.
    virtual SystemError size(std::uint64_t& bytes) = 0;
    // Cuts the file to nothing; later writes start at its beginning.
    virtual SystemError truncate() = 0;
    // What the open file is: kind, length and link count.
    virtual SystemError status(FileStatus& out) = 0;
};

// A directory held open. Its entries are named by single path components (no separator, not
// "." or ".."), and every operation on them is made relative to the open directory: a directory
// of its path that is renamed or swapped for a link after the open cannot redirect them. No
// operation follows a symbolic link at the entry's name. Closed on destruction.
class DirectoryHandle {
  public:
    virtual ~DirectoryHandle() = default;
    // What is at entry `name`, without following a link.
    virtual SystemError status(std::u16string_view name, FileStatus& out) = 0;
    // Opens an existing entry for reading, shared with readers only; a link is refused, and so
    // is anything that is not a regular file.
    virtual SystemError openRead(std::u16string_view name, std::unique_ptr<ReadHandle>& out) = 0;
    // Creates a new file for writing, not shared; fails when anything is at `name`. A program
    // file is created so that it can be started (Windows knows no execute permission).
    virtual SystemError createNew(std::u16string_view name, bool program,
                                  std::unique_ptr<WriteHandle>& out) = 0;
    // Moves entry `from` of this directory to entry `to` of `target` (which may be this
    // directory), replacing a file there, durably: the file is flushed before the move and both
    // directories after it. The moved file takes over the replaced file's permissions, as a
    // replaced file keeps its attributes on Windows.
    virtual SystemError moveTo(std::u16string_view from, DirectoryHandle& target,
                               std::u16string_view to) = 0;
    // Puts the file `from` of this directory in place of the file `to` of `target` with the
    // system's replace-file operation, durably; when nothing is at `to` the file is moved there
    // instead. On Windows ReplaceFileW (no backup, no flags), which keeps the replaced file's
    // attributes and refuses a file that is in use; elsewhere moveTo.
    virtual SystemError replaceFile(std::u16string_view from, DirectoryHandle& target,
                                    std::u16string_view to) {
        return moveTo(from, target, to);
    }
    // Deletes a file or a link (never what it points to), durably.
    virtual SystemError removeFile(std::u16string_view name) = 0;
    // Creates a subdirectory, durably; fails when anything is at `name`.
    virtual SystemError createDirectory(std::u16string_view name) = 0;
    // Deletes an empty subdirectory, durably.
    virtual SystemError removeDirectory(std::u16string_view name) = 0;
    // Opens a subdirectory; a link is refused.
    virtual SystemError openDirectory(std::u16string_view name,
                                      std::unique_ptr<DirectoryHandle>& out) = 0;
    // The entry names, without "." and "..".
    virtual SystemError list(std::vector<std::u16string>& names) = 0;
    // Opens (creating it when missing) the file `name` for reading and writing and takes an
    // exclusive lock on it that no other opener can have while `out` or a copy inherited by a
    // child process is open; fails at once when another holds it. `out` is not inheritable.
    virtual SystemError openExclusiveLock(std::u16string_view name, OwnedHandle& out) = 0;
};

// The bytes this user may still write on the volume that holds `path`.
SystemError availableDiskSpace(std::u16string_view path, std::uint64_t& bytes);

// What `path` names, following symbolic links (reparse points) to their final target: for
// starting a program, which the system reaches through links as well.
SystemError linkTargetStatus(std::u16string_view path, FileStatus& out);

// Gives the plain file `existing` the second name `newPath`, durably (the directory of the new
// name is flushed). Fails when anything is at `newPath`, when `existing` is a link or not a
// file, and where the file system keeps no hard links (or not across the two directories); the
// caller then copies instead.
SystemError hardLinkFile(std::u16string_view existing, std::u16string_view newPath);

// How FileOps::openWrite opens a file.
enum class WriteMode {
    CreateNew,  // fails when anything is at the path
    Truncate,   // creates the file or empties an existing one
    Append,     // creates the file or keeps its bytes; every write goes to the file's end
};

class FileOps {
  public:
    virtual ~FileOps() = default;

    // What is at `path`, without following a final symbolic link. isNotFound(result) when
    // nothing is there.
    virtual SystemError status(std::u16string_view path, FileStatus& out) = 0;
    // Opens an existing plain file for reading; a symbolic link is refused.
    virtual SystemError openRead(std::u16string_view path, std::unique_ptr<ReadHandle>& out) = 0;
    // Opens a file for writing only, not shared, as `mode` says; a symbolic link is refused, and
    // so is anything that is not a regular file. A program file is created so that it can be
    // started (Windows knows no execute permission).
    virtual SystemError openWrite(std::u16string_view path, WriteMode mode, bool program,
                                  std::unique_ptr<WriteHandle>& out) = 0;
    // Creates a file for writing, truncating an existing one: openWrite(Truncate), a program
    // file (copies made by the install may be started).
    SystemError create(std::u16string_view path, std::unique_ptr<WriteHandle>& out) {
        return openWrite(path, WriteMode::Truncate, true, out);
    }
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
    // or the new file at `to`, complete. The program's only rename.
    virtual SystemError rename(std::u16string_view from, std::u16string_view to) = 0;
    // Flushes the directory `path`, making the creation, renaming and deletion of its entries
    // durable.
    virtual SystemError syncDirectory(std::u16string_view path) = 0;
    // Opens the directory at the absolute `path`; a link at its final component is refused.
    virtual SystemError openDirectory(std::u16string_view path,
                                      std::unique_ptr<DirectoryHandle>& out) = 0;
    // The bytes this user may still write on the volume that holds `path`.
    virtual SystemError availableSpace(std::u16string_view path, std::uint64_t& bytes) {
        return availableDiskSpace(path, bytes);
    }
    // See hardLinkFile.
    virtual SystemError hardLink(std::u16string_view existing, std::u16string_view newPath) {
        return hardLinkFile(existing, newPath);
    }
};

// The operating system's file layer; one instance for the process.
FileOps& systemFileOps();

// Portable operations over a FileOps (file_ops.cpp).

// Reading a small file that the program is about to trust: never through a symbolic link, only a
// plain file, and never more than a fixed number of bytes.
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
// Reads at most maxBytes with a single read, so the caller can tell "too large" by asking for
// one byte more than it accepts. A symbolic link at `path` is not followed (a dangling one
// counts as a link too).
SmallFileContent readSmallFile(FileOps& files, std::u16string_view path, std::size_t maxBytes);

// Opens `path` for appending (created when missing, a data file), writes all of `bytes` and
// closes it again. Returns 0, or the error of the open, a write or the close. For logs: nothing
// is flushed.
SystemError appendToFile(FileOps& files, std::u16string_view path, std::string_view bytes);

// What the open file `handle` is: kind, length and link count.
SystemError handleFileStatus(HandleNumber handle, FileStatus& out);
// The absolute path the open file `handle` now has (moves and renames included).
SystemError handleFinalPath(HandleNumber handle, std::u16string& out);

}  // namespace dorevodar::platform

// POSIX implementation of the file layer: opens with O_NOFOLLOW, lstat for what lies at a path,
// durable renames (fsync the file, rename(2), fsync the directory), and directory descriptors
// whose entries are reached with the *at() calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "core/text.h"
#include "platform/file_ops.h"
#include "platform/posix/native_path.h"
#include "platform/posix/scoped_fd.h"

namespace dorevodar::platform {
namespace {

SystemError lastError() {
    return static_cast<SystemError>(errno);
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::string parentDirectory(const std::string& native) {
    const auto slash = native.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : native.substr(0, slash);
}

SystemError syncNativeDirectory(const std::string& directory) {
    const ScopedFd fd(openRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return lastError();
    return ::fsync(fd.get()) == 0 ? 0 : lastError();
}

// Converts for the kernel; an empty path or one that cannot be converted is EINVAL.
bool toNative(std::u16string_view path, std::string& native) {
    auto converted = nativePath(path);
    if (!converted || converted->empty())
        return false;
    native = std::move(*converted);
    return true;
}

void fillStatus(const struct stat& st, FileStatus& out) {
    if (S_ISREG(st.st_mode))
        out.kind = FileKind::Regular;
    else if (S_ISDIR(st.st_mode))
        out.kind = FileKind::Directory;
    else if (S_ISLNK(st.st_mode))
        out.kind = FileKind::SymbolicLink;
    else
        out.kind = FileKind::Other;
    out.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    out.links = static_cast<std::uint64_t>(st.st_nlink);
}

// What is at `path`: lstat, or stat when a final link is to be followed.
SystemError statusOfPath(std::u16string_view path, bool followLink, FileStatus& out) {
    std::string native;
    if (!toNative(path, native))
        return EINVAL;
    struct stat st;
    if ((followLink ? ::stat(native.c_str(), &st) : ::lstat(native.c_str(), &st)) != 0)
        return lastError();
    fillStatus(st, out);
    return 0;
}

SystemError statusOfDescriptor(int fd, FileStatus& out) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return lastError();
    fillStatus(st, out);
    return 0;
}

// The names in the directory open at `fd` (taken over and closed), without "." and "..".
SystemError listDescriptor(int fd, std::vector<std::u16string>& names) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const SystemError error = lastError();
        ::close(fd);
        return error;
    }
    SystemError result = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            result = lastError();
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        auto converted = utf8ToUtf16(name);
        if (!converted) {
            // A name that has no UTF-16 form cannot be named back to the kernel.
            result = EILSEQ;
            break;
        }
        names.push_back(std::move(*converted));
    }
    ::closedir(dir);
    return result;
}

class PosixReadHandle final : public ReadHandle {
  public:
    explicit PosixReadHandle(int fd) : fd_(fd) {}
    ~PosixReadHandle() override { ::close(fd_); }

    SystemError read(void* buffer, std::size_t size, std::size_t& got) override {
        got = 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, size);
            if (n >= 0) {
                got = static_cast<std::size_t>(n);
                return 0;
            }
            if (errno != EINTR)
                return lastError();
        }
    }

    SystemError size(std::uint64_t& bytes) override {
        struct stat st;
        if (::fstat(fd_, &st) != 0)
            return lastError();
        bytes = static_cast<std::uint64_t>(st.st_size);
        return 0;
    }

    SystemError status(FileStatus& out) override { return statusOfDescriptor(fd_, out); }

  private:
    int fd_;
};

class PosixWriteHandle final : public WriteHandle {
  public:
    // kept: bytes already in the file (opened for appending), where the writeback hints start.
    explicit PosixWriteHandle(int fd, std::uint64_t kept = 0)
        : fd_(fd), written_(kept), flushed_(kept) {}
    ~PosixWriteHandle() override { close(); }

    SystemError write(const void* data, std::size_t size) override {
        if (fd_ < 0)
            return EBADF;
        const auto* bytes = static_cast<const unsigned char*>(data);
        // A disk that fills up takes part of a block; the rest is offered again so that the
        // error finally reported is the disk's own.
        while (size > 0) {
            const ssize_t n = ::write(fd_, bytes, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return lastError();
            }
            if (n == 0)
                return EIO;
            bytes += n;
            size -= static_cast<std::size_t>(n);
            written_ += static_cast<std::uint64_t>(n);
        }
        // Start writeback every few MiB, so that the flush at the end of a large file has
        // little left to do. Only a hint: errors surface at sync().
        constexpr std::uint64_t kWritebackStep = 8u << 20;
        if (written_ - flushed_ >= kWritebackStep) {
            ::sync_file_range(fd_, static_cast<off64_t>(flushed_),
                              static_cast<off64_t>(written_ - flushed_), SYNC_FILE_RANGE_WRITE);
            flushed_ = written_;
        }
        return 0;
    }

    SystemError sync() override {
        if (fd_ < 0)
            return EBADF;
        return ::fsync(fd_) == 0 ? 0 : lastError();
    }

    SystemError close() override {
        if (fd_ < 0)
            return 0;
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : lastError();
    }

    SystemError status(FileStatus& out) override {
        if (fd_ < 0)
            return EBADF;
        return statusOfDescriptor(fd_, out);
    }

    SystemError size(std::uint64_t& bytes) override {
        if (fd_ < 0)
            return EBADF;
        struct stat st;
        if (::fstat(fd_, &st) != 0)
            return lastError();
        bytes = static_cast<std::uint64_t>(st.st_size);
        return 0;
    }

    SystemError truncate() override {
        if (fd_ < 0)
            return EBADF;
        int result;
        do {
            result = ::ftruncate(fd_, 0);
        } while (result != 0 && errno == EINTR);
        if (result != 0)
            return lastError();
        written_ = flushed_ = 0;
        return 0;
    }

  private:
    int fd_;
    std::uint64_t written_;  // bytes written since open (kept ones included)
    std::uint64_t flushed_;  // bytes already handed to writeback
};

// One component of a path below an open directory: no separator, not "." or "..", not empty.
bool toEntryName(std::u16string_view name, std::string& native) {
    if (name.empty() || name == u"." || name == u".." ||
        name.find_first_of(u"/\\") != std::u16string_view::npos)
        return false;
    auto converted = utf16ToUtf8(name);
    if (!converted || converted->find('\0') != std::string::npos)
        return false;
    native = std::move(*converted);
    return true;
}

// A directory descriptor opened with O_DIRECTORY | O_NOFOLLOW; every entry operation is an
// *at() call on it, so the directory stays the one that was checked when it was opened.
class PosixDirectoryHandle final : public DirectoryHandle {
  public:
    explicit PosixDirectoryHandle(int fd) : fd_(fd) {}
    ~PosixDirectoryHandle() override { ::close(fd_); }

    SystemError status(std::u16string_view name, FileStatus& out) override {
        std::string native;
        if (!toEntryName(name, native))
            return EINVAL;
        struct stat st;
        if (::fstatat(fd_, native.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return lastError();
        fillStatus(st, out);
        return 0;
    }

    SystemError openRead(std::u16string_view name, std::unique_ptr<ReadHandle>& out) override {
        std::string native;
        if (!toEntryName(name, native))
            return EINVAL;
        // O_NONBLOCK keeps a pipe from blocking the open; only regular files are accepted.
        ScopedFd fd(openAt(native, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd.get() < 0)
            return lastError();
        FileStatus st;
        const SystemError error = statusOfDescriptor(fd.get(), st);
        if (error != 0)
            return error;
        if (st.kind != FileKind::Regular)
            return EINVAL;
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        out = std::make_unique<PosixReadHandle>(fd.release());
        return 0;
    }

    SystemError createNew(std::u16string_view name, bool program,
                          std::unique_ptr<WriteHandle>& out) override {
        std::string native;
        if (!toEntryName(name, native))
            return EINVAL;
        const int fd = openAt(native, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              program ? 0755 : 0644);
        if (fd < 0)
            return lastError();
        out = std::make_unique<PosixWriteHandle>(fd);
        return 0;
    }

    SystemError moveTo(std::u16string_view from, DirectoryHandle& target,
                       std::u16string_view to) override {
        std::string nativeFrom;
        std::string nativeTo;
        if (!toEntryName(from, nativeFrom) || !toEntryName(to, nativeTo))
            return EINVAL;
        auto* targetDirectory = dynamic_cast<PosixDirectoryHandle*>(&target);
        if (targetDirectory == nullptr)
            return EINVAL;
        {
            const ScopedFd fd(openAt(nativeFrom, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
            if (fd.get() < 0)
                return lastError();
            struct stat replaced;
            if (::fstatat(targetDirectory->fd_, nativeTo.c_str(), &replaced,
                          AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(replaced.st_mode) && ::fchmod(fd.get(), replaced.st_mode & 07777) != 0)
                return lastError();
            if (::fsync(fd.get()) != 0)
                return lastError();
        }
        if (::renameat(fd_, nativeFrom.c_str(), targetDirectory->fd_, nativeTo.c_str()) != 0)
            return lastError();
        if (::fsync(targetDirectory->fd_) != 0)
            return lastError();
        return targetDirectory == this || ::fsync(fd_) == 0 ? 0 : lastError();
    }

    SystemError removeFile(std::u16string_view name) override {
        std::string native;
        if (!toEntryName(name, native))
            return EINVAL;
        if (::unlinkat(fd_, native.c_str(), 0) != 0)
            return lastError();
        return ::fsync(fd_) == 0 ? 0 : lastError();
    }

    SystemError createDirectory(std::u16string_view name) override {
        std::string native;
        if (!toEntryName(name, native))
            return EINVAL;
        if (::mkdirat(fd_, native.c_str(), 0755) != 0)
            return lastError();
        return ::fsync(fd_) == 0 ? 0 : lastError();
    }

    SystemError removeDirectory(std::u16string_view name) override {
        std::string native;
        if (!toEntryName(name, native))
            return EINVAL;
        if (::unlinkat(fd_, native.c_str(), AT_REMOVEDIR) != 0)
            return lastError();
        return ::fsync(fd_) == 0 ? 0 : lastError();
    }

    SystemError openDirectory(std::u16string_view name,
                              std::unique_ptr<DirectoryHandle>& out) override {
        std::string native;
        if (!toEntryName(name, native))
            return EINVAL;
        const int fd = openAt(native, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return lastError();
        out = std::make_unique<PosixDirectoryHandle>(fd);
        return 0;
    }

    SystemError list(std::vector<std::u16string>& names) override {
        names.clear();
        // readdir moves a descriptor's position: it gets a descriptor of its own.
        const int fd = openAt(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return lastError();
        return listDescriptor(fd, names);
    }

    SystemError openExclusiveLock(std::u16string_view name, OwnedHandle& out) override {
        std::string native;
        if (!toEntryName(name, native))
            return EINVAL;
        ScopedFd fd(openAt(native, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        if (fd.get() < 0)
            return lastError();
        // The lock belongs to the open file description, which a child inherits with the
        // descriptor: it lasts until the last process holding the description has closed it.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return lastError();
        out.reset(static_cast<HandleNumber>(fd.release()));
        return 0;
    }

  private:
    int openAt(const std::string& name, int flags, mode_t mode = 0) const {
        int fd;
        do {
            fd = ::openat(fd_, name.c_str(), flags, mode);
        } while (fd < 0 && errno == EINTR);
        return fd;
    }

    int fd_;
};


class PosixFileOps final : public FileOps {
  public:
    SystemError status(std::u16string_view path, FileStatus& out) override {
        return statusOfPath(path, false, out);
    }

    SystemError openRead(std::u16string_view path, std::unique_ptr<ReadHandle>& out) override {
        std::string native;
        if (!toNative(path, native))
            return EINVAL;
        // O_NONBLOCK keeps a pipe at the path from blocking the open; it is refused below.
        ScopedFd fd(openRetrying(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd.get() < 0)
            return lastError();
        const SystemError plain = requirePlainFile(fd.get());
        if (plain != 0)
            return plain;
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        out = std::make_unique<PosixReadHandle>(fd.release());
        return 0;
    }

    SystemError openWrite(std::u16string_view path, WriteMode mode, bool program,
                          std::unique_ptr<WriteHandle>& out) override {
        std::string native;
        if (!toNative(path, native))
            return EINVAL;
        const int modeFlags = mode == WriteMode::CreateNew ? O_EXCL
                              : mode == WriteMode::Append  ? O_APPEND
                                                           : O_TRUNC;
        // Windows knows no execute permission: any program file may be started, the game
        // itself included, and so may the copies made of them (backups that a rollback
        // restores), within what the umask allows.
        // O_NONBLOCK keeps a pipe at the path from blocking the open; it is refused below.
        ScopedFd fd(openRetrying(native.c_str(),
                                 O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                                     modeFlags,
                                 program ? 0755 : 0644));
        if (fd.get() < 0)
            return lastError();
        struct stat st;
        if (::fstat(fd.get(), &st) != 0)
            return lastError();
        if (!S_ISREG(st.st_mode))
            return EINVAL;
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        out = std::make_unique<PosixWriteHandle>(fd.release(),
                                                 static_cast<std::uint64_t>(st.st_size));
        return 0;
    }

    SystemError createDirectories(std::u16string_view path) override {
        std::string native;
        if (!toNative(path, native))
            return EINVAL;
        // Mostly the directory is there already (every staged and replaced file asks for its
        // folder): one stat then answers what a mkdir of each ancestor would.
        struct stat existing;
        if (::stat(native.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
            return 0;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t slash = native.find('/', pos);
            const std::size_t end = slash == std::string::npos ? native.size() : slash;
            const std::string current = native.substr(0, end);
            if (!current.empty()) {
                if (::mkdir(current.c_str(), 0777) == 0) {
                    // The new entry must survive a power cut before anything inside it is
                    // relied on.
                    const SystemError synced = syncNativeDirectory(parentDirectory(current));
                    if (synced != 0)
                        return synced;
                } else if (errno != EEXIST) {
                    return lastError();
                }
            }
            if (slash == std::string::npos)
                break;
            pos = slash + 1;
        }
        struct stat st;
        if (::stat(native.c_str(), &st) != 0)
            return lastError();
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }

    SystemError removeFile(std::u16string_view path) override {
        std::string native;
        if (!toNative(path, native))
            return EINVAL;
        return ::unlink(native.c_str()) == 0 ? 0 : lastError();
    }

    SystemError removeDirectory(std::u16string_view path) override {
        std::string native;
        if (!toNative(path, native))
            return EINVAL;
        return ::rmdir(native.c_str()) == 0 ? 0 : lastError();
    }

    SystemError list(std::u16string_view path, std::vector<std::u16string>& names) override {
        names.clear();
        std::string native;
        if (!toNative(path, native))
            return EINVAL;
        const int fd = openRetrying(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return lastError();
        return listDescriptor(fd, names);
    }

    SystemError rename(std::u16string_view from, std::u16string_view to) override {
        std::string nativeFrom;
        std::string nativeTo;
        if (!toNative(from, nativeFrom) || !toNative(to, nativeTo))
            return EINVAL;
        {
            const ScopedFd fd(openRetrying(nativeFrom.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (fd.get() < 0)
                return lastError();
            if (::fsync(fd.get()) != 0)
                return lastError();
        }
        if (::rename(nativeFrom.c_str(), nativeTo.c_str()) != 0)
            return lastError();
        return syncNativeDirectory(parentDirectory(nativeTo));
    }

    SystemError syncDirectory(std::u16string_view path) override {
        std::string native;
        if (!toNative(path, native))
            return EINVAL;
        return syncNativeDirectory(native);
    }

    SystemError openDirectory(std::u16string_view path,
                              std::unique_ptr<DirectoryHandle>& out) override {
        std::string native;
        if (!toNative(path, native))
            return EINVAL;
        const int fd = openRetrying(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return lastError();
        out = std::make_unique<PosixDirectoryHandle>(fd);
        return 0;
    }

  private:
    static SystemError requirePlainFile(int fd) {
        struct stat st;
        if (::fstat(fd, &st) != 0)
            return lastError();
        return S_ISREG(st.st_mode) ? 0 : EINVAL;
    }
};

}  // namespace

SystemError hardLinkFile(std::u16string_view existing, std::u16string_view newPath) {
    std::string nativeFrom;
    std::string nativeTo;
    if (!toNative(existing, nativeFrom) || !toNative(newPath, nativeTo))
        return EINVAL;
    struct stat st;
    if (::lstat(nativeFrom.c_str(), &st) != 0)
        return lastError();
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    // Without AT_SYMLINK_FOLLOW a link made in between would itself get the new name, never
    // the file it points to; the new name then is a link, which every reader refuses.
    if (::linkat(AT_FDCWD, nativeFrom.c_str(), AT_FDCWD, nativeTo.c_str(), 0) != 0)
        return lastError();
    return syncNativeDirectory(parentDirectory(nativeTo));
}

FileOps& systemFileOps() {
    static PosixFileOps instance;
    return instance;
}

SystemError ioErrorCode() {
    return EIO;
}

SystemError alreadyExistsCode() {
    return EEXIST;
}

SystemError invalidArgumentCode() {
    return EINVAL;
}

bool isDiskFull(SystemError error) {
    return error == ENOSPC || error == EDQUOT;
}

bool isNotFound(SystemError error) {
    return error == ENOENT || error == ENOTDIR;
}

SystemError linkTargetStatus(std::u16string_view path, FileStatus& out) {
    return statusOfPath(path, true, out);
}

SystemError availableDiskSpace(std::u16string_view path, std::uint64_t& bytes) {
    std::string native;
    if (!toNative(path, native))
        return EINVAL;
    struct statvfs volume;
    if (::statvfs(native.c_str(), &volume) != 0)
        return lastError();
    // f_bavail leaves out the blocks reserved for the superuser: what this user may fill.
    bytes = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
    return 0;
}

bool isBusyError(SystemError error) {
    return error == EACCES || error == EPERM || error == EBUSY || error == ETXTBSY;
}

SystemError handleFileStatus(HandleNumber handle, FileStatus& out) {
    if (handle > static_cast<HandleNumber>(INT_MAX))
        return EBADF;
    return statusOfDescriptor(static_cast<int>(handle), out);
}

SystemError handleFinalPath(HandleNumber handle, std::u16string& out) {
    if (handle > static_cast<HandleNumber>(INT_MAX))
        return EBADF;
    // The kernel keeps the descriptor's current path under /proc; a deleted file reads back
    // with " (deleted)" appended, which then matches no expected path.
    const std::string link = "/proc/self/fd/" + std::to_string(handle);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0)
        return lastError();
    if (static_cast<std::size_t>(n) >= target.size())
        return ENAMETOOLONG;
    target.resize(static_cast<std::size_t>(n));
    auto converted = utf8ToUtf16(target);
    if (!converted)
        return EILSEQ;
    out = std::move(*converted);
    return 0;
}

}  // namespace dorevodar::platform

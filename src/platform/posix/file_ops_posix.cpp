// POSIX implementation of the transaction's file layer: opens with O_NOFOLLOW, lstat for what
// lies at a path, and durable renames (fsync the file, rename(2), fsync the directory).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.h"
#include "platform/file_ops.h"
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

  private:
    int fd_;
};

class PosixWriteHandle final : public WriteHandle {
  public:
    explicit PosixWriteHandle(int fd) : fd_(fd) {}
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

  private:
    int fd_;
};

class PosixFileOps final : public FileOps {
  public:
    SystemError status(std::u16string_view path, FileStatus& out) override {
        std::string native;
        if (!toNative(path, native))
            return EINVAL;
        struct stat st;
        if (::lstat(native.c_str(), &st) != 0)
            return lastError();
        if (S_ISREG(st.st_mode))
            out.kind = FileKind::Regular;
        else if (S_ISDIR(st.st_mode))
            out.kind = FileKind::Directory;
        else if (S_ISLNK(st.st_mode))
            out.kind = FileKind::SymbolicLink;
        else
            out.kind = FileKind::Other;
        out.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        return 0;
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

    SystemError create(std::u16string_view path, std::unique_ptr<WriteHandle>& out) override {
        std::string native;
        if (!toNative(path, native))
            return EINVAL;
        // Windows knows no execute permission: any installed file may be started, the game
        // itself included. Copies made here (backups that a rollback restores) therefore stay
        // startable, within what the umask allows.
        ScopedFd fd(openRetrying(native.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                                 0755));
        if (fd.get() < 0)
            return lastError();
        const SystemError plain = requirePlainFile(fd.get());
        if (plain != 0)
            return plain;
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        out = std::make_unique<PosixWriteHandle>(fd.release());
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
        ScopedFd fd(openRetrying(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0)
            return lastError();
        DIR* dir = ::fdopendir(fd.get());
        if (dir == nullptr)
            return lastError();
        fd.release();  // owned by dir now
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

  private:
    static SystemError requirePlainFile(int fd) {
        struct stat st;
        if (::fstat(fd, &st) != 0)
            return lastError();
        return S_ISREG(st.st_mode) ? 0 : EINVAL;
    }
};

}  // namespace

FileOps& systemFileOps() {
    static PosixFileOps instance;
    return instance;
}

SystemError ioErrorCode() {
    return EIO;
}

}  // namespace dorevodar::platform

// POSIX implementation of the file services: UTF-8 native paths, lstat for link checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/text.h"
#include "platform/file_system.h"

namespace dorevodar::platform {

const char16_t kPathSeparator = u'/';

std::optional<std::string> nativePath(std::u16string_view path) {
    if (path.empty()) return std::string();
    // Every file operation converts its path, an install of many files several times each:
    // paths of ASCII characters only, the usual case, take one pass without the general
    // conversion.
    std::string ascii;
    ascii.resize(path.size());
    std::size_t i = 0;
    for (; i < path.size(); ++i) {
        const char16_t c = path[i];
        if (c == u'\0' || c >= 0x80) break;
        ascii[i] = c == u'\\' ? '/' : static_cast<char>(c);
    }
    if (i == path.size()) return ascii;
    std::u16string slashed(path);
    for (char16_t& c : slashed) {
        // The kernel takes paths as C strings: a NUL would silently cut the path short and
        // make every call act on another file than the one checked.
        if (c == u'\0') return std::nullopt;
        if (c == u'\\') c = u'/';
    }
    return utf16ToUtf8(slashed);
}

std::optional<std::u16string> absolutePath(std::u16string_view path) {
    if (!path.empty() && (path.front() == u'/' || path.front() == u'\\')) {
        if (!nativePath(path)) return std::nullopt;
        return std::u16string(path);
    }
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return std::nullopt;
    auto cwd = utf8ToUtf16(buffer);
    if (!cwd) return std::nullopt;
    if (path.empty()) return cwd;
    if (!nativePath(path)) return std::nullopt;
    std::u16string result = std::move(*cwd);
    if (result.back() != u'/') result += u'/';
    result += path;
    return result;
}

LinkCheck checkLink(std::u16string_view path) {
    const auto native = nativePath(path);
    if (!native || native->empty()) return LinkCheck::Error;
    struct stat st;
    if (::lstat(native->c_str(), &st) != 0) {
        return (errno == ENOENT || errno == ENOTDIR) ? LinkCheck::Missing : LinkCheck::Error;
    }
    return S_ISLNK(st.st_mode) ? LinkCheck::Link : LinkCheck::NotLink;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool ReadOnlyFile::open(std::u16string_view path) {
    const auto native = nativePath(path);
    if (!native || native->empty()) return false;
    if (fd_ >= 0) ::close(fd_);
    do {
        fd_ = ::open(native->c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return false;
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

std::ptrdiff_t ReadOnlyFile::read(void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return n;
        if (errno != EINTR) return -1;
    }
}

}  // namespace dorevodar::platform

namespace dorevodar::platform {
namespace {

SystemError lastError() { return static_cast<SystemError>(errno); }

// Flushes the directory that holds `nativeFile`, so that a rename or create in it survives a
// power cut.
SystemError flushParentDirectory(const std::string& nativeFile) {
    const auto slash = nativeFile.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : nativeFile.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lastError();
    const SystemError result = ::fsync(fd) == 0 ? 0 : lastError();
    ::close(fd);
    return result;
}

}  // namespace

bool isDiskFull(SystemError error) { return error == ENOSPC || error == EDQUOT; }
bool isNotFound(SystemError error) { return error == ENOENT || error == ENOTDIR; }

SystemError createDirectories(std::u16string_view path) {
    const auto native = nativePath(path);
    if (!native || native->empty()) return EINVAL;
    // Mostly the directory is there already (every staged file asks for its folder): one stat
    // then answers what a mkdir of each ancestor would.
    struct stat existing;
    if (::stat(native->c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return 0;
    std::string current;
    std::size_t pos = 0;
    while (pos <= native->size()) {
        const std::size_t slash = native->find('/', pos);
        const std::size_t end = slash == std::string::npos ? native->size() : slash;
        current = native->substr(0, end);
        pos = end + 1;
        if (current.empty()) continue;  // the root
        if (::mkdir(current.c_str(), 0777) != 0 && errno != EEXIST) return lastError();
        if (slash == std::string::npos) break;
    }
    struct stat st;
    if (::stat(native->c_str(), &st) != 0) return lastError();
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

SystemError removeFile(std::u16string_view path) {
    const auto native = nativePath(path);
    if (!native || native->empty()) return EINVAL;
    return ::unlink(native->c_str()) == 0 ? 0 : lastError();
}

SystemError replaceFile(std::u16string_view from, std::u16string_view to) {
    const auto nativeFrom = nativePath(from);
    const auto nativeTo = nativePath(to);
    if (!nativeFrom || !nativeTo || nativeFrom->empty() || nativeTo->empty()) return EINVAL;
    if (::rename(nativeFrom->c_str(), nativeTo->c_str()) != 0) return lastError();
    return flushParentDirectory(*nativeTo);
}

WritableFile::~WritableFile() { close(); }

SystemError WritableFile::open(std::u16string_view path, Mode mode, Kind kind) {
    close();
    const auto native = nativePath(path);
    if (!native || native->empty()) return EINVAL;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW |
                      (mode == Mode::CreateNew      ? O_EXCL
                       : mode == Mode::OpenOrCreate ? O_APPEND
                                                    : O_TRUNC);
    do {
        fd_ = ::open(native->c_str(), flags, kind == Kind::Program ? 0755 : 0644);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return lastError();
    if (mode == Mode::OpenOrCreate) {
        // The writeback hints count from the end of the kept bytes.
        struct stat info {};
        if (::fstat(fd_, &info) != 0) {
            const SystemError error = lastError();
            close();
            return error;
        }
        written_ = flushed_ = static_cast<std::uint64_t>(info.st_size);
    }
    return 0;
}

SystemError WritableFile::length(std::uint64_t& bytes) const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return lastError();
    bytes = static_cast<std::uint64_t>(info.st_size);
    return 0;
}

SystemError WritableFile::truncate() {
    int result;
    do {
        result = ::ftruncate(fd_, 0);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return lastError();
    written_ = flushed_ = 0;
    return 0;
}

SystemError WritableFile::write(const void* data, std::size_t size, std::size_t& written) {
    written = 0;
    ssize_t n;
    do {
        n = ::write(fd_, data, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return lastError();
    written = static_cast<std::size_t>(n);
    written_ += written;
    // Start writeback every few MiB, so that the flush at the end of a large download has
    // little left to do. Only a hint: errors surface at flush().
    constexpr std::uint64_t kWritebackStep = 8u << 20;
    if (written_ - flushed_ >= kWritebackStep) {
        ::sync_file_range(fd_, static_cast<off64_t>(flushed_),
                          static_cast<off64_t>(written_ - flushed_), SYNC_FILE_RANGE_WRITE);
        flushed_ = written_;
    }
    return 0;
}

SystemError WritableFile::flush() { return ::fsync(fd_) == 0 ? 0 : lastError(); }

SystemError WritableFile::close() {
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    fd_ = -1;
    written_ = flushed_ = 0;
    return result == 0 ? 0 : lastError();
}

}  // namespace dorevodar::platform

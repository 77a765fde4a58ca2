// POSIX implementation of the file services: UTF-8 native paths, lstat for link checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/text.h"
#include "platform/file_system.h"

namespace dorevodar::platform {

std::optional<std::string> nativePath(std::u16string_view path) {
    if (path.empty()) return std::string();
    std::u16string slashed(path);
    for (char16_t& c : slashed) {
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

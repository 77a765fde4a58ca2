// POSIX implementation of the log file services. O_APPEND puts every record at the current end of
// the file even when another program appends to it as well.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/log_files.h"

namespace dorevodar::platform {

// Returns Missing only when stat fails with ENOENT or ENOTDIR. Any other failure, or a path that
// cannot be converted or is empty, gives Unreadable with size 0.
FileSize fileSize(std::u16string_view path) {
    const auto native = nativePath(path);
    if (!native || native->empty())
        return {FileSize::State::Unreadable, 0};
    struct stat st;
    if (::stat(native->c_str(), &st) != 0) {
        return {(errno == ENOENT || errno == ENOTDIR) ? FileSize::State::Missing
                                                      : FileSize::State::Unreadable,
                0};
    }
    // A directory or other non-regular file counts as Unreadable, so a size is only ever reported
    // for regular files.
    if (!S_ISREG(st.st_mode))
        return {FileSize::State::Unreadable, 0};
    return {FileSize::State::Known, static_cast<std::uint64_t>(st.st_size)};
}

SystemError renamePath(std::u16string_view from, std::u16string_view to) {
    const auto nativeFrom = nativePath(from);
    const auto nativeTo = nativePath(to);
    // An empty or unconvertible path yields EINVAL without calling rename. Otherwise the result is
    // 0 or rename's errno.
    if (!nativeFrom || !nativeTo || nativeFrom->empty() || nativeTo->empty())
        return EINVAL;
    return ::rename(nativeFrom->c_str(), nativeTo->c_str()) == 0 ? 0
                                                                 : static_cast<SystemError>(errno);
}

SystemError appendToFile(std::u16string_view path, std::string_view bytes) {
    const auto native = nativePath(path);
    if (!native || native->empty())
        return EINVAL;
    int fd;
    // Retried while a signal interrupts open. The 0666 mode is further narrowed by the process
    // umask when the file is created.
    do {
        fd = ::open(native->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return static_cast<SystemError>(errno);
    SystemError result = 0;
    // write may take fewer bytes than asked, so the loop advances past what was taken. For
    // example, 100 bytes with n = 60 leaves 40 for the next call.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result = static_cast<SystemError>(errno);
            break;
        }
        if (n == 0) {
            result = EIO;  // no progress; never spin on a file that takes nothing
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // A close failure is reported only when writing succeeded, and EINTR from close is ignored.
    if (::close(fd) != 0 && result == 0 && errno != EINTR)
        result = static_cast<SystemError>(errno);
    return result;
}

}  // namespace dorevodar::platform

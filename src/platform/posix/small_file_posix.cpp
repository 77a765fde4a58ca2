// POSIX implementation of the small-file read: O_NOFOLLOW keeps a symbolic link from being
// followed, fstat on the opened descriptor decides the file type without a race.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_system.h"
#include "platform/posix/scoped_fd.h"
#include "platform/small_file.h"

namespace dorevodar::platform {
namespace {

}  // namespace

SmallFileContent readSmallFile(std::u16string_view path, std::size_t maxBytes) {
    SmallFileContent result;
    const auto native = nativePath(path);
    if (!native || native->empty())
        return result;  // OpenFailed

    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int fd;
    do {
        fd = ::open(native->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            result.status = SmallFileStatus::NotFound;
        } else if (error == ELOOP) {
            // ELOOP is what O_NOFOLLOW reports for a final link, but also what too many links
            // on the way there produce; only the first is the link this check is about.
            struct stat st;
            if (::lstat(native->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                result.status = SmallFileStatus::NotPlainFile;
            }
        }
        return result;
    }
    const ScopedFd file(fd);

    struct stat st;
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        result.status = SmallFileStatus::NotPlainFile;
        return result;
    }

    result.bytes.resize(maxBytes);
    ssize_t n;
    do {
        n = ::read(file.get(), result.bytes.data(), maxBytes);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        result.bytes.clear();
        result.status = SmallFileStatus::ReadFailed;
        return result;
    }
    result.bytes.resize(static_cast<std::size_t>(n));
    result.status = SmallFileStatus::Ok;
    return result;
}

}  // namespace dorevodar::platform

// POSIX single-instance guard: an exclusive flock on a file in a directory private to the user.
// The kernel drops the lock with the last descriptor of its open file, so a process that dies,
// even by SIGKILL, never leaves a stale lock behind; the file itself stays and is reused, because
// deleting a lock file races with the next process that opens it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/posix/scoped_fd.h"
#include "platform/posix/single_instance_posix.h"

namespace dorevodar::platform {
namespace {

// A directory that only the user can reach: owned by the user, no rights for anyone else, and
// not a symbolic link (checked without following one).
bool isPrivateDirectory(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

bool isAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

}  // namespace

std::optional<std::string> singleInstanceDirectory() {
    // The runtime directory is the place the XDG rules give for per-user locks; it is ignored
    // when it is not what those rules promise (absolute, the user's own, private).
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (isAbsolute(runtime) && isPrivateDirectory(runtime))
        return std::string(runtime);

    const char* temporary = std::getenv("TMPDIR");
    std::string base = isAbsolute(temporary) ? temporary : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base == "/")
        base.clear();
    const std::string directory = base + "/tollane-" + std::to_string(::getuid());
    // mkdir never follows a link at the final component, and an existing entry (perhaps planted
    // by another user in a shared /tmp) is accepted only after the ownership check.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    if (!isPrivateDirectory(directory))
        return std::nullopt;
    return directory;
}

// The guard's lock, for the functions of this file.
struct SingleInstanceAccess {
    static OwnedHandle& lock(SingleInstanceGuard& guard) { return guard.lock_; }
};

SingleInstanceGuard::Result acquireSingleInstanceLock(SingleInstanceGuard& guard,
                                                      std::string_view directory,
                                                      std::string_view name) {
    using Result = SingleInstanceGuard::Result;
    guard.release();
    if (directory.empty() || name.empty() || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos ||
        directory.find('\0') != std::string_view::npos) {
        return Result::failed;
    }
    const ScopedFd folder(
        ::open(std::string(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return Result::failed;
    // O_CLOEXEC: a started program (the game, the helper) must not inherit the descriptor, or
    // the lock would outlive this process for as long as that program runs.
    ScopedFd file(::openat(folder.get(), std::string(name).c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (file.get() < 0)
        return Result::failed;
    struct stat st;
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Result::failed;
    int locked;
    do {
        locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0)
        return errno == EWOULDBLOCK ? Result::alreadyRunning : Result::failed;
    SingleInstanceAccess::lock(guard).reset(static_cast<HandleNumber>(file.release()));
    return Result::acquired;
}

SingleInstanceGuard::Result SingleInstanceGuard::acquire() {
    const std::optional<std::string> directory = singleInstanceDirectory();
    if (!directory) {
        release();
        return Result::failed;
    }
    return acquireSingleInstanceLock(*this, *directory);
}

}  // namespace dorevodar::platform

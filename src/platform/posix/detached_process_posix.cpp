// POSIX implementation of detached program starts: posix_spawn in a new session, with the
// working directory, the standard descriptors and the closing of every other descriptor done by
// the spawn itself, so nothing runs in a forked copy of this (multi-threaded) process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/detached_process.h"
#include "platform/paths.h"
#include "platform/posix/native_path.h"

extern char** environ;

namespace dorevodar::platform {
namespace {

class SpawnSetup {
  public:
    SpawnSetup() {
        actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        attributesReady_ = ::posix_spawnattr_init(&attributes_) == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actionsReady_)
            ::posix_spawn_file_actions_destroy(&actions_);
        if (attributesReady_)
            ::posix_spawnattr_destroy(&attributes_);
    }

    // Fills in everything but the program; returns 0 or the first error.
    int prepare(const char* workingDirectory) {
        if (!actionsReady_ || !attributesReady_)
            return ENOMEM;
        sigset_t none;
        sigset_t all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        // A new session detaches the program from our terminal and process group; an empty
        // mask and default dispositions keep our own signal settings (an ignored SIGPIPE, a
        // blocked signal of a waiting thread) from leaking into it.
        int error = ::posix_spawnattr_setflags(
            &attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (error == 0)
            error = ::posix_spawnattr_setsigmask(&attributes_, &none);
        if (error == 0)
            error = ::posix_spawnattr_setsigdefault(&attributes_, &all);
        if (error == 0)
            error = ::posix_spawn_file_actions_addchdir_np(&actions_, workingDirectory);
        // Our standard streams may be a pipe that someone reads to its end; the program must
        // not hold it open for as long as it runs.
        if (error == 0)
            error = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        if (error == 0)
            error = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        if (error == 0)
            error = ::posix_spawn_file_actions_adddup2(&actions_, 1, 2);
        if (error == 0)
            error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        return error;
    }

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool actionsReady_ = false;
    bool attributesReady_ = false;
};

}  // namespace

SystemError startDetachedProcess(std::u16string_view program,
                                 std::u16string_view workingDirectory) {
    // The spawn changes directory before it executes the program, so a relative program path
    // would be looked up in the wrong place.
    const auto absoluteProgram = absolutePath(program);
    if (!absoluteProgram)
        return EINVAL;
    const auto nativeProgram = nativePath(*absoluteProgram);
    const auto nativeDirectory = nativePath(workingDirectory);
    if (!nativeProgram || !nativeDirectory || nativeProgram->empty() || nativeDirectory->empty())
        return EINVAL;

    SpawnSetup setup;
    if (const int error = setup.prepare(nativeDirectory->c_str()); error != 0)
        return static_cast<SystemError>(error);
    char* const argv[] = {const_cast<char*>(nativeProgram->c_str()), nullptr};
    pid_t pid = -1;
    // glibc reports a failed exec (no permission, not a program) as the result of the call.
    const int error = ::posix_spawn(&pid, nativeProgram->c_str(), setup.actions(),
                                    setup.attributes(), argv, environ);
    if (error != 0)
        return static_cast<SystemError>(error);

    // The program is our child until we exit; a thread that waits for it keeps it from
    // lingering as a zombie while we live on. Should no thread be available, the child is
    // reaped by init once we exit, which is the most a failure here can cost.
    try {
        std::thread([pid] {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
    return 0;
}

}  // namespace dorevodar::platform

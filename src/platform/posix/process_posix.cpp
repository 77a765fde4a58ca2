// POSIX (Linux) implementation of the handoff's processes, events, pipes and inherited handles:
// an event is an eventfd, a process handle is a pidfd, and a child is started with fork and
// execve so that it keeps exactly the listed descriptors under their numbers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "core/text.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/posix/native_path.h"
#include "platform/process.h"

extern char** environ;

namespace dorevodar::platform {
namespace {

// glibc's idtype_t does not name it yet; the kernel's value (linux/wait.h) since Linux 5.4.
constexpr idtype_t kIdPidfd = static_cast<idtype_t>(3);

// Debian 12's <sys/pidfd.h> declares these without C linkage, so the calls go to the kernel
// directly (Linux 5.3 and later).
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

bool toDescriptor(HandleNumber number, int& fd) {
    if (number > static_cast<HandleNumber>(INT_MAX))
        return false;
    fd = static_cast<int>(number);
    return true;
}

// A handle that lands on 0, 1 or 2 (because this process runs with a standard stream closed)
// would be taken for that stream by a child, and 0 names no handle on a command line at all:
// move it above them. Keeps the descriptor close-on-exec.
int aboveStandardStreams(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

HandleResult handleOrError(int fd) {
    fd = aboveStandardStreams(fd);
    if (fd < 0)
        return HandleResult{kNoHandle, static_cast<SystemError>(errno)};
    return HandleResult{static_cast<HandleNumber>(fd), 0};
}

// Everything the child needs, made before fork: after fork only async-signal-safe calls may
// run, because another thread may have held the allocator's lock at the moment of the fork.
struct ChildPlan {
    const char* program = nullptr;
    const char* workingDirectory = nullptr;
    char* const* argv = nullptr;
    std::vector<int> inherited;                         // sorted, no duplicates
    std::vector<std::pair<unsigned, unsigned>> closing; // ranges of descriptors to close
    unsigned descriptorLimit = 0;                       // for closing without close_range
    int nullDevice = -1;
    int report = -1;  // write end of the pipe that carries a failure's errno to the parent
};

[[noreturn]] void failChild(int report, int error) {
    // A partial write cannot happen for 4 bytes on a pipe; nothing else could be done anyway.
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    // _exit, not exit: the atexit handlers and stdio buffers are the parent's, not ours.
    ::_exit(127);
}

[[noreturn]] void runChild(const ChildPlan& plan) {
    // Our handlers and blocked signals are no business of the program we start; a handler
    // copied from the parent must not run in this half-made child either (the parent blocked
    // every signal around the fork, so none can have arrived yet).
    struct sigaction defaultAction;
    std::memset(&defaultAction, 0, sizeof defaultAction);
    defaultAction.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &defaultAction, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Only this copy makes the listed descriptors inheritable: in the parent they stay
    // close-on-exec, so a program that another thread starts meanwhile cannot pick them up.
    for (const int fd : plan.inherited) {
        if (::fcntl(fd, F_SETFD, 0) == -1)
            failChild(plan.report, errno);
    }
    // A program that finds a standard stream closed would give its number to the next file it
    // opens and then write its messages into that file; and ours may be a pipe that someone
    // reads to its end. Streams not listed are the null device.
    for (int stream = 0; stream <= 2; ++stream) {
        if (!std::binary_search(plan.inherited.begin(), plan.inherited.end(), stream) &&
            ::dup2(plan.nullDevice, stream) == -1)
            failChild(plan.report, errno);
    }
    // Close-on-exec is not enough: descriptors of other libraries may lack it.
    for (const auto& [first, last] : plan.closing) {
        if (::close_range(first, last, 0) == 0)
            continue;
        for (unsigned fd = first; fd <= last && fd < plan.descriptorLimit; ++fd)
            ::close(static_cast<int>(fd));
    }
    if (::chdir(plan.workingDirectory) == -1)
        failChild(plan.report, errno);
    ::execve(plan.program, plan.argv, environ);
    failChild(plan.report, errno);
}

// Ranges from 3 upwards that hold none of `kept` (sorted).
std::vector<std::pair<unsigned, unsigned>> rangesToClose(const std::vector<int>& kept) {
    std::vector<std::pair<unsigned, unsigned>> ranges;
    unsigned next = 3;
    for (const int fd : kept) {
        const auto value = static_cast<unsigned>(fd);
        if (value < next)
            continue;
        if (value > next)
            ranges.emplace_back(next, value - 1);
        next = value + 1;
    }
    ranges.emplace_back(next, UINT_MAX);
    return ranges;
}

SystemError waitForExit(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return static_cast<SystemError>(errno);
    }
    return 0;
}

}  // namespace

void closeHandle(HandleNumber number) {
    int fd;
    if (!toDescriptor(number, fd))
        return;
    // An ended child stays a zombie while we hold its handle, so that its exit code can be read
    // as often as asked (processExitCode waits with WNOWAIT); letting go of the handle is when
    // the system may forget it. For any other descriptor this refuses (EBADF: no pidfd,
    // ECHILD: not our child) and changes nothing; a child that still runs is not waited for.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    ::waitid(kIdPidfd, static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
    ::close(fd);
}

HandleResult createEvent() {
    // Non-blocking, so that setting an event can never wait: a counter at its maximum is as set
    // as it gets. The counter is never read, so a set event stays set.
    return handleOrError(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

SystemError signalEvent(HandleNumber event) {
    int fd;
    if (!toDescriptor(event, fd))
        return EBADF;
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0) {
        if (errno == EAGAIN)
            return 0;
        if (errno != EINTR)
            return static_cast<SystemError>(errno);
    }
    return 0;
}

HandleResult currentProcessHandle() {
    // A pidfd is always close-on-exec; it becomes readable when the process ends, for any
    // process that holds it, not only for our parent.
    return handleOrError(pidfdOpen(::getpid()));
}

PipeResult createPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return PipeResult{kNoHandle, kNoHandle, static_cast<SystemError>(errno)};
    const int readEnd = aboveStandardStreams(fds[0]);
    const int readError = errno;
    const int writeEnd = aboveStandardStreams(fds[1]);
    const int writeError = errno;
    if (readEnd < 0 || writeEnd < 0) {
        if (readEnd >= 0)
            ::close(readEnd);
        if (writeEnd >= 0)
            ::close(writeEnd);
        return PipeResult{kNoHandle, kNoHandle,
                          static_cast<SystemError>(readEnd < 0 ? readError : writeError)};
    }
    return PipeResult{static_cast<HandleNumber>(readEnd), static_cast<HandleNumber>(writeEnd), 0};
}

SystemError writeHandle(HandleNumber handle, const void* data, std::size_t size,
                        std::size_t& done) {
    done = 0;
    int fd;
    if (!toDescriptor(handle, fd))
        return EBADF;
    ssize_t written;
    while ((written = ::write(fd, data, size)) < 0) {
        if (errno != EINTR)
            return static_cast<SystemError>(errno);
    }
    done = static_cast<std::size_t>(written);
    return 0;
}

SystemError readHandle(HandleNumber handle, void* buffer, std::size_t size, std::size_t& done) {
    done = 0;
    int fd;
    if (!toDescriptor(handle, fd))
        return EBADF;
    ssize_t count;
    while ((count = ::read(fd, buffer, size)) < 0) {
        if (errno != EINTR)
            return static_cast<SystemError>(errno);
    }
    done = static_cast<std::size_t>(count);
    return 0;
}

SystemError adoptInheritedHandle(HandleNumber number) {
    int fd;
    if (!toDescriptor(number, fd))
        return EBADF;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags == -1)
        return static_cast<SystemError>(errno);
    // An inherited descriptor arrives without close-on-exec; left so, it would reach every
    // program this process starts, and a session lock would stay held by such a program.
    if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1)
        return static_cast<SystemError>(errno);
    return 0;
}

WaitResult waitForAny(std::initializer_list<HandleNumber> handles,
                      std::chrono::milliseconds timeout) {
    std::vector<pollfd> polled;
    polled.reserve(handles.size());
    for (const HandleNumber handle : handles) {
        int fd;
        if (!toDescriptor(handle, fd))
            return WaitResult{WaitResult::Status::Failed, 0, EBADF};
        polled.push_back(pollfd{fd, POLLIN, 0});
    }
    // Far beyond any real limit, and far from overflowing the deadline.
    constexpr std::int64_t kLongest = std::int64_t{1} << 40;
    const std::int64_t limit = std::clamp<std::int64_t>(timeout.count(), 0, kLongest);
    const std::uint64_t deadline = tickMs() + static_cast<std::uint64_t>(limit);
    for (;;) {
        const std::uint64_t now = tickMs();
        const std::uint64_t remaining = now >= deadline ? 0 : deadline - now;
        const int ready = ::poll(polled.data(), polled.size(),
                                 static_cast<int>(std::min<std::uint64_t>(remaining, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return WaitResult{WaitResult::Status::Failed, 0, static_cast<SystemError>(errno)};
        }
        for (std::size_t index = 0; index < polled.size(); ++index) {
            if (polled[index].revents & POLLNVAL)
                return WaitResult{WaitResult::Status::Failed, 0, EBADF};
        }
        // The first handle in the caller's order wins when several are signalled. A pidfd
        // also reports POLLHUP once its process is gone altogether.
        for (std::size_t index = 0; index < polled.size(); ++index) {
            if (polled[index].revents != 0)
                return WaitResult{WaitResult::Status::Signalled, index, 0};
        }
        if (remaining == 0)
            return WaitResult{WaitResult::Status::TimedOut, 0, 0};
    }
}

ExitCodeResult processExitCode(HandleNumber process) {
    int fd;
    if (!toDescriptor(process, fd))
        return ExitCodeResult{0, EBADF};
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the child a zombie, so the code stays readable until closeHandle.
    while (::waitid(kIdPidfd, static_cast<id_t>(fd), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR)
            return ExitCodeResult{0, static_cast<SystemError>(errno)};
    }
    if (info.si_pid == 0)
        return ExitCodeResult{0, EAGAIN};
    // si_status is the exit status for CLD_EXITED and the signal's number for CLD_KILLED and
    // CLD_DUMPED: a process terminated by terminateProcess reports 9 (SIGKILL), not the 92 a
    // Windows process would.
    return ExitCodeResult{static_cast<std::uint32_t>(info.si_status), 0};
}

SystemError terminateProcess(HandleNumber process) {
    int fd;
    if (!toDescriptor(process, fd))
        return EBADF;
    if (pidfdSendSignal(fd, SIGKILL) != 0)
        return static_cast<SystemError>(errno);
    return 0;
}

StartResult startChildProcess(std::u16string_view program, std::u16string_view workingDirectory,
                              const std::vector<std::u16string>& arguments,
                              std::span<const HandleNumber> inherited) {
    const auto notStarted = [](int error) {
        return StartResult{StartResult::Status::NotStarted, kNoHandle,
                           static_cast<SystemError>(error)};
    };
    const auto notPrepared = [](int error) {
        return StartResult{StartResult::Status::NotPrepared, kNoHandle,
                           static_cast<SystemError>(error)};
    };

    const auto nativeProgram = nativePath(program);
    const auto nativeDirectory = nativePath(workingDirectory);
    if (!nativeProgram || !nativeDirectory || nativeProgram->empty() || nativeDirectory->empty())
        return notStarted(EINVAL);
    std::vector<std::string> words;
    words.reserve(arguments.size());
    for (const auto& argument : arguments) {
        auto word = argument.empty() ? std::optional<std::string>(std::string())
                                     : utf16ToUtf8(argument);
        if (!word || word->find('\0') != std::string::npos)
            return notStarted(EINVAL);
        words.push_back(std::move(*word));
    }

    ChildPlan plan;
    for (const HandleNumber handle : inherited) {
        int fd;
        // A listed descriptor must be open now: checked in the child only, a descriptor that
        // is not open could be taken by the pipe or the null device opened below.
        if (!toDescriptor(handle, fd) || ::fcntl(fd, F_GETFD) == -1)
            return notStarted(EBADF);
        plan.inherited.push_back(fd);
    }
    std::sort(plan.inherited.begin(), plan.inherited.end());
    plan.inherited.erase(std::unique(plan.inherited.begin(), plan.inherited.end()),
                         plan.inherited.end());

    int reportFds[2];
    if (::pipe2(reportFds, O_CLOEXEC) != 0)
        return notPrepared(errno);
    const int reportRead = aboveStandardStreams(reportFds[0]);
    const int reportWrite = aboveStandardStreams(reportFds[1]);
    const int nullDevice = aboveStandardStreams(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const int prepareError = errno;
    const auto closeAll = [&] {
        for (const int fd : {reportRead, reportWrite, nullDevice}) {
            if (fd >= 0)
                ::close(fd);
        }
    };
    if (reportRead < 0 || reportWrite < 0 || nullDevice < 0) {
        closeAll();
        return notPrepared(prepareError);
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(nativeProgram->c_str()));
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    std::vector<int> kept = plan.inherited;
    kept.push_back(reportWrite);  // close-on-exec: it goes with a successful execve
    std::sort(kept.begin(), kept.end());
    plan.closing = rangesToClose(kept);
    rlimit limit;
    plan.descriptorLimit =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < UINT_MAX
            ? static_cast<unsigned>(limit.rlim_cur)
            : 65536u;
    plan.program = nativeProgram->c_str();
    plan.workingDirectory = nativeDirectory->c_str();
    plan.argv = argv.data();
    plan.nullDevice = nullDevice;
    plan.report = reportWrite;

    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0)
        runChild(plan);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(reportWrite);
    ::close(nullDevice);
    if (pid < 0) {
        ::close(reportRead);
        return notStarted(forkError);
    }

    // The report pipe closes without data when execve succeeds; a failed step sends its errno.
    int childError = 0;
    ssize_t got;
    while ((got = ::read(reportRead, &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    ::close(reportRead);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        waitForExit(pid);
        return notStarted(childError);
    }

    // The child cannot be reaped by anyone but us, so its pid still names it here.
    const HandleResult process = handleOrError(pidfdOpen(pid));
    if (process.error != 0) {
        ::kill(pid, SIGKILL);
        waitForExit(pid);
        return notStarted(static_cast<int>(process.error));
    }
    return StartResult{StartResult::Status::Started, process.handle, 0};
}

}  // namespace dorevodar::platform

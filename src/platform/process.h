// Processes, events, pipes and inherited handles, for the self-update handoff. A handle is known
// to portable code only by its number: the value a child finds it under and that travels on a
// command line (a descriptor on POSIX, a HANDLE value on Windows).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system_error.h"

namespace dorevodar::platform {

using HandleNumber = std::uint64_t;
// The number that names no handle.
inline constexpr HandleNumber kNoHandle = ~HandleNumber{0};

// Closes a handle of this process; errors are of no interest to the callers. Closing the
// handle of an ended child process also lets the system forget the child.
void closeHandle(HandleNumber number);

// A handle closed on destruction. Move-only.
class OwnedHandle {
  public:
    OwnedHandle() = default;
    explicit OwnedHandle(HandleNumber number) : number_(number) {}
    OwnedHandle(OwnedHandle&& other) noexcept : number_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    bool valid() const { return number_ != kNoHandle; }
    HandleNumber number() const { return number_; }
    // Gives the handle up without closing it.
    HandleNumber release() { return std::exchange(number_, kNoHandle); }
    void reset(HandleNumber number = kNoHandle) {
        if (number_ != kNoHandle)
            closeHandle(number_);
        number_ = number;
    }

  private:
    HandleNumber number_ = kNoHandle;
};

// A new handle, or the error that kept it from being made (handle then kNoHandle).
struct HandleResult {
    HandleNumber handle = kNoHandle;
    SystemError error = 0;
};

// Both ends of a new anonymous pipe; neither is inheritable. On failure both are kNoHandle.
struct PipeResult {
    HandleNumber readEnd = kNoHandle;
    HandleNumber writeEnd = kNoHandle;
    SystemError error = 0;
};

// A new unnamed event: manual reset, not set, not inheritable. Once set it stays set.
HandleResult createEvent();
// Sets `event`; setting a set event changes nothing. Returns 0 or the error.
SystemError signalEvent(HandleNumber event);

// A handle to this process that any process inheriting it can wait on for our exit.
// Not inheritable until it is listed for a child.
HandleResult currentProcessHandle();

PipeResult createPipe();
// Writes up to `size` bytes; `done` tells how many went. Returns 0 or the error.
SystemError writeHandle(HandleNumber handle, const void* data, std::size_t size, std::size_t& done);
// Reads up to `size` bytes; `done` is 0 at the end of the data. Returns 0 or the error.
SystemError readHandle(HandleNumber handle, void* buffer, std::size_t size, std::size_t& done);

// Takes over a handle that this process inherited under `number`: 0 when it is an open handle
// of this process, else the error of the query. The handle is made not inheritable, so it goes
// on only to children that list it, as every handle this layer creates.
SystemError adoptInheritedHandle(HandleNumber number);

// What waitForAny saw.
struct WaitResult {
    enum class Status { Signalled, TimedOut, Failed };
    Status status = Status::Failed;
    std::size_t index = 0;  // Signalled: the first signalled handle in the order given
    SystemError error = 0;  // Failed: the error of the wait
};
// Waits until one of `handles` (events and processes) is signalled, at most `timeout` (0 =
// look once). An event is signalled once set, a process once it has ended.
WaitResult waitForAny(std::initializer_list<HandleNumber> handles,
                      std::chrono::milliseconds timeout);

// The exit code of a child process started by startChildProcess that has ended, or the error
// (EAGAIN while it still runs). A process ended by a signal reports the signal's number.
struct ExitCodeResult {
    std::uint32_t code = 0;
    SystemError error = 0;
};
ExitCodeResult processExitCode(HandleNumber process);

// Ends `process` at once, without giving it a chance to clean up. Returns 0 or the error.
SystemError terminateProcess(HandleNumber process);

// How a child process start ended.
struct StartResult {
    enum class Status { Started, NotPrepared, NotStarted };
    Status status = Status::NotStarted;
    HandleNumber process = kNoHandle;  // Started: the child's process handle
    SystemError error = 0;             // the error of the failed step
};
// Starts `program` (a full path) in `workingDirectory`, with `arguments` as the words after the
// program's own name and the caller's current environment. The child inherits exactly
// `inherited`, under the same numbers, and nothing else of ours: standard input, output and
// error that are not listed are the null device. NotPrepared: what the start
// needs could not be set up, nothing was attempted; NotStarted: the program does not run (a
// missing program reports ENOENT, a listed handle that is not open EBADF).
StartResult startChildProcess(std::u16string_view program, std::u16string_view workingDirectory,
                              const std::vector<std::u16string>& arguments,
                              std::span<const HandleNumber> inherited);

}  // namespace dorevodar::platform

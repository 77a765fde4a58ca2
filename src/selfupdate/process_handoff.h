// The process handoff of a self-update: child processes that inherit exactly the handles they
// need, unnamed manual-reset events that one side sets and the other waits for, and the numbers
// on a command line that name inherited handles. Both the updater and the helper carry this code;
// the texts of its failures reach the user, and its time limits are part of the handoff.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace dorevodar {

// A started process did not report readiness in time. The self-update tells it apart from a
// PatchError by its type: a takeover that timed out is handled unlike a helper that exited.
class StartupTimeout : public std::runtime_error {
  public:
    explicit StartupTimeout(const std::string& message) : std::runtime_error(message) {}
};

// A new unnamed event: manual reset, initially not set, not inheritable.
// Throws PatchError "无法创建事务事件。".
platform::OwnedHandle createManualEvent();

// Sets `event`; false when the system refuses.
bool setEvent(const platform::OwnedHandle& event);

// number: a handle number read from the command line. Returns the inherited handle, owned from
// now on. Throws PatchError "继承句柄参数无效。" for 0, 4294967295 or a number with any of its
// upper 32 bits set, and "无法验证继承句柄。" when it is not an open handle of this process.
platform::OwnedHandle handleFromNumber(std::uint64_t number);

// Starts `program` (a full path) in `workingDirectory` with the argument text `arguments`
// (blank-separated words) and the caller's environment; the child inherits exactly `handles`,
// under the same numbers, and nothing else. Returns the child's process handle.
// Throws PatchError "无法创建受限进程属性。", or the system error of the failed start after
// "无法启动自更新辅助程序或新版更新器".
platform::OwnedHandle startRestrictedProcess(
    std::u16string_view program, std::u16string_view workingDirectory,
    std::u16string_view arguments,
    std::initializer_list<const platform::OwnedHandle*> handles);

// Returns when `event` is set. Otherwise throws, with label + "；耗时毫秒=" + elapsed:
// StartupTimeout (+ "；等待超时") when `timeout` passed first, PatchError
// (+ "；进程退出码=" + code) when `process` ended first, or the label with the system error when
// the wait failed or the exit code cannot be read.
void waitForSignalOrExit(const platform::OwnedHandle& event, const platform::OwnedHandle& process,
                         std::chrono::milliseconds timeout, std::string_view label);

// Returns once `process` has ended: at once when it has already, else after terminating it with
// the exit code 92 (SIGKILL on POSIX) and waiting up to `endLimit` for it to end. Throws
// "无法停止本次自更新进程" with the system error when it cannot be terminated, and
// "本次自更新进程仍未退出，禁止继续更新。" when it has not ended in time.
void stopProcess(const platform::OwnedHandle& process,
                 std::chrono::milliseconds endLimit = std::chrono::milliseconds(10000));

}  // namespace dorevodar

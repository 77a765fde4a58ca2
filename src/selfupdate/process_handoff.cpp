// The handoff between the old updater, the helper and the new updater: restricted child
// processes, events and inherited handle numbers, with the failure texts the user sees.
#include "selfupdate/process_handoff.h"

#include <vector>

#include "core/command_line.h"
#include "core/patch_error.h"
#include "platform/clock.h"

namespace dorevodar {
namespace {

constexpr const char* kStartFailed = "无法启动自更新辅助程序或新版更新器";

std::vector<std::u16string> argumentWords(std::u16string_view text) {
    const std::vector<std::u16string_view> words = commandLineWords(text);
    return {words.begin(), words.end()};
}

bool processHasEnded(const platform::OwnedHandle& process) {
    return platform::waitForAny({process.number()}, std::chrono::milliseconds(0)).status ==
           platform::WaitResult::Status::Signalled;
}

}  // namespace

platform::OwnedHandle createManualEvent() {
    const platform::HandleResult event = platform::createEvent();
    if (event.error != 0)
        throw PatchError("无法创建事务事件。");
    return platform::OwnedHandle(event.handle);
}

bool setEvent(const platform::OwnedHandle& event) {
    return event.valid() && platform::signalEvent(event.number()) == 0;
}

platform::OwnedHandle handleFromNumber(std::uint64_t number) {
    constexpr std::uint64_t kAllOnes32 = 0xFFFFFFFFu;
    if (number == 0 || number >= kAllOnes32)
        throw PatchError("继承句柄参数无效。");
    if (platform::adoptInheritedHandle(number) != 0)
        throw PatchError("无法验证继承句柄。");
    return platform::OwnedHandle(number);
}

platform::OwnedHandle startRestrictedProcess(
    std::u16string_view program, std::u16string_view workingDirectory,
    std::u16string_view arguments,
    std::initializer_list<const platform::OwnedHandle*> handles) {
    std::vector<platform::HandleNumber> inherited;
    inherited.reserve(handles.size());
    // A missing handle is passed on as no handle, which the start then refuses.
    for (const platform::OwnedHandle* handle : handles)
        inherited.push_back(handle != nullptr ? handle->number() : platform::kNoHandle);

    const platform::StartResult started = platform::startChildProcess(
        program, workingDirectory, argumentWords(arguments), inherited);
    switch (started.status) {
    case platform::StartResult::Status::Started:
        return platform::OwnedHandle(started.process);
    case platform::StartResult::Status::NotPrepared:
        throw PatchError("无法创建受限进程属性。");
    case platform::StartResult::Status::NotStarted:
        break;
    }
    throwSystemError(kStartFailed, started.error);
}

void waitForSignalOrExit(const platform::OwnedHandle& event, const platform::OwnedHandle& process,
                         std::chrono::milliseconds timeout, std::string_view label) {
    const std::uint64_t start = platform::tickMs();
    const platform::WaitResult waited =
        platform::waitForAny({event.number(), process.number()}, timeout);
    if (waited.status == platform::WaitResult::Status::Signalled && waited.index == 0)
        return;
    if (waited.status == platform::WaitResult::Status::Failed)
        throwSystemError(label, waited.error);

    std::string text(label);
    text += "；耗时毫秒=";
    text += std::to_string(platform::tickMs() - start);
    if (waited.status == platform::WaitResult::Status::TimedOut)
        throw StartupTimeout(text + "；等待超时");

    const platform::ExitCodeResult exit = platform::processExitCode(process.number());
    if (exit.error != 0)
        throwSystemError(label, exit.error);
    throw PatchError(text + "；进程退出码=" + std::to_string(exit.code));
}

void stopProcess(const platform::OwnedHandle& process, std::chrono::milliseconds endLimit) {
    if (processHasEnded(process))
        return;
    // A process that ended between the look and the termination is as good as stopped.
    if (const platform::SystemError error = platform::terminateProcess(process.number());
        error != 0 && !processHasEnded(process))
        throwSystemError("无法停止本次自更新进程", error);
    if (platform::waitForAny({process.number()}, endLimit).status !=
        platform::WaitResult::Status::Signalled)
        throw PatchError("本次自更新进程仍未退出，禁止继续更新。");
}

}  // namespace dorevodar

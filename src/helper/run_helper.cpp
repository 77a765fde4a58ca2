#include "helper/run_helper.h"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "core/command_line.h"
#include "core/patch_error.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "selfupdate/process_handoff.h"
#include "selfupdate/self_update_store.h"

namespace dorevodar {
namespace {

constexpr char kCommittedRecordHook[] = "CommittedRecord";

// Windows' answers of a wait that did not see the process end; the failure line keeps them, so
// that a line reads the same whichever system wrote it.
constexpr std::uint32_t kWaitTimeoutCode = 258;
constexpr std::uint32_t kWaitFailedCode = 0xFFFFFFFFu;

bool isSeparator(char16_t c) {
    return c == u'/' || c == u'\\';
}

// Splits `path` into its parent and last component (separators at the end ignored).
std::u16string_view splitLast(std::u16string_view path, std::u16string_view& last) {
    std::size_t end = path.size();
    while (end > 1 && isSeparator(path[end - 1]))
        --end;
    std::size_t start = end;
    while (start > 0 && !isSeparator(path[start - 1]))
        --start;
    last = path.substr(start, end - start);
    std::size_t parentEnd = start;
    while (parentEnd > 1 && isSeparator(path[parentEnd - 1]))
        --parentEnd;
    return path.substr(0, parentEnd);
}

// Exactly four unsigned decimal numbers separated by white space.
std::optional<std::array<std::uint64_t, 4>> parseFourNumbers(std::u16string_view text) {
    const std::vector<std::u16string_view> words = commandLineWords(text);
    std::array<std::uint64_t, 4> numbers{};
    if (words.size() != numbers.size())
        return std::nullopt;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::optional<std::uint64_t> value = parseUnsignedWord(words[i]);
        if (!value)
            return std::nullopt;
        numbers[i] = *value;
    }
    return numbers;
}

// Where the helper runs: <install>/.zarn-update/self/<TXID>/worker.exe.
struct Location {
    std::u16string install;
    std::u16string self;
    std::u16string txdir;
    std::u16string txid;
};

Location locate(std::u16string_view program) {
    Location at;
    std::u16string_view name;
    const std::u16string_view txdir = splitLast(program, name);
    std::u16string_view txid;
    const std::u16string_view self = splitLast(txdir, txid);
    std::u16string_view selfName;
    const std::u16string_view updateDirectory = splitLast(self, selfName);
    std::u16string_view updateName;
    const std::u16string_view install = splitLast(updateDirectory, updateName);
    if (!isTransactionId(txid) || selfName != u"self" || updateName != u".zarn-update" ||
        install.empty())
        throw PatchError("辅助程序只能在固定事务目录运行。");
    return {std::u16string(install), std::u16string(self), std::u16string(txdir),
            std::u16string(txid)};
}

}  // namespace

void restoreOldUpdater(SelfUpdateStore& store, platform::DirectoryHandle& install,
                       platform::DirectoryHandle& txdir, const SignedUpdaterRecord& old,
                       std::chrono::milliseconds retryPause) {
    constexpr char16_t kTarget[] = u"Tollane.exe";
    if (store.fileMatchesRelease(install, kTarget, old.manifest))
        return;
    if (!store.fileMatchesRelease(txdir, u"old.exe", old.manifest))
        throw PatchError("旧更新器备份校验失败，需要离线恢复包。");
    // old.exe stays as it is: the copy is what moves into place.
    const std::u16string copy = u"restore-" + newTransactionId() + u".exe";
    store.copyStagedFile(txdir, u"old.exe", txdir, copy);

    platform::SystemError error = 0;
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (attempt > 0)
            platform::sleepMs(static_cast<std::uint32_t>(retryPause.count()));
        // A file at the target is replaced, a missing one put back; a directory or a link there
        // is refused by the check. A file in use (5, 32, 33) gets another try.
        store.statePathExists(install, kTarget);
        error = txdir.replaceFile(copy, install, kTarget);
        if (error == 0 || !platform::isBusyError(error))
            break;
    }
    if (error != 0)
        throwSystemError("自动恢复失败，请使用管理员提供的离线恢复包。", error);
    if (!store.fileMatchesRelease(install, kTarget, old.manifest))
        throw PatchError("自动恢复后文件校验失败，请使用管理员提供的离线恢复包。");
}

int runHelper(std::u16string_view commandLine, const HelperSettings& settings) {
    SelfUpdateStore store(settings.fileOps != nullptr ? *settings.fileOps
                                                      : platform::systemFileOps());
    auto reached = [&settings](std::u16string_view state) {
        if (settings.afterState)
            settings.afterState(state);
    };

    // Everything the failure handlers need outlives the steps.
    DirectoryChain chain;
    bool logFailures = false;
    platform::OwnedHandle lock;
    try {
        // 1. The helper works only inside a transaction directory of a self-update store.
        const Location at = locate(currentProgramPath());

        // 2. Its directories stay open, and so checked, until it ends.
        chain = store.openDirectoryChain(at.txdir, false);
        platform::DirectoryHandle& tx = chain.directory();
        platform::DirectoryHandle& self = chain.ancestor(1);
        platform::DirectoryHandle& install = chain.ancestor(3);

        // 3. The four inherited handles.
        const auto numbers = parseFourNumbers(commandLine);
        if (!numbers)
            throw PatchError("辅助程序参数无效。");
        platform::OwnedHandle parent = handleFromNumber((*numbers)[0]);
        lock = handleFromNumber((*numbers)[1]);
        platform::OwnedHandle pipe = handleFromNumber((*numbers)[2]);
        platform::OwnedHandle takeover = handleFromNumber((*numbers)[3]);

        // 4. The session lock is this install directory's.
        verifyLockHandle(lock, joinPath(at.self, u"session.lock"));

        // 5. The token proves that the helper was started for this very transaction.
        std::array<char, 32> token{};
        std::size_t got = 0;
        if (platform::readHandle(pipe.number(), token.data(), token.size(), got) != 0 ||
            got != token.size() || asciiToUtf16(std::string_view(token.data(), got)) != at.txid)
            throw PatchError("事务令牌无效。");

        // 6. ... and the store still names it as the transaction in progress.
        if (store.readStateText(self, u"pending") != at.txid)
            throw PatchError("待更新事务不匹配。");

        // 7. The releases, verified again from their records.
        const SignedUpdaterRecord next = store.readSignedRecord(tx, u"next.record");
        SignedUpdaterRecord old;
        const bool hasOld = store.loadOldRelease(tx, next, old);
        store.checkAgainstRecordedReleases(self, next);

        // 8. Nothing staged has changed since the updater prepared it.
        const bool staged =
            store.fileMatchesRelease(tx, u"next.exe", next.manifest) &&
            (hasOld ? store.fileMatchesRelease(tx, u"old.exe", old.manifest) &&
                          store.fileMatchesRelease(install, u"Tollane.exe", old.manifest)
                    : store.sameFileContents(tx, u"old.exe", install, u"Tollane.exe"));
        if (!staged)
            throw PatchError("辅助程序复检失败。");

        // 9. From here on every failure also goes to the transaction's failure log.
        logFailures = true;

        // 10-12. Take over, and wait for the old updater to be gone.
        store.writeStateText(tx, u"state", u"HandedOff");
        reached(u"HandedOff");
        if (!setEvent(takeover))
            throw PatchError("接管确认失败。");
        const platform::WaitResult parentEnd =
            platform::waitForAny({parent.number()}, settings.parentExitLimit);
        if (parentEnd.status != platform::WaitResult::Status::Signalled) {
            const std::uint32_t result = parentEnd.status == platform::WaitResult::Status::TimedOut
                                             ? kWaitTimeoutCode
                                             : kWaitFailedCode;
            store.appendFailureLog(tx, "等待旧更新器退出失败；等待结果=" + std::to_string(result));
            throw PatchError("旧更新器未退出，尚未替换文件；请关闭后重试。");
        }

        // 13.
        platform::OwnedHandle ready = createManualEvent();
        platform::OwnedHandle commit = createManualEvent();
        platform::OwnedHandle newUpdater;
        bool started = false;
        bool committed = false;
        try {
            // 14-16. Replace the updater and prove the result.
            store.writeStateText(tx, u"state", u"Replacing");
            reached(u"Replacing");
            if (const platform::SystemError error =
                    tx.replaceFile(u"next.exe", install, u"Tollane.exe");
                error != 0)
                throwSystemError("替换更新器失败", error);
            if (!store.fileMatchesRelease(install, u"Tollane.exe", next.manifest))
                throw PatchError("替换后校验失败。");

            // 17-19. Start the new updater and wait until it has proved itself.
            store.writeStateText(tx, u"state", u"AwaitingHealth");
            reached(u"AwaitingHealth");
            started = true;
            const std::u16string resume = u"--self-resume " + at.txid + u" " +
                                          decimal(lock.number()) + u" " + decimal(ready.number()) +
                                          u" " + decimal(commit.number());
            newUpdater = startRestrictedProcess(joinPath(at.install, u"Tollane.exe"), at.install, resume,
                                                {&lock, &ready, &commit});
            waitForSignalOrExit(ready, newUpdater, settings.readyLimit, "等待新版更新器就绪");

            // 20-23. Commit: the record first, then the new updater may go on.
            store.checkAgainstRecordedReleases(self, next);
            store.writeSignedRecord(self, u"committed.record", next.manifestBytes, next.signature);
            committed = true;
            reached(asciiToUtf16(kCommittedRecordHook));
            if (!setEvent(commit))
                throw PatchError("无法通知新版继续。");
            store.writeStateText(tx, u"state", u"Committed");
            reached(u"Committed");
            store.writeStateText(self, u"retained", at.txid);
            store.deleteStatePointer(self, u"pending");
            return kHelperCommitted;
        } catch (const std::exception& error) {
            store.appendFailureLog(tx, std::string(committed ? "提交后异常：" : "提交前异常：") +
                                           error.what());
            if (committed) {
                // committed.record already names the new release: the new updater finds it
                // there and goes on.
                setEvent(commit);
                return kHelperHandled;
            }
            if (newUpdater.valid())
                stopProcess(newUpdater);
            if (!hasOld) {
                // Without a trusted old release there is nothing to restore: the next start
                // settles the transaction from what it finds.
                if (started)
                    store.writeSignedRecord(self, u"failed.record", next.manifestBytes,
                                            next.signature);
                throw PatchError(
                    "新版更新器未完成启动，请重新运行；持续失败时请重新下载正式更新器。");
            }
            restoreOldUpdater(store, install, tx, old, settings.restoreRetryPause);
            if (started)
                store.writeSignedRecord(self, u"failed.record", next.manifestBytes,
                                        next.signature);
            store.writeStateText(tx, u"state", started ? u"RolledBack" : u"Aborted");
            reached(started ? u"RolledBack" : u"Aborted");
            store.writeStateText(self, u"retained", at.txid);
            store.deleteStatePointer(self, u"pending");
            startRestrictedProcess(joinPath(at.install, u"Tollane.exe"), at.install,
                                   u"--self-recovered - " + decimal(lock.number()) + u" 0 0",
                                   {&lock});
            return kHelperHandled;
        }
    } catch (const std::exception& error) {
        // The box is the helper's last word; the log line must not keep it from being shown.
        const bool chainOpen = chain.depth() > 0;
        auto logLine = [&] {
            try {
                store.appendFailureLog(chain.directory(), std::string("辅助程序停止：") + error.what());
            } catch (const std::exception&) {
            }
        };
        if (logFailures)
            logLine();
        const std::u16string text = messageToWide(error.what()) + u"\n" +
                                    u"请重新启动更新器；若无法启动，请使用离线恢复包。";
        const bool shown = settings.showErrorBox && settings.showErrorBox(u"自更新未完成", text);
        // Without a display the message went to standard error only, which nobody may read
        // (the updater starts the helper without a console): the log keeps it.
        if (!shown && !logFailures && chainOpen)
            logLine();
        return kHelperFailed;
    }
}

}  // namespace dorevodar

// The helper program Tollane.Helper: started by the old updater from inside a prepared
// self-update transaction, it confirms the takeover, waits for the old updater to exit,
// replaces Tollane.exe with the verified new release, starts the new updater and commits once the
// new updater reports that it is healthy. When anything fails after the replacement began, it
// puts the old updater back and starts it in recovery mode.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file_ops.h"

namespace dorevodar {

class SelfUpdateStore;
struct SignedUpdaterRecord;

// Exit codes of the helper.
inline constexpr int kHelperCommitted = 0;
inline constexpr int kHelperFailed = 1;   // the error box was shown
inline constexpr int kHelperHandled = 2;  // rolled back or aborted and the old updater restarted,
                                          // or a failure after the commit

struct HelperSettings {
    // How long the old updater may take to exit after the takeover.
    std::chrono::milliseconds parentExitLimit{60000};
    // How long the new updater may take to report that it is ready.
    std::chrono::milliseconds readyLimit{120000};
    // Pause between the tries of a restore that meets a busy file.
    std::chrono::milliseconds restoreRetryPause{100};
    // Shows the one error box (caption, text); returns false when no box could be shown (no
    // display), in which case the text has gone to standard error only.
    std::function<bool(std::u16string_view caption, std::u16string_view text)> showErrorBox;
    // Called right after each transaction state is written, with the state's name, and after
    // committed.record is written, with "CommittedRecord". Empty in the program; tests use it to
    // stop the helper at a state.
    std::function<void(std::u16string_view state)> afterState;
    // The file layer of the store.
    platform::FileOps* fileOps = nullptr;
};

// commandLine: the text after the program name ("PARENT LOCK PIPE TAKEOVER", four handle numbers).
// Returns the process exit code.
int runHelper(std::u16string_view commandLine, const HelperSettings& settings);

// Puts the old updater back as <install>/Tollane.exe from txdir/old.exe unless it is there
// already. install, txdir: the open install and transaction directories; old: the release the
// old updater is. Throws PatchError when the result is not the old release.
void restoreOldUpdater(SelfUpdateStore& store, platform::DirectoryHandle& install,
                       platform::DirectoryHandle& txdir, const SignedUpdaterRecord& old,
                       std::chrono::milliseconds retryPause);

}  // namespace dorevodar

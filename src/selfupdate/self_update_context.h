// SelfUpdateContext: the self-update state of one updater process. It is built at start-up from
// the command line (a normal start takes the session lock of the install directory; a start by
// the helper inherits it), settles once per process what an earlier self-update left behind, and
// in every run checks the updater's own release channel and, when a newer updater is published,
// stages it and hands over to the helper.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/progress.h"
#include "net/request_engine.h"
#include "platform/file_ops.h"
#include "platform/process.h"
#include "selfupdate/self_update_store.h"

namespace dorevodar {

// What the context works with besides the command line. The defaults are the build's settings
// and the designed time limits; tests shorten the limits and point it at their own server.
struct SelfUpdateConfig {
    // The root of the updater channel's addresses ("https://host[:port]"); empty: the build's
    // CDN.
    std::u16string cdnOrigin;
    // The running program; empty: the executable of this process.
    std::u16string programPath;
    // The updater's own version; empty: the build's.
    std::u16string ownVersion;
    // Pause between two channel pairs that did not verify.
    std::chrono::milliseconds pairPause{750};
    // How long the helper may take to confirm the takeover.
    std::chrono::milliseconds takeoverLimit{60000};
    // How long a resumed updater waits for the helper's commit.
    std::chrono::milliseconds commitLimit{120000};
    // The file layer of the store; null: the system's.
    platform::FileOps* fileOps = nullptr;
    // The helper written out into each transaction; empty: the one this program carries.
    std::vector<std::uint8_t> helperProgram;
};

class SelfUpdateContext {
  public:
    // updaterDirectory: the directory of the running updater; commandLine: the text after the
    // program name: empty, "--self-resume TXID LOCK READY COMMIT" or
    // "--self-recovered - LOCK 0 0". Throws PatchError.
    SelfUpdateContext(std::u16string_view updaterDirectory, std::u16string_view commandLine,
                      SelfUpdateConfig config = {});
    SelfUpdateContext(const SelfUpdateContext&) = delete;
    SelfUpdateContext& operator=(const SelfUpdateContext&) = delete;

    // Settles an interrupted self-update; returns normally when the updater may go on (possibly
    // with a notice, the hold-back flag or an unconfirmed transaction set).
    void settlePendingUpdate();

    // Checks the updater's release channel. engine: the run's request engine; progress: may be
    // empty; cancel: the run's flag or null; userStarted: the run was started by the user.
    // Returns true when the helper has taken over: the updater must close without checking the
    // game.
    bool checkAndHandOff(RequestEngine& engine, const ProgressSink& progress, CancelFlag cancel,
                         bool userStarted);

    // One sentence for the user, shown before the game check; empty when there is nothing to say.
    const std::u16string& notice() const { return notice_; }

    const std::u16string& installDirectory() const { return installDirectory_; }
    const std::u16string& selfDirectory() const { return selfDirectory_; }
    bool isRecoveryStart() const { return recovery_; }
    bool isResumedStart() const { return !restartTransactionId_.empty() && !recovery_; }
    // A self-update failed or was interrupted in this process: no automatic retry.
    bool noAutoRetry() const { return noAutoRetry_; }
    const std::u16string& unconfirmedTransactionId() const { return unconfirmedTransactionId_; }

  private:
    void settleRecoveryStart();
    void settleNormalOrResumedStart();
    // Starts the helper for the prepared transaction `txid` and waits for its takeover; handles
    // a failed takeover. trusted, committed: the installed updater is committed's release.
    bool handOff(platform::DirectoryHandle& tx, const std::u16string& txid, bool trusted,
                 const SignedUpdaterRecord& committed, RequestEngine& engine);

    SelfUpdateConfig config_;
    SelfUpdateStore store_;
    std::u16string installDirectory_;
    std::u16string selfDirectory_;
    DirectoryChain selfChain_;
    platform::OwnedHandle sessionLock_;
    platform::OwnedHandle readyEvent_;
    platform::OwnedHandle commitEvent_;
    std::u16string restartTransactionId_;
    bool recovery_ = false;
    bool noAutoRetry_ = false;
    std::u16string notice_;
    std::u16string unconfirmedTransactionId_;
    SignedUpdaterRecord unconfirmedRelease_;
};

}  // namespace dorevodar

/*
 * Exercises SelfUpdateContext against a real temporary install directory. It covers how the
 * context is built from the command line and holds the session lock, how settlePendingUpdate
 * settles what an earlier self-update left under .zarn-update/self, and, outside Windows, how
 * checkAndHandOff talks to a channel served by nginx. The fixture signs two releases, old_ (r1,
 * sequence 1, 1.1.5) and next_ (r2, sequence 2, 1.1.6). prepare() lays out a transaction as an
 * older updater would have written it, and resumeLine/recoveryLine build the handle-number command
 * lines a helper passes on. Most cases compare snapshot(self_) before and after a refusal to show
 * that nothing was written.
 */
#include "selfupdate/self_update_context.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/patch_error.h"
#include "core/text.h"
#include "net/connection_mode.h"
#include "net/download_url.h"
#include "net/network_error.h"
#include "net/request_engine.h"
#include "selfupdate/updater_manifest.h"
#include "selfupdate/process_handoff.h"
#include "selfupdate/updater_release_fixture.h"
#include "support/forwarding_file_ops.h"
#ifndef _WIN32
#include "support/nginx_server.h"
#endif
#include "support/test_support.h"

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using platform::OwnedHandle;
using testing::patchErrorOf;
using testing::readFile;
using testing::recordBytes;
using testing::SignedRelease;
using testing::utf8;
using testing::writeFile;

// A transaction id in the accepted form of 32 upper-case hex characters. Lower-case and
// 31-character forms are refused further down.
constexpr char kTx[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kOtherTx[] = "FEDCBA9876543210FEDCBA9876543210";
// The updater contents are distinct strings, so a readFile of Tollane.exe shows which release is
// installed. Their lengths feed needed().
constexpr char kOldExe[] = "the old updater, release r1";
constexpr char kNewExe[] = "the new updater, release r2, a little longer";
constexpr char kHandCopiedExe[] = "an updater copied in by hand";

// Expected notice texts, compared against context->notice() after settling or checking.
constexpr char16_t kInterrupted[] = u"上次自更新已中断，当前旧版已验证，本次继续检查游戏更新。";
constexpr char16_t kNotReplaced[] = u"上次更新尚未替换程序，正在重新检查更新。";
constexpr char16_t kRestored[] = u"已恢复可信旧版更新器，本次继续检查游戏更新。";
constexpr char16_t kHeldBack[] =
    u"已暂缓重复安装失败的更新器版本；当前旧版已验证，继续检查游戏更新。";

std::u16string u16(const fs::path& path) {
    return path.u16string();
}

// Widens each byte to one UTF-16 unit, which gives the right text only for ASCII input such as ids
// and decimal numbers.
std::u16string ascii16(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// Every entry below `root` with the content of its files, to prove that nothing was written.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        // The lock file is recorded by its size only, so snapshots still compare while the context
        // holds it open.
        if (entry.path().filename() == "session.lock") {
            // Held by the context without sharing: Windows lets no one read it meanwhile.
            out[name] = "<lock of " + std::to_string(fs::file_size(entry.path())) + " bytes>";
            continue;
        }
        // Directories are marked rather than read, so an added or removed empty directory also
        // changes the snapshot.
        out[name] = entry.is_directory() ? std::string("<dir>") : readFile(entry.path());
    }
    return out;
}

bool isSet(const OwnedHandle& event) {
    // A zero timeout makes the wait a poll, which reports the event's current state without
    // blocking.
    return platform::waitForAny({event.number()}, std::chrono::milliseconds(0)).status ==
           platform::WaitResult::Status::Signalled;
}

// A second handle on the same event: the context takes over the number it is given, the test
// keeps this one to set or observe the event.
OwnedHandle duplicate(const OwnedHandle& handle) {
    // Both handles refer to one event, so setting either one is seen through the other.
    return OwnedHandle(testing::duplicateHandleNumber(handle.number()));
}

// The system's file layer with the free space figure replaced.
class SpaceFileOps : public testing::ForwardingFileOps {
  public:
    std::optional<std::uint64_t> available;  // nullopt: the query fails

    // Reports the configured figure with a zero result, or the I/O error code when the figure is
    // unset, which makes the space query fail.
    platform::SystemError availableSpace(std::u16string_view, std::uint64_t& bytes) override {
        if (!available)
            return platform::ioErrorCode();
        bytes = *available;
        return 0;
    }
};

class SelfUpdateContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The remaining steps need a private key to sign old_ and next_, so without a signer the
        // whole fixture is skipped.
        if (!testing::UpdaterReleaseSigner::available())
            GTEST_SKIP() << "this build embeds a given release key; no private key to sign with";
        install_ = temp_.path() / "game";
        self_ = install_ / ".zarn-update" / "self";
        tx_ = self_ / kTx;
        fs::create_directories(self_);
        // Arguments are the exe content, sequence, version and release id. The installed exe
        // content decides which release the context recognises.
        old_ = signer_.release(kOldExe, 1, "1.1.5", "r1");
        next_ = signer_.release(kNewExe, 2, "1.1.6", "r2");
    }

    // ownVersion: the running program's version.
    SelfUpdateConfig config(const char16_t* ownVersion = u"1.1.5") {
        // The pair pause and the commit limit are tiny, so a commit event that is never set ends
        // its wait in 20 ms. The takeover limit stays long unless a case lowers it.
        SelfUpdateConfig c;
        c.programPath = u16(install_ / "Tollane.exe");
        c.ownVersion = ownVersion;
        c.pairPause = std::chrono::milliseconds(1);
        c.takeoverLimit = std::chrono::milliseconds(30000);
        c.commitLimit = std::chrono::milliseconds(20);
        return c;
    }

    std::unique_ptr<SelfUpdateContext> start(std::u16string_view commandLine,
                                             SelfUpdateConfig c) {
        return std::make_unique<SelfUpdateContext>(u16(install_), commandLine, std::move(c));
    }

    void install(std::string_view bytes) { writeFile(install_ / "Tollane.exe", bytes); }

    // A transaction as the old updater prepared it: the installed updater was old_ (trusted
    // through committed.record and old.record, or untrusted with mode "v2-unverified"), next_ is
    // being installed, and pending names it.
    void prepare(bool hasOld, std::string_view state) {
        // committed.record always holds old_, and pending always names kTx. Without old.record the
        // mode file marks the old updater as untrusted.
        fs::create_directories(tx_);
        writeFile(self_ / "committed.record", recordBytes(old_));
        writeFile(tx_ / "next.record", recordBytes(next_));
        if (hasOld)
            writeFile(tx_ / "old.record", recordBytes(old_));
        else
            writeFile(tx_ / "mode", "v2-unverified");
        writeFile(tx_ / "old.exe", kOldExe);
        writeFile(tx_ / "next.exe", kNewExe);
        writeFile(tx_ / "worker.exe", "helper");
        writeFile(tx_ / "state", state);
        writeFile(self_ / "pending", kTx);
    }

    // The handles a helper passes to the updater it starts.
    struct Inherited {
        std::u16string commandLine;
        OwnedHandle ready;   // the test's view of the ready event
        OwnedHandle commit;  // the test's view of the commit event
    };
    // The session lock taken through a store of the test, the two events created here; their
    // numbers go on a "--self-resume" command line for `txid`.
    Inherited resumeLine(std::string_view txid) {
        // The lock is taken through a store of its own, as a helper would do before restarting the
        // updater.
        SelfUpdateStore store;
        const DirectoryChain chain = store.openDirectoryChain(u16(self_), false);
        OwnedHandle lock = store.openSessionLock(chain);
        OwnedHandle ready = createManualEvent();
        OwnedHandle commit = createManualEvent();
        Inherited out;
        out.ready = duplicate(ready);
        out.commit = duplicate(commit);
        // The argument order is txid, lock, ready, commit. release() gives up the test's
        // ownership, so the context alone closes those handles, while the duplicates stay with the
        // test.
        out.commandLine = u"--self-resume " + ascii16(txid) + u" " +
                          ascii16(std::to_string(lock.release())) + u" " +
                          ascii16(std::to_string(ready.release())) + u" " +
                          ascii16(std::to_string(commit.release()));
        return out;
    }
    std::u16string recoveryLine() {
        SelfUpdateStore store;
        const DirectoryChain chain = store.openDirectoryChain(u16(self_), false);
        OwnedHandle lock = store.openSessionLock(chain);
        // A recovery start names no transaction ("-") and no events (0 0). Nonzero event numbers
        // with this flag are refused below.
        return u"--self-recovered - " + ascii16(std::to_string(lock.release())) + u" 0 0";
    }

    std::string file(const char* name) const {
        // Absent files read as a marker, so expectations can state that a file must not exist.
        return fs::exists(self_ / name) ? readFile(self_ / name) : std::string("<absent>");
    }

    testing::TempDir temp_;
    fs::path install_;
    fs::path self_;
    fs::path tx_;
    testing::UpdaterReleaseSigner signer_;
    SignedRelease old_;
    SignedRelease next_;
};

// ---------------------------------------------------------------------------------------------
// Construction from the command line

TEST_F(SelfUpdateContextTest, NormalStartHoldsTheSessionLockUntilItEnds) {
    // The second start fails while the first holds the lock, and succeeds once the first context
    // is destroyed.
    auto first = start(u"", config());
    EXPECT_FALSE(first->isResumedStart());
    EXPECT_FALSE(first->isRecoveryStart());
    EXPECT_EQ(first->installDirectory(), u16(install_));
    EXPECT_EQ(first->selfDirectory(), u16(self_));
    EXPECT_EQ(patchErrorOf([&] { start(u"", config()); }),
              "此安装目录已有更新事务，或没有写入权限。");
    first.reset();
    EXPECT_NO_THROW(start(u"", config()));
}

TEST_F(SelfUpdateContextTest, RefusesMalformedRestartCommandLines) {
    // The first error covers malformed arguments: too few or too many, non-numeric, negative, or
    // 2^64, one past the largest 64-bit value. The second covers well-formed but invalid modes: a
    // lower-case or short id, "-" with a resume, an id with a recovery, recovery with events, a
    // differently-cased flag or an unknown flag.
    const std::u16string tx = ascii16(kTx);
    const struct {
        std::u16string line;
        const char* error;
    } cases[] = {
        {u"--self-resume", "自更新重启参数无效。"},
        {u"   ", "自更新重启参数无效。"},
        {u"--self-resume " + tx + u" 5 6 7 8", "自更新重启参数无效。"},
        {u"--self-resume " + tx + u" 5 six 7", "自更新重启参数无效。"},
        {u"--self-resume " + tx + u" 5 -6 7", "自更新重启参数无效。"},
        {u"--self-resume " + tx + u" 5 6 18446744073709551616", "自更新重启参数无效。"},
        {u"--self-resume 0123456789abcdef0123456789ABCDEF 5 6 7", "自更新重启模式无效。"},
        {u"--self-resume 0123456789ABCDEF0123456789ABCDE 5 6 7", "自更新重启模式无效。"},
        {u"--self-resume - 5 0 0", "自更新重启模式无效。"},
        {u"--self-recovered " + tx + u" 5 0 0", "自更新重启模式无效。"},
        {u"--self-recovered - 5 1 0", "自更新重启模式无效。"},
        {u"--self-recovered - 5 0 1", "自更新重启模式无效。"},
        {u"--Self-Recovered - 5 0 0", "自更新重启模式无效。"},
        {u"--self-restart " + tx + u" 5 6 7", "自更新重启模式无效。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.line));
        EXPECT_EQ(patchErrorOf([&] { start(c.line, config()); }), c.error);
    }
}

TEST_F(SelfUpdateContextTest, InheritsTheSessionLockOfThisInstallOnly) {
    // A pending record naming kTx lets the resumed start below pass the transaction match.
    writeFile(self_ / "pending", kTx);
    {
        // The inner scopes end each context, which lets the next start take the lock.
        Inherited resumed = resumeLine(kTx);
        auto context = start(resumed.commandLine, config());
        EXPECT_TRUE(context->isResumedStart());
        // The inherited lock still excludes a second updater.
        EXPECT_EQ(patchErrorOf([&] { start(u"", config()); }),
                  "此安装目录已有更新事务，或没有写入权限。");
    }
    {
        auto context = start(recoveryLine(), config());
        EXPECT_TRUE(context->isRecoveryStart());
        EXPECT_FALSE(context->isResumedStart());
    }

    // The session lock of another install directory, and a plain file of this one.
    const fs::path otherSelf = temp_.path() / "other" / ".zarn-update" / "self";
    SelfUpdateStore store;
    const DirectoryChain otherChain = store.openDirectoryChain(u16(otherSelf), true);
    OwnedHandle otherLock = store.openSessionLock(otherChain);
    const std::u16string otherLine =
        u"--self-recovered - " + ascii16(std::to_string(otherLock.release())) + u" 0 0";
    // A lock handle of another install directory is refused even though it is a genuine session
    // lock.
    EXPECT_EQ(patchErrorOf([&] { start(otherLine, config()); }),
              "继承事务锁不属于当前安装目录。");

    writeFile(self_ / "session.lock.copy", "");
    // A plain file handle of this directory gets the same refusal as the foreign lock.
    OwnedHandle plain(testing::openFileForReading(self_ / "session.lock.copy"));
    const std::u16string plainLine =
        u"--self-recovered - " + ascii16(std::to_string(plain.release())) + u" 0 0";
    EXPECT_EQ(patchErrorOf([&] { start(plainLine, config()); }),
              "继承事务锁不属于当前安装目录。");
}

TEST_F(SelfUpdateContextTest, ResumedStartMustMatchThePendingTransaction) {
    {
        // pending names kOtherTx while the resume line carries kTx. Below, pending is removed
        // altogether, and both give the same refusal.
        writeFile(self_ / "pending", kOtherTx);
        Inherited resumed = resumeLine(kTx);
        EXPECT_EQ(patchErrorOf([&] { start(resumed.commandLine, config()); }),
                  "重启事务与待恢复记录不一致。");
    }
    fs::remove(self_ / "pending");
    Inherited resumed = resumeLine(kTx);
    EXPECT_EQ(patchErrorOf([&] { start(resumed.commandLine, config()); }),
              "重启事务与待恢复记录不一致。");
}

// ---------------------------------------------------------------------------------------------
// Settling what an earlier self-update left behind

enum class Installed { Old, New, HandCopied };

// Each row lays out a fresh transaction, installs one of three exe contents, optionally resumes,
// then settles and checks the files.
TEST_F(SelfUpdateContextTest, SettlesEveryInterruptedTransactionAsItsFilesShow) {
    enum class Outcome {
        Refused,      // `error`, nothing written
        Committed,    // committed := next, retained := TX, pending deleted
        OldVerified,  // retained := TX, pending deleted, committed unchanged
        Unconfirmed,  // remembered for the channel check, nothing written
    };
    struct Case {
        Installed installed;
        bool resumed;
        bool hasOld;
        const char* state;
        Outcome outcome;
        const char* error = nullptr;
        const char16_t* notice = u"";
        bool noAutoRetry = false;
        bool failedRecord = false;
    };
    constexpr char kUnknownContent[] = "更新器内容未知，请使用离线恢复包。";
    constexpr char kUnconfirmable[] = "更新中断后的程序无法确认，请重新下载正式更新器。";
    // Reading the rows: a new release installed on a normal start commits in any known state. The
    // trusted old release accepts every state but Committed and sets noAutoRetry, and
    // AwaitingHealth/RolledBack also record next_ as failed. The untrusted old release accepts
    // only states up to Aborted. State text is matched exactly, so even a new release with
    // "prepared" is refused.
    const Case cases[] = {
        // The new release is installed: a normal start commits it whatever the state says.
        {Installed::New, false, true, "AwaitingHealth", Outcome::Committed},
        {Installed::New, false, false, "Replacing", Outcome::Committed},
        {Installed::New, false, true, "RolledBack", Outcome::Committed},
        // Neither release: the channel check decides.
        {Installed::HandCopied, false, true, "Prepared", Outcome::Unconfirmed},
        {Installed::HandCopied, false, false, "HandedOff", Outcome::Unconfirmed},
        // A resumed start that is not the new release.
        {Installed::Old, true, true, "AwaitingHealth", Outcome::Refused, kUnknownContent},
        {Installed::HandCopied, true, true, "AwaitingHealth", Outcome::Refused, kUnknownContent},
        {Installed::Old, true, false, "AwaitingHealth", Outcome::Refused, kUnconfirmable},
        {Installed::HandCopied, true, false, "Prepared", Outcome::Refused, kUnconfirmable},
        // The trusted old release is back in place.
        {Installed::Old, false, true, "Prepared", Outcome::OldVerified, nullptr, kInterrupted, true},
        {Installed::Old, false, true, "HandedOff", Outcome::OldVerified, nullptr, kInterrupted,
         true},
        {Installed::Old, false, true, "Replacing", Outcome::OldVerified, nullptr, kInterrupted,
         true},
        {Installed::Old, false, true, "Aborted", Outcome::OldVerified, nullptr, kInterrupted, true},
        {Installed::Old, false, true, "AwaitingHealth", Outcome::OldVerified, nullptr, kInterrupted,
         true, true},
        {Installed::Old, false, true, "RolledBack", Outcome::OldVerified, nullptr, kInterrupted,
         true, true},
        {Installed::Old, false, true, "Committed", Outcome::Refused,
         "未知自更新中断阶段，禁止继续更新。"},
        // The untrusted old updater is back in place.
        {Installed::Old, false, false, "Prepared", Outcome::OldVerified, nullptr, kNotReplaced},
        {Installed::Old, false, false, "HandedOff", Outcome::OldVerified, nullptr, kNotReplaced},
        {Installed::Old, false, false, "Replacing", Outcome::OldVerified, nullptr, kNotReplaced},
        {Installed::Old, false, false, "Aborted", Outcome::OldVerified, nullptr, kNotReplaced},
        {Installed::Old, false, false, "AwaitingHealth", Outcome::Refused, kUnconfirmable},
        {Installed::Old, false, false, "RolledBack", Outcome::Refused, kUnconfirmable},
        {Installed::Old, false, false, "Committed", Outcome::Refused, kUnconfirmable},
        // A state text that no version writes.
        {Installed::Old, false, true, "Finished", Outcome::Refused,
         "未知自更新中断阶段，请重新下载正式更新器或使用修复工具。"},
        {Installed::New, false, false, "prepared", Outcome::Refused,
         "未知自更新中断阶段，请重新下载正式更新器或使用修复工具。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.resumed ? "resumed" : "normal") + ", installed " +
                     (c.installed == Installed::Old   ? "old"
                      : c.installed == Installed::New ? "new"
                                                      : "hand-copied") +
                     (c.hasOld ? ", old.record, " : ", v2-unverified, ") + c.state);
        // Each row starts from an empty self directory, so records of an earlier row cannot leak
        // in.
        fs::remove_all(self_);
        fs::create_directories(self_);
        prepare(c.hasOld, c.state);
        install(c.installed == Installed::Old   ? kOldExe
                : c.installed == Installed::New ? kNewExe
                                                : kHandCopiedExe);
        std::optional<Inherited> resumed;
        if (c.resumed)
            resumed = resumeLine(kTx);
        // The version 1.1.6 matches next_, so rows with the new release installed pass the version
        // check.
        auto context = start(resumed ? resumed->commandLine : u"", config(u"1.1.6"));
        // Taken after start, so the session lock file appears in both snapshots.
        const auto before = snapshot(self_);

        if (c.outcome == Outcome::Refused) {
            EXPECT_EQ(patchErrorOf([&] { context->settlePendingUpdate(); }), c.error);
            EXPECT_EQ(snapshot(self_), before);
            if (resumed) {
                // A refused resume never signals ready, so the waiting helper never sees the new
                // updater as healthy.
                EXPECT_FALSE(isSet(resumed->ready));
            }
            continue;
        }
        ASSERT_NO_THROW(context->settlePendingUpdate());
        EXPECT_EQ(utf8(context->notice()), utf8(c.notice));
        EXPECT_EQ(context->noAutoRetry(), c.noAutoRetry);
        if (c.outcome == Outcome::Unconfirmed) {
            EXPECT_EQ(utf8(context->unconfirmedTransactionId()), kTx);
            EXPECT_EQ(snapshot(self_), before);
            continue;
        }
        EXPECT_TRUE(context->unconfirmedTransactionId().empty());
        // Committed rows must hold next_, every other row keeps old_.
        EXPECT_EQ(file("committed.record"),
                  recordBytes(c.outcome == Outcome::Committed ? next_ : old_));
        EXPECT_EQ(file("failed.record"), c.failedRecord ? recordBytes(next_) : "<absent>");
        EXPECT_EQ(file("retained"), kTx);
        EXPECT_EQ(file("pending"), "<absent>");
        // The transaction's own files are left as they were: the state is the helper's to write.
        EXPECT_EQ(readFile(tx_ / "state"), c.state);
        EXPECT_TRUE(fs::exists(tx_ / "next.record"));
    }
}

TEST_F(SelfUpdateContextTest, ResumedNewUpdaterConfirmsItselfAndWaitsForTheCommit) {
    // committedBefore: committed.record when the wait starts; setCommit: the commit event is
    // set before the wait (else it never is and the short limit passes).
    const struct {
        const char* what;
        bool nextCommittedBefore;
        bool setCommit;
        const char* error;
    } cases[] = {
        {"commit set, record written", true, true, nullptr},
        {"commit set, record not written", false, true, "事务提交记录与新版不一致。"},
        {"commit never set, record written", true, false, nullptr},
        {"commit never set, record not written", false, false, "事务提交记录与新版不一致。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(self_);
        fs::create_directories(self_);
        prepare(true, "AwaitingHealth");
        if (c.nextCommittedBefore)
            writeFile(self_ / "committed.record", recordBytes(next_));
        install(kNewExe);
        Inherited resumed = resumeLine(kTx);
        auto context = start(resumed.commandLine, config(u"1.1.6"));
        if (c.setCommit) {
            ASSERT_TRUE(setEvent(resumed.commit));
        }
        const auto before = snapshot(self_);
        if (c.error != nullptr) {
            EXPECT_EQ(patchErrorOf([&] { context->settlePendingUpdate(); }), c.error);
        } else {
            EXPECT_NO_THROW(context->settlePendingUpdate());
        }
        // Ready is set in every row, even those that then fail on the record.
        EXPECT_TRUE(isSet(resumed.ready));
        // Until the helper has committed, the new updater only reads.
        EXPECT_EQ(snapshot(self_), before);
        EXPECT_TRUE(context->notice().empty());
    }
}

TEST_F(SelfUpdateContextTest, ResumedNewUpdaterReadsTheRecordTheHelperCommitsAfterReady) {
    prepare(true, "AwaitingHealth");
    install(kNewExe);
    Inherited resumed = resumeLine(kTx);
    SelfUpdateConfig c = config(u"1.1.6");
    // A long commit limit gives the helper thread time to write the record after it sees ready.
    c.commitLimit = std::chrono::milliseconds(60000);
    auto context = start(resumed.commandLine, c);

    // The helper's side: wait for ready, commit the new release, set commit.
    std::atomic<bool> sawReady{false};
    // Plays the helper: it writes committed.record only after ready, so the context must read the
    // record after its wait rather than before.
    std::thread helper([&] {
        if (platform::waitForAny({resumed.ready.number()}, std::chrono::milliseconds(60000))
                .status != platform::WaitResult::Status::Signalled)
            return;
        sawReady = true;
        SelfUpdateStore store;
        const DirectoryChain chain = store.openDirectoryChain(u16(self_), false);
        store.writeSignedRecord(chain.directory(), u"committed.record", next_.manifest,
                                next_.signature);
        setEvent(resumed.commit);
    });
    EXPECT_NO_THROW(context->settlePendingUpdate());
    helper.join();
    EXPECT_TRUE(sawReady);
    EXPECT_EQ(file("committed.record"), recordBytes(next_));
    // The context leaves pending in place, because deleting it is the helper's step.
    EXPECT_EQ(file("pending"), kTx);  // the helper's to delete
}

TEST_F(SelfUpdateContextTest, NewReleaseMustBeThisProgramsVersion) {
    prepare(true, "AwaitingHealth");
    install(kNewExe);
    Inherited resumed = resumeLine(kTx);
    // The program claims 1.1.5 while the new release is 1.1.6, so the context refuses before
    // signalling ready.
    auto context = start(resumed.commandLine, config(u"1.1.5"));
    ASSERT_TRUE(setEvent(resumed.commit));
    const auto before = snapshot(self_);
    EXPECT_EQ(patchErrorOf([&] { context->settlePendingUpdate(); }),
              "新版资源版本与签名清单不一致。");
    EXPECT_FALSE(isSet(resumed.ready));
    EXPECT_EQ(snapshot(self_), before);
}

TEST_F(SelfUpdateContextTest, RefusesPendingRecordsThatContradictTheStore) {
    const struct {
        const char* what;
        // Each spoiler breaks one rule of an otherwise valid AwaitingHealth transaction over the
        // old updater.
        void (*spoil)(const fs::path& self, const fs::path& tx, const SignedRelease& next);
        const char* error;
    } cases[] = {
        {"pending not a transaction id",
         [](const fs::path& self, const fs::path&, const SignedRelease&) {
             writeFile(self / "pending", "0123456789abcdef0123456789abcdef");
         },
         "自更新事务编号损坏。"},
        {"committed.record is not the old release",
         [](const fs::path& self, const fs::path&, const SignedRelease& next) {
             writeFile(self / "committed.record", recordBytes(next));
         },
         "中断恢复与已提交版本不一致。"},
        {"next.record reuses the committed sequence for other content",
         [](const fs::path&, const fs::path& tx, const SignedRelease&) {
             testing::UpdaterReleaseSigner signer;
             // Sequence 1 equals old_'s committed sequence but carries other content, so this is a
             // reuse, not a replay.
             const SignedRelease replay = signer.release(kNewExe, 1, "1.1.6", "r0",
                                                         "1.0.0", "2025-01-01T00:00:00Z");
             writeFile(tx / "next.record", recordBytes(replay));
         },
         "相同自更新序号对应了不同的发布内容。"},
        {"transaction directory missing",
         [](const fs::path&, const fs::path& tx, const SignedRelease&) { fs::remove_all(tx); },
         "自更新目录不存在或含有重解析点。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(self_);
        fs::create_directories(self_);
        prepare(true, "AwaitingHealth");
        install(kOldExe);
        c.spoil(self_, tx_, next_);
        auto context = start(u"", config());
        const auto before = snapshot(self_);
        EXPECT_EQ(patchErrorOf([&] { context->settlePendingUpdate(); }), c.error);
        EXPECT_EQ(snapshot(self_), before);
    }
}

TEST_F(SelfUpdateContextTest, WithoutPendingOnlyAResumedStartFails) {
    writeFile(self_ / "committed.record", recordBytes(old_));
    install(kOldExe);
    {
        // With no pending file a normal start settles nothing: no notice, no retry flag, no
        // writes.
        auto context = start(u"", config());
        const auto before = snapshot(self_);
        EXPECT_NO_THROW(context->settlePendingUpdate());
        EXPECT_TRUE(context->notice().empty());
        EXPECT_FALSE(context->noAutoRetry());
        EXPECT_EQ(snapshot(self_), before);
    }
    writeFile(self_ / "pending", kTx);
    Inherited resumed = resumeLine(kTx);
    auto context = start(resumed.commandLine, config());
    // The pending file vanishes after construction, so only the settling step can see that it is
    // gone.
    fs::remove(self_ / "pending");  // gone between the start and the settling
    EXPECT_EQ(patchErrorOf([&] { context->settlePendingUpdate(); }), "自更新重启记录丢失。");
}

TEST_F(SelfUpdateContextTest, RecoveryStartNeedsTheCommittedReleaseAndNoPending) {
    const struct {
        const char* what;
        Installed installed;
        bool pending;
        bool committed;
        const char* error;
    } cases[] = {
        {"old release restored", Installed::Old, false, true, nullptr},
        {"pending still set", Installed::Old, true, true,
         "回滚后的更新器或事务状态未通过验证，禁止继续更新。"},
        {"another file installed", Installed::HandCopied, false, true,
         "回滚后的更新器或事务状态未通过验证，禁止继续更新。"},
        {"no committed record", Installed::Old, false, false, "自更新文件不是单链接普通文件。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(self_);
        fs::create_directories(self_);
        if (c.committed)
            writeFile(self_ / "committed.record", recordBytes(old_));
        if (c.pending)
            writeFile(self_ / "pending", kTx);
        install(c.installed == Installed::Old ? kOldExe : kHandCopiedExe);
        auto context = start(recoveryLine(), config());
        const auto before = snapshot(self_);
        if (c.error != nullptr) {
            EXPECT_EQ(patchErrorOf([&] { context->settlePendingUpdate(); }), c.error);
            EXPECT_TRUE(context->notice().empty());
        } else {
            EXPECT_NO_THROW(context->settlePendingUpdate());
            EXPECT_EQ(utf8(context->notice()), utf8(kRestored));
            EXPECT_TRUE(context->noAutoRetry());
        }
        // A recovery start writes nothing either way, including when it accepts.
        EXPECT_EQ(snapshot(self_), before);
    }
}

// ---------------------------------------------------------------------------------------------
// The channel check against a real CDN

// nginx is a process of the build host, which a Windows test program cannot start: these tests
// run in the Linux build only.
#ifndef _WIN32

// Every process whose executable is `program` is killed and reaped: a helper started by a
// successful handoff would otherwise wait a minute for this test process to end.
void killProcessesRunning(const fs::path& program) {
    // SIGKILL cannot be caught, and waitpid reaps each child, so no helper survives into the next
    // case.
    for (const int pid : testing::processesRunning(program)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// Empty segments are skipped, so a trailing newline or a blank line adds no entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > pos)
            out.push_back(text.substr(pos, stop - pos));
        pos = stop + 1;
    }
    return out;
}

class SelfUpdateChannelTest : public SelfUpdateContextTest {
  protected:
    void SetUp() override {
        SelfUpdateContextTest::SetUp();
        // A skipped base setup leaves no signed releases, so the CDN directory is not made either.
        if (IsSkipped())
            return;
        cdn_ = temp_.path() / "cdn";
        fs::create_directories(cdn_);
    }

    void serve(testing::NginxOptions options = {}) {
        nginx_ = std::make_unique<testing::NginxServer>(cdn_, std::move(options));
    }

    // Publishes `release` on the channel, and `exe` under its url.
    void publish(const SignedRelease& release, std::string_view exe, bool manifest = true,
                 bool signature = true) {
        // The manifest and signature flags let a case publish one without the other. The exe goes
        // to the path named by the manifest's own url.
        fs::create_directories(cdn_ / "updater");
        if (manifest)
            writeFile(cdn_ / "updater" / "manifest.json", release.manifest);
        if (signature)
            writeFile(cdn_ / "updater" / "manifest.json.sig", release.signature);
        const fs::path target = cdn_ / utf8(parseUpdaterManifest(release.manifest).url);
        fs::create_directories(target.parent_path());
        writeFile(target, exe);
        if (nginx_)
            nginx_->publishTree();
    }

    // Needs serve() first, since the origin takes the server's port. The file layer is the
    // SpaceFileOps, so each case controls the free space it sees.
    SelfUpdateConfig channelConfig(const char16_t* ownVersion = u"1.1.5") {
        SelfUpdateConfig c = config(ownVersion);
        c.cdnOrigin = cdnOrigin(u"localhost", nginx_->port());
        c.fileOps = &fileOps_;
        return c;
    }

    // Short backoffs of 20 ms keep the repeated fetches fast, and only localhost with the server's
    // CA is accepted.
    RequestEngine engine() {
        RequestEngineConfig c;
        c.allowedHosts = {u"localhost"};
        c.extraCaFile = nginx_->caFile();
        c.gate = gate_;
        c.resolveTimeoutMs = 5000;
        c.connectTimeoutMs = 5000;
        c.sendTimeoutMs = 5000;
        c.receiveTimeoutMs = 5000;
        c.headerLimitMs = 5000;
        c.firstBackoffMs = 20;
        c.laterBackoffMs = 20;
        c.recoveryBudgetMs = 20000;
        return RequestEngine(std::move(c));
    }

    bool check(SelfUpdateContext& context, bool userStarted = false,
               const ProgressSink& progress = {}, CancelFlag cancel = nullptr) {
        RequestEngine e = engine();
        return context.checkAndHandOff(e, progress, cancel, userStarted);
    }

    // The transaction directories below self.
    std::vector<std::string> transactions() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(self_)) {
            if (entry.is_directory() && isTransactionId(u16(entry.path().filename())))
                out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The space the preparation needs for next_ over kOldExe.
    static std::uint64_t needed() {
        // Twice each exe plus 16 MiB. With 44 and 27 bytes, that is 88 + 54 + 16777216 = 16777358
        // bytes.
        return 2 * std::string_view(kNewExe).size() + 2 * std::string_view(kOldExe).size() +
               16777216;
    }

    fs::path cdn_;
    std::unique_ptr<testing::NginxServer> nginx_;
    std::shared_ptr<NetworkGate> gate_ = std::make_shared<NetworkGate>();
    SpaceFileOps fileOps_;
    // The handoff sets TOLLANE_NETWORK_CONTEXT in this process, and the scoped environment
    // restores it after each test.
    testing::ScopedEnvironment environment_{"TOLLANE_NETWORK_CONTEXT"};
};

TEST_F(SelfUpdateChannelTest, NoChannelPublishedIsNoUpdateUnlessATransactionAwaitsIt) {
    serve();
    install(kOldExe);
    {
        auto context = start(u"", channelConfig());
        const auto before = snapshot(self_);
        // An empty channel returns false without writing anything.
        EXPECT_FALSE(check(*context));
        EXPECT_EQ(snapshot(self_), before);
        EXPECT_TRUE(context->notice().empty());
    }

    prepare(true, "Prepared");
    install(kHandCopiedExe);
    auto context = start(u"", channelConfig());
    context->settlePendingUpdate();
    ASSERT_EQ(utf8(context->unconfirmedTransactionId()), kTx);
    const auto before = snapshot(self_);
    // The same empty channel is an error once settling has left an unconfirmed transaction to
    // check.
    EXPECT_EQ(patchErrorOf([&] { check(*context); }),
              "CDN 缺少更新清单，无法确认手工替换后的程序，请稍后重试。");
    EXPECT_EQ(snapshot(self_), before);
}

TEST_F(SelfUpdateChannelTest, ProgramMustBeNamedTollaneExe) {
    serve();
    install(kOldExe);
    const struct {
        const char* name;
        bool accepted;
    } cases[] = {
        {"Tollane.exe", true},   {"TOLLANE.EXE", true},     {"tollane.Exe", true},
        {"Tollane.exe.bak", false}, {"Tollane2.exe", false}, {"Tollane", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SelfUpdateConfig cfg = channelConfig();
        cfg.programPath = u16(install_ / c.name);
        auto context = start(u"", cfg);
        if (c.accepted) {
            EXPECT_FALSE(check(*context));  // the empty channel answers
        } else {
            EXPECT_EQ(patchErrorOf([&] { check(*context); }), "更新器文件名必须为 Tollane.exe。");
        }
    }
    // Only the accepted names reached the CDN, one pair each.
    EXPECT_EQ(lines(nginx_->accessLog()).size(), 6u);
}

TEST_F(SelfUpdateChannelTest, PairsThatNeverVerifyEndTheCheckAfterThreeTries) {
    const SignedRelease wrongSignature{next_.manifest, old_.signature};
    const struct {
        const char* what;
        SignedRelease release;
        bool signature;
    } cases[] = {{"signature missing", next_, false}, {"signature of another manifest",
                                                      wrongSignature, true}};
    serve();
    install(kOldExe);
    writeFile(self_ / "committed.record", recordBytes(old_));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(cdn_ / "updater");
        publish(c.release, kNewExe, true, c.signature);
        const std::size_t logged = lines(nginx_->accessLog()).size();
        auto context = start(u"", channelConfig());
        const auto before = snapshot(self_);
        EXPECT_EQ(patchErrorOf([&] { check(*context); }),
                  "自更新清单与签名没有同时返回有效内容，请稍后重试。");
        EXPECT_EQ(snapshot(self_), before);

        // Three pairs, each asking for both files under one query of its own.
        const std::vector<std::string> log = lines(nginx_->accessLog());
        // Three pairs of two requests. Each pair shares one query, whose value ends in -0, -1 or
        // -2 for the try.
        ASSERT_EQ(log.size(), logged + 6);
        for (std::size_t pair = 0; pair < 3; ++pair) {
            const std::string manifest = log[logged + 2 * pair];
            const std::string signature = log[logged + 2 * pair + 1];
            const std::string query = manifest.substr(manifest.find('?'));
            const std::string suffix = "-" + std::to_string(pair);
            // A log line holds the path and query, a space, then the status. The manifest is
            // served with 200, so failure lies in the pair's content.
            EXPECT_EQ(manifest, "/updater/manifest.json" + query.substr(0, query.find(' ')) +
                                    " 200");
            EXPECT_EQ(signature.substr(0, signature.rfind(' ')),
                      "/updater/manifest.json.sig" + query.substr(0, query.find(' ')));
            EXPECT_EQ(query.substr(query.find(' ') - suffix.size(), suffix.size()), suffix);
        }
    }
}

TEST_F(SelfUpdateChannelTest, AServerErrorTheEngineGivesUpOnEndsTheCheck) {
    testing::NginxOptions options;
    options.serverDirectives = "location = /updater/manifest.json { return 500; }";
    serve(options);
    publish(next_, kNewExe);
    install(kOldExe);
    auto context = start(u"", channelConfig());
    const auto before = snapshot(self_);
    try {
        // The manifest request keeps answering 500, and the engine's failure surfaces as
        // HttpStatusError rather than as a PatchError.
        check(*context);
        ADD_FAILURE() << "no failure";
    } catch (const HttpStatusError& error) {
        EXPECT_EQ(error.status, 500u);
    }
    EXPECT_EQ(snapshot(self_), before);
}

TEST_F(SelfUpdateChannelTest, ACurrentUpdaterRefreshesItsCommittedRecord) {
    serve();
    publish(old_, kOldExe);
    install(kOldExe);
    auto context = start(u"", channelConfig());
    // The channel offers the release already installed, so check returns false after writing
    // committed.record.
    EXPECT_FALSE(check(*context));
    EXPECT_EQ(file("committed.record"), recordBytes(old_));
    // Again, over a committed record of the same release.
    EXPECT_FALSE(check(*context));
    EXPECT_EQ(file("committed.record"), recordBytes(old_));
    EXPECT_TRUE(transactions().empty());
    EXPECT_EQ(file("pending"), "<absent>");
}

TEST_F(SelfUpdateChannelTest, OnlyTheCdnsCurrentReleaseConfirmsAHandCopiedUpdater) {
    // A third release signed over the hand-copied content, sequence 3, so the channel can vouch
    // for it.
    const SignedRelease handCopied = signer_.release(kHandCopiedExe, 3, "1.1.6", "r3");
    serve();
    {
        prepare(true, "Prepared");
        install(kHandCopiedExe);
        publish(next_, kNewExe);
        auto context = start(u"", channelConfig(u"1.1.6"));
        context->settlePendingUpdate();
        const auto before = snapshot(self_);
        // While the channel offers next_, the hand-copied file matches nothing, and the
        // transaction stays unconfirmed.
        EXPECT_EQ(patchErrorOf([&] { check(*context); }),
                  "原更新事务尚未完成，请下载 CDN 当前正式更新器覆盖后重试。");
        EXPECT_EQ(snapshot(self_), before);
    }
    publish(handCopied, kHandCopiedExe);
    auto context = start(u"", channelConfig(u"1.1.6"));
    context->settlePendingUpdate();
    // Once the channel's release is the installed file, the check commits it, retains the
    // transaction and clears pending.
    EXPECT_FALSE(check(*context));
    EXPECT_TRUE(context->unconfirmedTransactionId().empty());
    EXPECT_EQ(file("committed.record"), recordBytes(handCopied));
    EXPECT_EQ(file("retained"), kTx);
    EXPECT_EQ(file("pending"), "<absent>");
}

TEST_F(SelfUpdateChannelTest, AutomaticRunsHoldBackAFailedReleaseOnlyOverATrustedUpdater) {
    serve();
    publish(next_, kNewExe);
    install(kOldExe);
    const struct {
        const char* what;
        bool committed;
        bool failed;
        bool interruptedBefore;  // settled an interrupted transaction first
        const char* error;
        const char16_t* notice;
    } cases[] = {
        {"failed release, trusted", true, true, false, nullptr, kHeldBack},
        {"failed release, untrusted", false, true, false,
         "此更新版本上次启动失败；请点击“重试更新”，或重新下载正式更新器。", u""},
        {"interrupted earlier in this process", true, false, true, nullptr, kInterrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(self_);
        fs::create_directories(self_);
        if (c.interruptedBefore)
            prepare(true, "Aborted");
        if (c.committed)
            writeFile(self_ / "committed.record", recordBytes(old_));
        if (c.failed)
            writeFile(self_ / "failed.record", recordBytes(next_));
        auto context = start(u"", channelConfig());
        context->settlePendingUpdate();
        const auto before = snapshot(self_);
        // An automatic run (userStarted false) neither stages nor writes in any row.
        if (c.error != nullptr)
            EXPECT_EQ(patchErrorOf([&] { check(*context); }), c.error);
        else
            EXPECT_FALSE(check(*context));
        EXPECT_EQ(utf8(context->notice()), utf8(c.notice));
        EXPECT_EQ(snapshot(self_), before);
    }
}

TEST_F(SelfUpdateChannelTest, RefusesReplaysReusesBootstrapGapsAndDowngrades) {
    // Records built against next_ on the channel: a higher committed sequence, the same sequence
    // with other content, and failed records above or reusing sequence 2. Then channel releases
    // that need bootstrap 1.2.0 or go down to 1.1.4.
    const SignedRelease later = signer_.release(kOldExe, 5, "1.1.5", "r5");
    const SignedRelease sameSequence = signer_.release(kOldExe, 2, "1.1.5", "r1b");
    const SignedRelease failedLater = signer_.release(kNewExe, 5, "1.1.6", "r5");
    const SignedRelease failedReused =
        signer_.release(kNewExe, 2, "1.1.6", "r2", "1.0.0", "2026-02-02T00:00:00Z");
    const SignedRelease needsBootstrap = signer_.release(kNewExe, 2, "1.1.6", "r2", "1.2.0");
    const SignedRelease older = signer_.release(kNewExe, 2, "1.1.4", "r2");
    const struct {
        const char* what;
        std::optional<SignedRelease> committed;
        std::optional<SignedRelease> failed;
        SignedRelease channel;
        const char16_t* ownVersion;
        const char* error;
    } cases[] = {
        {"replay", later, std::nullopt, next_, u"1.1.5", "拒绝回放旧的自更新发布序号。"},
        {"reuse", sameSequence, std::nullopt, next_, u"1.1.5",
         "相同自更新序号对应了不同的发布内容。"},
        {"below failed", old_, failedLater, next_, u"1.1.5",
         "CDN 发布序号低于已验证的失败发布，请稍后重试。"},
        {"failed reused", old_, failedReused, next_, u"1.1.5",
         "失败发布的序号被重复用于不同内容，请生成新的发布序号。"},
        {"bootstrap", old_, std::nullopt, needsBootstrap, u"1.1.5",
         "此自更新包需要更高版本的引导程序，请先人工升级。"},
        {"downgrade", old_, std::nullopt, older, u"1.1.5",
         "CDN 更新器版本低于当前程序，请等待正式版本发布后重试。"},
        {"untrusted, target too old to recover", std::nullopt, std::nullopt, older, u"1.0.0",
         "目标更新器不支持自动恢复，请重新下载正式新版。"},
    };
    serve();
    install(kOldExe);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(self_);
        fs::create_directories(self_);
        if (c.committed)
            writeFile(self_ / "committed.record", recordBytes(*c.committed));
        if (c.failed)
            writeFile(self_ / "failed.record", recordBytes(*c.failed));
        fs::remove_all(cdn_ / "updater");
        publish(c.channel, kNewExe);
        auto context = start(u"", channelConfig(c.ownVersion));
        const auto before = snapshot(self_);
        // These checks are user-started, so the failed-record hold-back does not apply and the
        // decision rules are what refuse.
        EXPECT_EQ(patchErrorOf([&] { check(*context, true); }), c.error);
        EXPECT_EQ(snapshot(self_), before);
    }
}

TEST_F(SelfUpdateChannelTest, CleansOldTransactionsAndNeedsMoreThanTheRequiredSpace) {
    const std::string known = "00000000000000000000000000000001";
    const std::string restoring = "00000000000000000000000000000002";
    const std::string retained = "00000000000000000000000000000003";
    const std::string lowerCase = "0000000000000000000000000000000a";
    // Four candidate directories: known has no reference, restoring holds a restore copy, retained
    // is named by the retained file, and lowerCase is not a valid id.
    for (const std::string& dir : {known, restoring, retained, lowerCase}) {
        fs::create_directories(self_ / dir);
        for (const char* name : {"next.record", "old.exe", "state", "failure.log", "mode"})
            writeFile(self_ / dir / name, name);
    }
    writeFile(self_ / restoring / "restore-0123456789ABCDEF0123456789ABCDEF.exe", "copy");
    writeFile(self_ / "retained", retained);
    writeFile(self_ / "committed.record", recordBytes(old_));
    install(kOldExe);
    serve();
    publish(next_, kNewExe);

    const struct {
        const char* what;
        std::optional<std::uint64_t> available;
    } refused[] = {{"exactly the requirement", needed()}, {"space unknown", std::nullopt}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        fileOps_.available = c.available;
        auto context = start(u"", channelConfig());
        EXPECT_EQ(patchErrorOf([&] { check(*context); }), "自更新可用磁盘空间不足。");
        for (const std::string& tx : transactions())  // a wrong handoff leaves no helper behind
            killProcessesRunning(self_ / tx / "worker.exe");
        // The clean-up ran before the space refusal: known is gone, restoring and retained stay,
        // and the staged directory of a refused run does not remain.
        EXPECT_EQ(transactions(), (std::vector<std::string>{restoring, retained}));
        // The lower-case directory is never treated as a transaction, so clean-up leaves it
        // untouched.
        EXPECT_TRUE(fs::exists(self_ / lowerCase / "state"));
        EXPECT_EQ(file("pending"), "<absent>");
    }

    // One byte more passes; the run is cancelled once the download begins, leaving the staged
    // transaction without pending for the next clean-up.
    fileOps_.available = needed() + 1;
    std::atomic<bool> cancel{false};
    std::vector<Progress> progress;
    auto context = start(u"", channelConfig());
    // The first progress line sets the cancel flag, so the download stops right after it starts
    // and the check throws.
    EXPECT_ANY_THROW(check(
        *context, false,
        [&](const Progress& line) {
            progress.push_back(line);
            cancel = true;
        },
        &cancel));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(utf8(progress[0].stage), "正在更新自动更新器");
    EXPECT_EQ(utf8(progress[0].item), "Tollane.exe");
    // The progress total is the new exe's size, 44 bytes.
    EXPECT_EQ(progress[0].total, std::string_view(kNewExe).size());
    const std::vector<std::string> after = transactions();
    ASSERT_EQ(after.size(), 3u);
    // The staged id sorts either before both kept ids or after them, so it is whichever end is not
    // restoring.
    const fs::path staged = self_ / (after[0] != restoring ? after[0] : after[2]);
    EXPECT_EQ(readFile(staged / "next.record"), recordBytes(next_));
    EXPECT_EQ(readFile(staged / "old.record"), recordBytes(old_));
    EXPECT_EQ(readFile(staged / "old.exe"), kOldExe);
    // No state file and no pending, so the next clean-up sees this transaction as an unreferenced
    // leftover.
    EXPECT_FALSE(fs::exists(staged / "state"));
    EXPECT_EQ(file("pending"), "<absent>");
}

TEST_F(SelfUpdateChannelTest, HandsOverToTheHelperWhenTheUserRetriesAFailedRelease) {
    writeFile(self_ / "committed.record", recordBytes(old_));
    writeFile(self_ / "failed.record", recordBytes(next_));
    install(kOldExe);
    serve();
    publish(next_, kNewExe);
    fileOps_.available = needed() + 1;
    auto context = start(u"", channelConfig());

    // A user-started run retries the release recorded as failed, instead of holding it back.
    const bool handedOff = check(*context, true);
    const std::vector<std::string> staged = transactions();
    ASSERT_EQ(staged.size(), 1u);
    const fs::path tx = self_ / staged[0];
    // Killed straight away, so the helper does not outlive the test; the assertions read the files
    // it wrote before.
    killProcessesRunning(tx / "worker.exe");

    EXPECT_TRUE(handedOff);
    EXPECT_EQ(file("pending"), staged[0]);
    EXPECT_EQ(readFile(tx / "state"), "HandedOff");  // written by the helper
    EXPECT_EQ(readFile(tx / "next.exe"), kNewExe);
    EXPECT_EQ(readFile(tx / "old.exe"), kOldExe);
    EXPECT_EQ(readFile(tx / "next.record"), recordBytes(next_));
    EXPECT_EQ(readFile(tx / "old.record"), recordBytes(old_));
    EXPECT_FALSE(fs::exists(tx / "download.part"));
    EXPECT_FALSE(fs::exists(tx / "mode"));
    // The installed updater stays old after handoff, since replacing it is the helper's work.
    EXPECT_EQ(readFile(install_ / "Tollane.exe"), kOldExe);
    EXPECT_FALSE(context->noAutoRetry());
    // The run's network state goes to the helper, and through it to the new updater.
    const char* handed = std::getenv("TOLLANE_NETWORK_CONTEXT");
    ASSERT_NE(handed, nullptr);
    const std::optional<NetworkContext> network =
        parseNetworkContext(utf8ToUtf16(handed).value_or(u""));
    ASSERT_TRUE(network.has_value()) << handed;
    EXPECT_EQ(network->mode, ConnectionMode::Direct);
    EXPECT_FALSE(network->ipv4Failed);
}

// A helper that never takes over: it exits at once, or it neither sets the takeover event nor
// exits before the limit. The transaction is aborted and the installed updater checked; a
// timeout over a trusted updater is held back with a notice, every other failure is the run's.
TEST_F(SelfUpdateChannelTest, AHelperThatDoesNotTakeOverAbortsTheTransaction) {
    struct Case {
        const char* what;
        const char* helper;  // a shell script standing in for the helper
        bool trusted;
        std::string error;   // start of the refusal; empty: the check returns false
        std::u16string notice;
    };
    const std::u16string timedOut =
        u"自更新接管超时，已停止本次辅助程序并验证旧版，继续检查游戏更新。";
    // The timed-out rows give the helper 300 ms. Only the trusted row turns a timeout into a
    // notice with noAutoRetry. The other two rows report the wait with its elapsed milliseconds,
    // ending in the exit code or in the timeout text.
    const Case cases[] = {
        {"exits with 3", "#!/bin/sh\nexit 3\n", true, "等待辅助程序接管；耗时毫秒=", u""},
        {"never answers, trusted updater", "#!/bin/sh\nexec sleep 30\n", true, "", timedOut},
        {"never answers, unverified updater", "#!/bin/sh\nexec sleep 30\n", false,
         "等待辅助程序接管；耗时毫秒=", u""},
    };
    serve();
    publish(next_, kNewExe);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(self_);
        install(kOldExe);
        fileOps_.available = needed() + 1;
        SelfUpdateConfig cfg = channelConfig();
        cfg.takeoverLimit = std::chrono::milliseconds(300);
        const std::string script = c.helper;
        // The script text replaces the helper program the context would otherwise start.
        cfg.helperProgram.assign(script.begin(), script.end());
        auto context = start(u"", cfg);
        if (c.trusted)
            writeFile(self_ / "committed.record", recordBytes(old_));

        std::string error;
        bool result = true;
        try {
            result = check(*context);
        } catch (const PatchError& e) {
            error = e.what();
        } catch (const std::runtime_error& e) {
            error = std::string("timeout: ") + e.what();
        }
        const std::vector<std::string> staged = transactions();
        ASSERT_EQ(staged.size(), 1u);
        const fs::path tx = self_ / staged[0];
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_FALSE(result);
            EXPECT_TRUE(context->noAutoRetry());
        } else {
            EXPECT_TRUE(error.starts_with(c.error) || error.starts_with("timeout: " + c.error))
                << error;
            if (std::string(c.helper).find("exit 3") != std::string::npos) {
                EXPECT_TRUE(error.ends_with("；进程退出码=3")) << error;
            } else {
                // An unverified old updater gets no hold-back: the timeout is the run's failure.
                EXPECT_TRUE(error.starts_with("timeout: ")) << error;
                EXPECT_TRUE(error.ends_with("；等待超时")) << error;
            }
        }
        EXPECT_EQ(utf8(context->notice()), utf8(c.notice));
        // Every row aborts the transaction, retains its id, removes pending and leaves the old exe
        // installed.
        EXPECT_EQ(readFile(tx / "state"), "Aborted");
        EXPECT_EQ(file("retained"), staged[0]);
        EXPECT_FALSE(fs::exists(self_ / "pending"));
        EXPECT_EQ(readFile(install_ / "Tollane.exe"), kOldExe);
        // The failure log of the transaction keeps what happened.
        EXPECT_NE(readFile(tx / "failure.log").find("等待辅助程序接管；耗时毫秒="), std::string::npos);
    }
}

#endif  // !_WIN32

}  // namespace
}  // namespace dorevodar

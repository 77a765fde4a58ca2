// The helper as a real Windows process (Tollane.Helper.exe, a GUI-subsystem program), started
// the way the updater starts it: from inside a prepared transaction of an install directory on
// a drive, with its four inherited handles numbered on the command line and the token in the
// pipe. A stand-in (fake_updater) plays the old updater, the new updater and the restored one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/text.h"
#include "platform/process.h"
#include "selfupdate/process_handoff.h"
#include "selfupdate/self_update_context.h"
#include "selfupdate/self_update_store.h"
#include "selfupdate/updater_release_fixture.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;

// Long enough never to be reached by a healthy test; only a broken one waits this long.
constexpr auto kPatience = 60s;
constexpr std::uint32_t kStoppedCode = 92;

std::u16string u16(const fs::path& path) {
    return path.u16string();
}

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string contentOr(const fs::path& path, const std::string& fallback = "<missing>") {
    return fs::exists(path) ? readFile(path) : fallback;
}

// A started process, ended and waited for when the test ends.
struct Process {
    platform::OwnedHandle handle;
    ~Process() {
        if (handle.valid()) {
            platform::terminateProcess(handle.number());
            platform::waitForAny({handle.number()}, kPatience);
        }
    }
    std::uint32_t exitCode() {
        EXPECT_EQ(platform::waitForAny({handle.number()}, kPatience).status,
                  platform::WaitResult::Status::Signalled);
        const platform::ExitCodeResult result = platform::processExitCode(handle.number());
        EXPECT_EQ(result.error, 0u);
        return result.code;
    }
};

class HelperProgramWindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::UpdaterReleaseSigner::available())
            GTEST_SKIP() << "this build embeds a given release key; no private key to sign with";
        install_ = temp_.path() / "game";
        self_ = install_ / ".zarn-update" / "self";
        const std::string fake = readFile(TOLLANE_FAKE_UPDATER);
        // Bytes after a program's image change nothing of what it does.
        oldExe_ = fake + "\nold updater 1.1.5\n";
        newExe_ = fake + "\nnew updater 1.1.6\n";
        fs::create_directories(install_);
        writeFile(install_ / "Tollane.exe", oldExe_);
        oldRelease_ = signer_.release(oldExe_, 1, "1.1.5", "r115");
        newRelease_ = signer_.release(newExe_, 2, "1.1.6", "r116");
        for (const char* name : {"FAKE_NEW_UPDATER", "FAKE_OLD_LINGER", "FAKE_TOKEN",
                                 "FAKE_HELPER_ARGS", "TOLLANE_TEST_HELPER_STOP_AFTER",
                                 "TOLLANE_TEST_HELPER_PARENT_EXIT_MS",
                                 "TOLLANE_TEST_HELPER_READY_MS"})
            environment_.set(name, std::nullopt);
    }

    void TearDown() override {
        // Nothing started by a test outlives it.
        for (const fs::path& program : {txdir() / "worker.exe", install_ / "Tollane.exe"}) {
            EXPECT_TRUE(eventually([&] { return testing::processesRunning(program).empty(); }))
                << program.string() << " still runs";
        }
    }

    // The transaction as the updater prepares it before the handoff.
    void prepare(const char* helperProgram) {
        SelfUpdateStore store;
        const DirectoryChain self = store.openDirectoryChain(u16(self_), true);
        store.writeSignedRecord(self.directory(), u"committed.record", oldRelease_.manifest,
                                oldRelease_.signature);
        txid_ = logTextToUtf8(newTransactionId());
        fs::create_directory(txdir());
        const DirectoryChain tx = store.openDirectoryChain(u16(txdir()), false);
        store.writeSignedRecord(tx.directory(), u"next.record", newRelease_.manifest,
                                newRelease_.signature);
        store.writeSignedRecord(tx.directory(), u"old.record", oldRelease_.manifest,
                                oldRelease_.signature);
        store.writeNewFile(tx.directory(), u"old.exe", oldExe_);
        store.writeNewFile(tx.directory(), u"next.exe", newExe_);
        store.writeNewFile(tx.directory(), u"worker.exe", readFile(helperProgram));
        store.writeStateText(tx.directory(), u"state", u"Prepared");
        store.writeStateText(self.directory(), u"pending", utf8ToUtf16(txid_).value());
    }

    fs::path txdir() const { return self_ / txid_; }
    std::string state() const { return contentOr(txdir() / "state"); }
    std::string installed() const { return readFile(install_ / "Tollane.exe"); }
    std::string record(const char* name) const {
        const std::string bytes = contentOr(self_ / name, "");
        return bytes.size() > 392 ? bytes.substr(392) : "<none>";
    }
    std::string failureLog() const { return contentOr(txdir() / "failure.log", ""); }

    // The installed old updater hands the transaction to worker.exe; returns its exit code.
    std::uint32_t handOff() {
        Process old{startRestrictedProcess(u16(install_ / "Tollane.exe"), u16(install_),
                                           u"handoff " + u16(install_), {})};
        return old.exitCode();
    }

    testing::TempDir temp_;
    testing::ScopedEnvironment environment_;
    testing::UpdaterReleaseSigner signer_;
    fs::path install_;
    fs::path self_;
    std::string oldExe_;
    std::string newExe_;
    testing::SignedRelease oldRelease_;
    testing::SignedRelease newRelease_;
    std::string txid_;
};

TEST_F(HelperProgramWindowsTest, ReplacesTheUpdaterAndCommitsOnceTheNewOneIsReady) {
    prepare(TOLLANE_HELPER_PROGRAM);
    EXPECT_EQ(handOff(), 0u);
    ASSERT_TRUE(eventually([&] { return fs::exists(install_ / "marker-confirmed"); }))
        << "state " << state() << "; log " << failureLog();
    ASSERT_TRUE(eventually([&] { return !fs::exists(self_ / "pending"); }));
    EXPECT_EQ(state(), "Committed");
    EXPECT_EQ(installed(), newExe_);
    EXPECT_EQ(record("committed.record"), newRelease_.manifest);
    EXPECT_EQ(contentOr(self_ / "retained"), txid_);
    // The new updater was started with "--self-resume" and this transaction's id.
    EXPECT_EQ(contentOr(install_ / "marker-resumed"), txid_);
    EXPECT_FALSE(fs::exists(self_ / "failed.record"));
    EXPECT_FALSE(fs::exists(install_ / "marker-recovered"));
    EXPECT_EQ(failureLog(), "");
}

TEST_F(HelperProgramWindowsTest, ANewUpdaterThatDoesNotComeUpIsRolledBack) {
    struct Case {
        const char* newUpdater;
        const char* helper;
        const char* logEnd;
    };
    // Exits before it is ready; or never gets ready and is stopped (TerminateProcess, 92).
    const Case cases[] = {{"exit1", TOLLANE_HELPER_PROGRAM, "；进程退出码=1\r\n"},
                          {"hang", TOLLANE_TEST_HELPER_PROGRAM, "；等待超时\r\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newUpdater);
        // Under Wine a process's handles may outlive it in the process list for a moment.
        ASSERT_TRUE(eventually([&] {
            std::error_code error;
            fs::remove_all(install_ / ".zarn-update", error);
            return !error;
        })) << "the previous case's session lock is still held";
        fs::remove(install_ / "marker-recovered");
        writeFile(install_ / "Tollane.exe", oldExe_);
        prepare(c.helper);
        environment_.set("FAKE_NEW_UPDATER", std::string(c.newUpdater));
        environment_.set("TOLLANE_TEST_HELPER_READY_MS", std::string("1000"));
        EXPECT_EQ(handOff(), 0u);
        // The restored old updater was started with "--self-recovered" and proved the lock.
        ASSERT_TRUE(eventually([&] { return fs::exists(install_ / "marker-recovered"); }))
            << "state " << state() << "; log " << failureLog();
        EXPECT_EQ(state(), "RolledBack");
        EXPECT_EQ(installed(), oldExe_);
        EXPECT_EQ(record("failed.record"), newRelease_.manifest);
        EXPECT_EQ(record("committed.record"), oldRelease_.manifest);
        EXPECT_FALSE(fs::exists(self_ / "pending"));
        EXPECT_EQ(contentOr(self_ / "retained"), txid_);
        const std::string log = failureLog();
        EXPECT_TRUE(log.starts_with("提交前异常：等待新版更新器就绪；耗时毫秒=")) << log;
        EXPECT_TRUE(log.ends_with(c.logEnd)) << log;
        environment_.set("FAKE_NEW_UPDATER", std::nullopt);
        // The restored updater holds the session lock until it ends, and Windows removes no open
        // file: the next case starts once it is gone.
        for (const fs::path& program : {txdir() / "worker.exe", install_ / "Tollane.exe"}) {
            ASSERT_TRUE(eventually([&] { return testing::processesRunning(program).empty(); }))
                << program.string() << " still runs";
        }
    }
}

// The helper ended by TerminateProcess in "Replacing" and in "AwaitingHealth": the installed
// updater is byte for byte one of the two releases, the transaction stays pending, and the next
// normal start settles it by what is installed: the old release back in place keeps the old
// record (and, after "Replacing", no failed record), the new one in place is committed.
TEST_F(HelperProgramWindowsTest, TerminatedInReplacingOrAwaitingHealthIsSettledByTheNextStart) {
    struct Case {
        const char* stopAfter;
        bool newInstalled;
        const char16_t* notice;
    };
    const Case cases[] = {
        {"Replacing", false, u"上次自更新已中断，当前旧版已验证，本次继续检查游戏更新。"},
        {"AwaitingHealth", true, u""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stopAfter);
        fs::remove_all(install_ / ".zarn-update");
        writeFile(install_ / "Tollane.exe", oldExe_);
        prepare(TOLLANE_TEST_HELPER_PROGRAM);
        environment_.set("TOLLANE_TEST_HELPER_STOP_AFTER", std::string(c.stopAfter));
        const fs::path paused = temp_.path() / "helper-paused";
        fs::remove(paused);
        environment_.set("TOLLANE_TEST_HELPER_PAUSED_FILE", paused.string());

        // Started directly, so that the test holds the helper's process handle.
        SelfUpdateStore store;
        const DirectoryChain self = store.openDirectoryChain(u16(self_), false);
        platform::OwnedHandle lock = store.openSessionLock(self);
        Process parent{startRestrictedProcess(u16(TOLLANE_FAKE_UPDATER), u16(install_),
                                              u"exit 0", {})};
        const platform::PipeResult pipe = platform::createPipe();
        platform::OwnedHandle readEnd(pipe.readEnd);
        platform::OwnedHandle writeEnd(pipe.writeEnd);
        std::size_t done = 0;
        platform::writeHandle(writeEnd.number(), txid_.data(), txid_.size(), done);
        platform::OwnedHandle takeover = createManualEvent();
        const std::u16string arguments =
            decimal(parent.handle.number()) + u" " + decimal(lock.number()) + u" " +
            decimal(readEnd.number()) + u" " + decimal(takeover.number());
        Process helper{startRestrictedProcess(u16(txdir() / "worker.exe"), u16(install_),
                                              arguments,
                                              {&parent.handle, &lock, &readEnd, &takeover})};
        // Waits for the pause without reading the state file: the helper could not replace a
        // file this test holds open.
        ASSERT_TRUE(eventually([&] { return contentOr(paused, "") == c.stopAfter; }))
            << "state " << state() << "; log " << failureLog();
        stopProcess(helper.handle);
        EXPECT_EQ(helper.exitCode(), kStoppedCode);
        helper.handle.reset();

        EXPECT_EQ(installed(), c.newInstalled ? newExe_ : oldExe_);
        EXPECT_EQ(fs::exists(txdir() / "next.exe"), !c.newInstalled);
        EXPECT_EQ(record("committed.record"), oldRelease_.manifest);
        EXPECT_EQ(state(), c.stopAfter);
        EXPECT_EQ(contentOr(self_ / "pending"), txid_);
        EXPECT_FALSE(fs::exists(self_ / "retained"));
        EXPECT_FALSE(fs::exists(self_ / "failed.record"));
        EXPECT_EQ(readFile(txdir() / "old.exe"), oldExe_);
        // The lock the helper inherited went with it: ours is the only one left, and the next
        // normal start can take it.
        lock.reset();
        SelfUpdateConfig config;
        config.programPath = u16(install_ / "Tollane.exe");
        config.ownVersion = c.newInstalled ? u"1.1.6" : u"1.1.5";
        {
            SelfUpdateContext next(u16(install_), u"", config);
            ASSERT_NO_THROW(next.settlePendingUpdate());
            EXPECT_EQ(testing::utf8(next.notice()), testing::utf8(c.notice));
        }
        EXPECT_EQ(record("committed.record"),
                  c.newInstalled ? newRelease_.manifest : oldRelease_.manifest);
        EXPECT_FALSE(fs::exists(self_ / "failed.record"));
        EXPECT_EQ(contentOr(self_ / "retained"), txid_);
        EXPECT_FALSE(fs::exists(self_ / "pending"));
        EXPECT_EQ(installed(), c.newInstalled ? newExe_ : oldExe_);
        environment_.set("TOLLANE_TEST_HELPER_STOP_AFTER", std::nullopt);
    }
}

}  // namespace
}  // namespace dorevodar

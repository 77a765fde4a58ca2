// The helper program as a real process, started the way the updater starts it: from inside a
// prepared transaction of a real install directory, with four inherited handles and the token.
// A small stand-in (fake_updater) plays the old updater, the new updater and the restored old
// updater; copies of it with different bytes appended are the two releases.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "helper/run_helper.h"
#include "platform/process.h"
#include "selfupdate/process_handoff.h"
#include "selfupdate/self_update_store.h"
#include "selfupdate/updater_release_fixture.h"
#include "support/forwarding_file_ops.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::processesRunning;
using testing::readFile;
using testing::writeFile;

// Long enough never to be reached by a healthy test; only a broken one waits this long.
constexpr auto kPatience = 30s;

std::u16string u16(const fs::path& path) {
    return path.u16string();
}

// Checks the condition, then sleeps 20 ms between checks until it holds or kPatience has passed. A
// condition that already holds on entry returns true without sleeping. After the deadline, the
// loop makes one last check and then returns false.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A missing file compares as the fallback text, so an assertion on a removed file shows a readable
// value.
std::string contentOr(const fs::path& path, const std::string& fallback = "<missing>") {
    return fs::exists(path) ? readFile(path) : fallback;
}


// Kills every process of `program` until none is left: one may still be starting one more.
void killAll(const fs::path& program) {
    // Each pass kills every process it finds and succeeds only on a pass that finds none. A
    // process started between two passes is caught by the next pass; if processes keep appearing
    // past kPatience, the expectation fails.
    EXPECT_TRUE(eventually([&] {
        const std::vector<int> pids = processesRunning(program);
        for (const pid_t pid : pids)
            ::kill(pid, SIGKILL);
        return pids.empty();
    }));
}

// A started process that is killed and waited for when the test ends.
struct Process {
    // The destructor terminates and reaps any process still held, so a test that stops on a failed
    // assertion does not leave the process running.
    platform::OwnedHandle handle;
    ~Process() {
        if (handle.valid()) {
            platform::terminateProcess(handle.number());
            platform::waitForAny({handle.number()}, kPatience);
        }
    }
    // Waits for the end and returns the exit code.
    std::uint32_t exitCode() {
        // The process must end within kPatience. The exit code is read only after that wait. A
        // nonzero error from processExitCode fails the test, but the code is still returned.
        EXPECT_EQ(platform::waitForAny({handle.number()}, kPatience).status,
                  platform::WaitResult::Status::Signalled);
        const platform::ExitCodeResult result = platform::processExitCode(handle.number());
        EXPECT_EQ(result.error, 0u);
        return result.code;
    }
};

class HelperProgramTest : public ::testing::Test {
  protected:
    // Builds the install directory with the old release as Tollane.exe and signs both releases,
    // each with its own version. The test is skipped when no signing key is available.
    void SetUp() override {
        if (!testing::UpdaterReleaseSigner::available())
            GTEST_SKIP() << "this build embeds a given release key; no private key to sign with";
        install_ = temp_.path() / "game";
        self_ = install_ / ".zarn-update" / "self";
        // Both releases are the fake program's bytes with one differing line appended, so
        // comparing Tollane.exe byte for byte shows which release is installed.
        const std::string fake = readFile(TOLLANE_FAKE_UPDATER);
        oldExe_ = fake + "\nold updater 1.1.5\n";
        newExe_ = fake + "\nnew updater 1.1.6\n";
        fs::create_directories(install_);
        writeFile(install_ / "Tollane.exe", oldExe_);
        // The execute bit lets the fake updater be started from the install directory.
        fs::permissions(install_ / "Tollane.exe", fs::perms::owner_all, fs::perm_options::add);
        oldRelease_ = signer_.release(oldExe_, 1, "1.1.5", "r115");
        newRelease_ = signer_.release(newExe_, 2, "1.1.6", "r116");
        // No display: the helper's box goes to standard error and the failure log.
        environment_.set("DISPLAY", std::nullopt);
        environment_.set("WAYLAND_DISPLAY", std::nullopt);
        // Clears each variable that the fake updater and the test helper read, so a test sets only
        // the ones it needs.
        for (const char* name : {"FAKE_NEW_UPDATER", "FAKE_OLD_LINGER", "FAKE_TOKEN",
                                 "FAKE_HELPER_ARGS", "TOLLANE_TEST_HELPER_STOP_AFTER",
                                 "TOLLANE_TEST_HELPER_PARENT_EXIT_MS",
                                 "TOLLANE_TEST_HELPER_READY_MS"})
            environment_.set(name, std::nullopt);
    }

    // worker.exe is killed first, so the helper cannot start another updater after the updaters
    // have been cleared. The worker is killed only once prepare has set a transaction id.
    void TearDown() override {
        // Nothing started by a test outlives it.
        if (!txid_.empty())
            killAll(txdir() / "worker.exe");
        killAll(install_ / "Tollane.exe");
    }

    // Prepares a transaction the way the updater does before it hands off: the records, a copy
    // of the installed updater, the verified new one and the helper, then "Prepared" and pending.
    void prepare(const char* helperProgram, bool trusted = true) {
        SelfUpdateStore store;
        const DirectoryChain self = store.openDirectoryChain(u16(self_), true);
        // With trusted set, self gets a signed committed.record and the transaction gets an
        // old.record for the old release. Without it, no committed record is written and the
        // transaction's mode marks the old updater as unverified.
        if (trusted)
            store.writeSignedRecord(self.directory(), u"committed.record", oldRelease_.manifest,
                                    oldRelease_.signature);
        // The new id becomes the name of the transaction's directory under self.
        txid_ = logTextToUtf8(newTransactionId());
        fs::create_directory(txdir());
        const DirectoryChain tx = store.openDirectoryChain(u16(txdir()), false);
        store.writeSignedRecord(tx.directory(), u"next.record", newRelease_.manifest,
                                newRelease_.signature);
        if (trusted)
            store.writeSignedRecord(tx.directory(), u"old.record", oldRelease_.manifest,
                                    oldRelease_.signature);
        else
            store.writeStateText(tx.directory(), u"mode", u"v2-unverified");
        store.writeNewFile(tx.directory(), u"old.exe", oldExe_);
        store.writeNewFile(tx.directory(), u"next.exe", newExe_);
        store.writeNewFile(tx.directory(), u"worker.exe", readFile(helperProgram));
        // "Prepared" is written only after every file is in place, and pending is written last. As
        // a result, pending never names a transaction whose files are still being written.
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
    // A missing log reads as "", so a missing log and an empty one compare equal.
    std::string failureLog() const { return contentOr(txdir() / "failure.log", ""); }

    // Runs the stand-in old updater, which hands the transaction to worker.exe; returns its exit
    // code.
    std::uint32_t handOff() {
        // Starts the fake updater with "handoff" and the install path, with no inherited handles.
        // The Process destructor kills it if it is still running.
        Process old{startRestrictedProcess(u16(TOLLANE_FAKE_UPDATER), u16(install_),
                                           u"handoff " + u16(install_), {})};
        return old.exitCode();
    }

    // Gives the helper's four numbers in the order parent, lock, pipe, takeover. Each test that
    // starts the helper directly also passes the same four handles for inheritance, in that order.
    std::string numbers(const platform::OwnedHandle& parent, const platform::OwnedHandle& lock,
                        platform::HandleNumber pipe, platform::HandleNumber takeover) const {
        return std::to_string(parent.number()) + " " + std::to_string(lock.number()) + " " +
               std::to_string(pipe) + " " + std::to_string(takeover);
    }

    // Declared first, temp_ is destroyed after every other member.
    testing::TempDir temp_;
    testing::ScopedEnvironment environment_;
    testing::UpdaterReleaseSigner signer_;
    fs::path install_;
    fs::path self_;
    std::string oldExe_;
    std::string newExe_;
    testing::SignedRelease oldRelease_;
    testing::SignedRelease newRelease_;
    // txid_ stays empty until prepare runs. TearDown uses this to decide whether a worker.exe can
    // exist.
    std::string txid_;
};

// Runs the whole handoff once with signed old records and once in unverified mode. Each round
// wipes the store and writes the old updater again, because the round before replaced it.
TEST_F(HelperProgramTest, ReplacesTheUpdaterAndCommitsOnceTheNewOneIsReady) {
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted old updater" : "unverified old updater");
        fs::remove_all(install_ / ".zarn-update");
        writeFile(install_ / "Tollane.exe", oldExe_);
        fs::remove(install_ / "marker-confirmed");
        prepare(TOLLANE_HELPER_PROGRAM, trusted);

        EXPECT_EQ(handOff(), 0u);
        // Waits first for marker-confirmed and then for pending to go. Only after both are the
        // store and the installed file checked.
        ASSERT_TRUE(eventually([&] { return fs::exists(install_ / "marker-confirmed"); }))
            << "state " << state() << "; log " << failureLog();
        ASSERT_TRUE(eventually([&] { return !fs::exists(self_ / "pending"); }));
        EXPECT_EQ(state(), "Committed");
        EXPECT_EQ(installed(), newExe_);
        // After the commit, committed.record carries the new manifest, and both retained and
        // marker-resumed hold the transaction id.
        EXPECT_EQ(record("committed.record"), newRelease_.manifest);
        EXPECT_EQ(contentOr(self_ / "retained"), txid_);
        EXPECT_EQ(contentOr(install_ / "marker-resumed"), txid_);
        EXPECT_FALSE(fs::exists(self_ / "failed.record"));
        EXPECT_FALSE(fs::exists(install_ / "marker-recovered"));
        EXPECT_EQ(failureLog(), "");
        // The new updater is still startable.
        EXPECT_EQ(fs::status(install_ / "Tollane.exe").permissions() & fs::perms::owner_exec,
                  fs::perms::owner_exec);
    }
}

// With FAKE_NEW_UPDATER set to exit1, the new updater exits with code 1 instead of coming up. The
// helper then restores the old updater, records the new manifest in failed.record and keeps the
// old manifest in committed.record. It also removes pending, while retained still names the
// transaction.
TEST_F(HelperProgramTest, ANewUpdaterThatDoesNotComeUpIsRolledBack) {
    prepare(TOLLANE_HELPER_PROGRAM);
    environment_.set("FAKE_NEW_UPDATER", "exit1");
    EXPECT_EQ(handOff(), 0u);
    ASSERT_TRUE(eventually([&] { return fs::exists(install_ / "marker-recovered"); }))
        << "state " << state() << "; log " << failureLog();
    EXPECT_EQ(state(), "RolledBack");
    EXPECT_EQ(installed(), oldExe_);
    EXPECT_EQ(record("failed.record"), newRelease_.manifest);
    EXPECT_EQ(record("committed.record"), oldRelease_.manifest);
    EXPECT_FALSE(fs::exists(self_ / "pending"));
    EXPECT_EQ(contentOr(self_ / "retained"), txid_);
    const std::string log = failureLog();
    // The log line carries a measured duration, so only its fixed start and its ending with exit
    // code 1 are compared.
    EXPECT_TRUE(log.starts_with("提交前异常：等待新版更新器就绪；耗时毫秒=")) << log;
    EXPECT_TRUE(log.ends_with("；进程退出码=1\r\n")) << log;
}

// The test plays the old updater itself: it holds the session lock and starts a parent that exits
// at once. It also passes a pipe holding the token and a manual event. The helper then exits with
// 0 after a commit and with 2 after a rollback.
TEST_F(HelperProgramTest, ExitCodesOfADirectStart) {
    struct Case {
        const char* what;
        const char* newUpdater;
        std::uint32_t exit;
        const char* finalState;
    };
    for (const Case c : {Case{"healthy", "", 0, "Committed"},
                         Case{"new updater exits 1", "exit1", 2, "RolledBack"}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install_ / ".zarn-update");
        writeFile(install_ / "Tollane.exe", oldExe_);
        prepare(TOLLANE_HELPER_PROGRAM);
        environment_.set("FAKE_NEW_UPDATER", std::string(c.newUpdater));
        SelfUpdateStore store;
        const DirectoryChain self = store.openDirectoryChain(u16(self_), false);
        platform::OwnedHandle lock = store.openSessionLock(self);
        // The parent runs "exit 0", so the helper's wait for the old updater to end is met at
        // once.
        Process parent{startRestrictedProcess(u16(TOLLANE_FAKE_UPDATER), u16(install_),
                                              u"exit 0", {})};
        // The token is written before the helper starts. The write end stays open here, whereas
        // the refusal test closes it.
        const platform::PipeResult tokenPipe = platform::createPipe();
        platform::OwnedHandle readEnd(tokenPipe.readEnd);
        platform::OwnedHandle writeEnd(tokenPipe.writeEnd);
        std::size_t done = 0;
        platform::writeHandle(writeEnd.number(), txid_.data(), txid_.size(), done);
        // Passed as the takeover handle. The last refusal check below and the unexiting-parent
        // test show the helper sets it only after accepting the handoff.
        platform::OwnedHandle event = createManualEvent();
        Process helper{startRestrictedProcess(
            u16(txdir() / "worker.exe"), u16(install_),
            utf8ToUtf16(numbers(parent.handle, lock, readEnd.number(), event.number())).value(),
            {&parent.handle, &lock, &readEnd, &event})};
        EXPECT_EQ(helper.exitCode(), c.exit);
        EXPECT_EQ(state(), c.finalState);
        EXPECT_FALSE(fs::exists(self_ / "pending"));
    }
}

// Each case starts the helper with exactly one thing wrong. The helper must exit 1 and write its
// stop sentence to failure.log. It must also leave state Prepared, the old updater installed and
// pending naming the transaction, and it must never set the takeover event.
TEST_F(HelperProgramTest, RefusesToStartForAnythingButItsOwnTransaction) {
    prepare(TOLLANE_HELPER_PROGRAM);
    SelfUpdateStore store;
    const DirectoryChain self = store.openDirectoryChain(u16(self_), false);
    platform::OwnedHandle lock = store.openSessionLock(self);
    Process parent{startRestrictedProcess(u16(TOLLANE_FAKE_UPDATER), u16(install_), u"exit 0", {})};
    // A lock on a file outside the install directory, for the case whose lock belongs to no
    // transaction of this install.
    writeFile(temp_.path() / "other.lock", "");
    const int otherFile = ::open((temp_.path() / "other.lock").c_str(), O_RDWR | O_CLOEXEC);
    platform::OwnedHandle otherLock(static_cast<platform::HandleNumber>(otherFile));

    struct Case {
        const char* what;
        std::function<std::string()> arguments;  // numbers of the handles below
        std::string token;
        const platform::OwnedHandle* lock;
        std::function<void()> change;  // made before the start, undone after
        std::function<void()> undo;
        const char* sentence;
    };
    // Cases with an arguments function build malformed lines from the real parent and lock
    // numbers. The other cases use numbers() with their own lock.
    const std::string p = std::to_string(parent.handle.number());
    const std::string l = std::to_string(lock.number());
    // Malformed argument counts or forms share one sentence. An unopened handle and handle zero
    // each get their own sentence. A short token and a foreign token share one, and so do the two
    // changed-file rechecks.
    const std::vector<Case> cases = {
        {"three numbers", [&] { return p + " " + l + " 7"; }, txid_, &lock, {}, {},
         "辅助程序参数无效。"},
        {"words that are no numbers", [&] { return p + " " + l + " pipe event"; }, txid_, &lock,
         {}, {}, "辅助程序参数无效。"},
        {"five numbers", [&] { return p + " " + l + " 7 8 9"; }, txid_, &lock, {}, {},
         "辅助程序参数无效。"},
        {"a handle number that is not open", [&] { return p + " 999 7 8"; }, txid_, &lock, {}, {},
         "无法验证继承句柄。"},
        {"handle number zero", [&] { return p + " 0 7 8"; }, txid_, &lock, {}, {},
         "继承句柄参数无效。"},
        {"another file as the lock", {}, txid_, &otherLock, {}, {},
         "继承事务锁不属于当前安装目录。"},
        {"a token of 31 bytes", {}, txid_.substr(0, 31), &lock, {}, {}, "事务令牌无效。"},
        {"another transaction's token", {}, std::string(32, 'A'), &lock, {}, {},
         "事务令牌无效。"},
        {"pending names another transaction", {}, txid_, &lock,
         [&] { writeFile(self_ / "pending", std::string(32, 'B')); },
         [&] { writeFile(self_ / "pending", txid_); }, "待更新事务不匹配。"},
        {"old.exe changed after preparation", {}, txid_, &lock,
         [&] { writeFile(txdir() / "old.exe", oldExe_ + "changed"); },
         [&] { writeFile(txdir() / "old.exe", oldExe_); }, "辅助程序复检失败。"},
        {"the installed updater changed", {}, txid_, &lock,
         [&] { writeFile(install_ / "Tollane.exe", oldExe_ + "changed"); },
         [&] { writeFile(install_ / "Tollane.exe", oldExe_); }, "辅助程序复检失败。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the log each round means the comparison sees only this case's line.
        fs::remove(txdir() / "failure.log");
        if (c.change)
            c.change();
        const platform::PipeResult pipe = platform::createPipe();
        platform::OwnedHandle readEnd(pipe.readEnd);
        platform::OwnedHandle writeEnd(pipe.writeEnd);
        std::size_t done = 0;
        platform::writeHandle(writeEnd.number(), c.token.data(), c.token.size(), done);
        // Closing the write end after the token means a read that wants more bytes than were
        // written ends instead of blocking. This matters for the 31-byte token.
        writeEnd.reset();
        platform::OwnedHandle takeover = createManualEvent();
        const std::string arguments = c.arguments ? c.arguments()
                                                  : numbers(parent.handle, *c.lock,
                                                            readEnd.number(), takeover.number());
        Process helper{startRestrictedProcess(u16(txdir() / "worker.exe"), u16(install_),
                                              utf8ToUtf16(arguments).value(),
                                              {&parent.handle, c.lock, &readEnd, &takeover})};
        EXPECT_EQ(helper.exitCode(), 1u);
        // Without a display the box's text is kept in the transaction's failure log.
        EXPECT_EQ(failureLog(), std::string("辅助程序停止：") + c.sentence + "\r\n");
        // Undo runs before the checks, so the installed file and pending are compared against
        // their prepared values.
        if (c.undo)
            c.undo();
        EXPECT_EQ(state(), "Prepared");
        EXPECT_EQ(installed(), oldExe_);
        EXPECT_EQ(contentOr(self_ / "pending"), txid_);
        // A wait with zero timeout that times out shows the event was never set.
        EXPECT_EQ(platform::waitForAny({takeover.number()}, 0ms).status,
                  platform::WaitResult::Status::TimedOut)
            << "the takeover was confirmed";
    }
}

// Copies the helper into three directories that are not this install's transaction directory: an
// unrelated directory, a lowercase 32-character name under self, and a path ending in self plus
// the id inside another tree. Each copy is run with four arbitrary numbers.
TEST_F(HelperProgramTest, RefusesToRunOutsideATransactionDirectory) {
    prepare(TOLLANE_HELPER_PROGRAM);
    const std::string bytes = readFile(txdir() / "worker.exe");
    const fs::path lowerCase = self_ / std::string(32, 'a');
    for (const fs::path& directory : {temp_.path() / "elsewhere", lowerCase,
                                      temp_.path() / "x" / "self" / txid_}) {
        SCOPED_TRACE(directory.string());
        fs::create_directories(directory);
        writeFile(directory / "worker.exe", bytes);
        fs::permissions(directory / "worker.exe", fs::perms::owner_all, fs::perm_options::add);
        // Standard error is the only place the message can go: the helper knows no
        // transaction directory to log into.
        const std::string command = (directory / "worker.exe").string() + " 1 2 3 4 2>&1";
        // popen runs the command through the shell, so the "2>&1" in it folds standard error into
        // the pipe read here.
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[512];
        // Reads until fread returns 0, which collects all the output up to the helper's exit.
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        // pclose returns the wait status, which WIFEXITED and WEXITSTATUS decode.
        const int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(output.find("辅助程序只能在固定事务目录运行。"), std::string::npos) << output;
        // The helper logs nothing into the directory it was started from.
        EXPECT_FALSE(fs::exists(directory / "failure.log"));
    }
    EXPECT_EQ(installed(), oldExe_);
}

// The parent sleeps instead of exiting, and the variable bounds the helper's wait for it. The
// helper gives up, exits 1 and leaves state HandedOff, the old file and pending unchanged.
TEST_F(HelperProgramTest, AnOldUpdaterThatDoesNotExitKeepsTheFileUntouched) {
    prepare(TOLLANE_TEST_HELPER_PROGRAM);
    environment_.set("TOLLANE_TEST_HELPER_PARENT_EXIT_MS", "300");
    SelfUpdateStore store;
    const DirectoryChain self = store.openDirectoryChain(u16(self_), false);
    platform::OwnedHandle lock = store.openSessionLock(self);
    Process parent{startRestrictedProcess(u16(TOLLANE_FAKE_UPDATER), u16(install_), u"sleep", {})};
    const platform::PipeResult pipe = platform::createPipe();
    platform::OwnedHandle readEnd(pipe.readEnd);
    platform::OwnedHandle writeEnd(pipe.writeEnd);
    std::size_t done = 0;
    platform::writeHandle(writeEnd.number(), txid_.data(), txid_.size(), done);
    platform::OwnedHandle takeover = createManualEvent();
    Process helper{startRestrictedProcess(
        u16(txdir() / "worker.exe"), u16(install_),
        utf8ToUtf16(numbers(parent.handle, lock, readEnd.number(), takeover.number())).value(),
        {&parent.handle, &lock, &readEnd, &takeover})};
    EXPECT_EQ(helper.exitCode(), 1u);
    // Unlike in the refusals, the event is set here: the helper accepted the handoff before it
    // waited for the parent.
    EXPECT_EQ(platform::waitForAny({takeover.number()}, 0ms).status,
              platform::WaitResult::Status::Signalled);
    EXPECT_EQ(failureLog(), "等待旧更新器退出失败；等待结果=258\r\n"
                            "辅助程序停止：旧更新器未退出，尚未替换文件；请关闭后重试。\r\n");
    EXPECT_EQ(state(), "HandedOff");
    EXPECT_EQ(installed(), oldExe_);
    EXPECT_EQ(contentOr(self_ / "pending"), txid_);
}

// The helper killed right after each of its states: the installed updater is byte for byte the
// old or the new release, and the store says which.
TEST_F(HelperProgramTest, KilledAtEachStateLeavesOneOfTheTwoReleases) {
    // stopAfter names the state after which the test helper pauses. The two flags give the
    // expected installed file and committed record at that point.
    struct Case {
        const char* stopAfter;
        bool newInstalled;
        bool newCommitted;
    };
    const Case cases[] = {
        {"HandedOff", false, false},      {"Replacing", false, false},
        {"AwaitingHealth", true, false},  {"CommittedRecord", true, true},
        {"Committed", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stopAfter);
        fs::remove_all(install_ / ".zarn-update");
        writeFile(install_ / "Tollane.exe", oldExe_);
        prepare(TOLLANE_TEST_HELPER_PROGRAM);
        environment_.set("TOLLANE_TEST_HELPER_STOP_AFTER", std::string(c.stopAfter));
        Process old{startRestrictedProcess(u16(TOLLANE_FAKE_UPDATER), u16(install_),
                                           u"handoff " + u16(install_), {})};

        // Stopping at CommittedRecord leaves the state file at AwaitingHealth. That is why the
        // wait also requires committed.record to hold the new manifest when newCommitted is set.
        const std::string expectedState =
            std::string(c.stopAfter) == "CommittedRecord" ? "AwaitingHealth" : c.stopAfter;
        ASSERT_TRUE(eventually([&] {
            return state() == expectedState &&
                   (!c.newCommitted || record("committed.record") == newRelease_.manifest);
        })) << "state " << state();
        // The state is written just before the pause: give the helper the moment it needs to
        // reach it, then kill it (and whatever updater it started) for good.
        std::this_thread::sleep_for(50ms);
        killAll(txdir() / "worker.exe");
        killAll(install_ / "Tollane.exe");
        // Killed before it confirmed the takeover, the helper is seen to exit by the old
        // updater, which gives up (and aborts the transaction, in the real updater).
        EXPECT_EQ(old.exitCode(), std::string(c.stopAfter) == "HandedOff" ? 1u : 0u);

        // Whatever the kill point, the installed file is exactly one of the two releases, and the
        // flag says which.
        const std::string now = installed();
        EXPECT_TRUE(now == oldExe_ || now == newExe_);
        EXPECT_EQ(now == newExe_, c.newInstalled);
        EXPECT_EQ(record("committed.record"),
                  c.newCommitted ? newRelease_.manifest : oldRelease_.manifest);
        EXPECT_EQ(state(), expectedState);
        // The pointer goes only after the state says "Committed": the transaction stays pending
        // for the next start to settle.
        EXPECT_EQ(contentOr(self_ / "pending"), txid_);
        EXPECT_FALSE(fs::exists(self_ / "retained"));
        EXPECT_FALSE(fs::exists(self_ / "failed.record"));
        // The next.exe staged for the replacement is gone exactly when the new one is in place.
        EXPECT_EQ(fs::exists(txdir() / "next.exe"), !c.newInstalled);
        // The old.exe backup stays unchanged at every kill point.
        EXPECT_EQ(readFile(txdir() / "old.exe"), oldExe_);
    }
}

// ---------------------------------------------------------------------------------------------
// restoreOldUpdater in the test's own process, with a file layer that makes the target busy.

class BusyTargetFileOps final : public testing::ForwardingFileOps {
  public:
    // busyMoves is how many moves onto Tollane.exe fail with error_ before the moves start passing
    // through. moves counts every attempted move onto Tollane.exe.
    explicit BusyTargetFileOps(int busyMoves, platform::SystemError error)
        : busyMoves_(busyMoves), error_(error) {}
    int moves = 0;
    // Wraps each directory the store opens, so moves made through it go through the check below.
    platform::SystemError openDirectory(std::u16string_view p,
                                        std::unique_ptr<platform::DirectoryHandle>& out) override {
        std::unique_ptr<platform::DirectoryHandle> directory;
        const platform::SystemError error = inner().openDirectory(p, directory);
        if (error == 0)
            out = std::make_unique<Directory>(*this, std::move(directory));
        return error;
    }

  private:
    // Passes everything on, except that the first moves onto Tollane.exe fail.
    class Directory final : public platform::DirectoryHandle {
      public:
        Directory(BusyTargetFileOps& ops, std::unique_ptr<platform::DirectoryHandle> real)
            : ops_(ops), real_(std::move(real)) {}
        platform::SystemError status(std::u16string_view n, platform::FileStatus& o) override {
            return real_->status(n, o);
        }
        platform::SystemError openRead(std::u16string_view n,
                                       std::unique_ptr<platform::ReadHandle>& o) override {
            return real_->openRead(n, o);
        }
        platform::SystemError createNew(std::u16string_view n, bool p,
                                        std::unique_ptr<platform::WriteHandle>& o) override {
            return real_->createNew(n, p, o);
        }
        platform::SystemError moveTo(std::u16string_view from, platform::DirectoryHandle& target,
                                     std::u16string_view to) override {
            // The short-circuit means moves counts only moves onto Tollane.exe. The first
            // busyMoves of them return error_ without reaching the real directory.
            if (to == u"Tollane.exe" && ops_.moves++ < ops_.busyMoves_)
                return ops_.error_;
            // The target is always a wrapper, because every directory this layer hands out is
            // wrapped. The reference dynamic_cast would throw std::bad_cast otherwise.
            return real_->moveTo(from, *dynamic_cast<Directory&>(target).real_, to);
        }
        platform::SystemError removeFile(std::u16string_view n) override {
            return real_->removeFile(n);
        }
        platform::SystemError createDirectory(std::u16string_view n) override {
            return real_->createDirectory(n);
        }
        platform::SystemError removeDirectory(std::u16string_view n) override {
            return real_->removeDirectory(n);
        }
        // Directories opened below a wrapped one are wrapped too, so moves anywhere in the chain
        // are counted.
        platform::SystemError openDirectory(
            std::u16string_view n, std::unique_ptr<platform::DirectoryHandle>& o) override {
            std::unique_ptr<platform::DirectoryHandle> directory;
            const platform::SystemError error = real_->openDirectory(n, directory);
            if (error == 0)
                o = std::make_unique<Directory>(ops_, std::move(directory));
            return error;
        }
        platform::SystemError list(std::vector<std::u16string>& n) override {
            return real_->list(n);
        }
        platform::SystemError openExclusiveLock(std::u16string_view n,
                                                platform::OwnedHandle& o) override {
            return real_->openExclusiveLock(n, o);
        }

      private:
        BusyTargetFileOps& ops_;
        std::unique_ptr<platform::DirectoryHandle> real_;
    };

    int busyMoves_;
    platform::SystemError error_;
};

// Calls restoreOldUpdater in this process with the busy layer. Five busy tries followed by a
// success restore the old updater in six moves. A target that stays busy fails after six moves,
// and any other error stops after one. On failure, the new updater stays installed and the backup
// keeps its bytes.
TEST_F(HelperProgramTest, RestoreRetriesABusyUpdaterSixTimes) {
    prepare(TOLLANE_HELPER_PROGRAM);
    const SignedUpdaterRecord old{oldRelease_.manifest, oldRelease_.signature,
                                  parseUpdaterManifest(oldRelease_.manifest)};
    struct Case {
        const char* what;
        int busyMoves;
        platform::SystemError error;
        int expectedMoves;
        const char* sentence;  // empty: restored
    };
    const Case cases[] = {
        {"busy for five tries", 5, EBUSY, 6, ""},
        {"busy for good", 100, ETXTBSY, 6, "自动恢复失败，请使用管理员提供的离线恢复包。；系统错误码=26"},
        {"another error ends the tries at once", 100, EIO, 1,
         "自动恢复失败，请使用管理员提供的离线恢复包。；系统错误码=5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(install_ / "Tollane.exe", newExe_);
        BusyTargetFileOps ops(c.busyMoves, c.error);
        SelfUpdateStore store(ops);
        const DirectoryChain tx = store.openDirectoryChain(u16(txdir()), false);
        std::string sentence;
        try {
            // txdir() sits under install/.zarn-update/self, so ancestor(3) of the transaction
            // chain is the install directory.
            restoreOldUpdater(store, tx.ancestor(3), tx.directory(), old, 1ms);
        } catch (const PatchError& error) {
            sentence = error.what();
        }
        EXPECT_EQ(sentence, c.sentence);
        EXPECT_EQ(ops.moves, c.expectedMoves);
        EXPECT_EQ(installed(), sentence.empty() ? oldExe_ : newExe_);
        EXPECT_EQ(readFile(txdir() / "old.exe"), oldExe_);
    }

    // Nothing to do when the old release is in place: no copy is made.
    writeFile(install_ / "Tollane.exe", oldExe_);
    // With zero busy moves, the layer passes every call through unchanged.
    BusyTargetFileOps ops(0, 0);
    SelfUpdateStore store(ops);
    const DirectoryChain tx = store.openDirectoryChain(u16(txdir()), false);
    // Counting the transaction directory's entries before and after the call shows that no copy
    // was staged.
    const auto before = std::distance(fs::directory_iterator(txdir()), fs::directory_iterator());
    restoreOldUpdater(store, tx.ancestor(3), tx.directory(), old, 1ms);
    EXPECT_EQ(std::distance(fs::directory_iterator(txdir()), fs::directory_iterator()), before);
    EXPECT_EQ(ops.moves, 0);

    // A backup that no longer matches its record is not restored.
    writeFile(install_ / "Tollane.exe", newExe_);
    // One appended byte makes the backup differ from its record. The restore then throws and
    // leaves the new updater installed.
    writeFile(txdir() / "old.exe", oldExe_ + "x");
    EXPECT_EQ(testing::patchErrorOf([&] {
                  restoreOldUpdater(store, tx.ancestor(3), tx.directory(), old, 1ms);
              }),
              "旧更新器备份校验失败，需要离线恢复包。");
    EXPECT_EQ(installed(), newExe_);
}

}  // namespace
}  // namespace dorevodar

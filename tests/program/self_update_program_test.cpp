// The self-update end to end: the real Tollane.exe 1.1.5 in a fresh install directory under Xvfb,
// nginx serving the game release and the updater channel (made with tollane-release
// publish-updater), the real helper it carries, and the real 1.1.6 build of the updater
// (tollane-window-next) as the published new release.
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "program/program_fixture.h"

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Clock;
using testing::kClientWidth;
using testing::kRunLimit;
using testing::kWindowLimit;
using testing::processesRunning;
using testing::Program;
using testing::readFile;
using testing::ReleaseCdn;
using testing::ReleaseTree;
using testing::TollaneProgramTest;
using testing::waitFor;
using testing::writeFile;
using testing::XWindow;

constexpr auto kOverwriteTree =
    fs::copy_options::recursive | fs::copy_options::overwrite_existing;

// The retry-update button's centre, in client coordinates.
constexpr int kRetryX = 184 + 48, kRetryY = 352 + 15;

const ReleaseTree kGame = {
    {"Zarn.exe", "#!/bin/sh\necho started >>zarn-started.txt\n"},
    {"data/world.pak", "the world"},
};

bool isTransactionId(const std::string& name) {
    return name.size() == 32 &&
           name.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}


class SelfUpdateProgramTest : public TollaneProgramTest {
  protected:
    void SetUp() override {
        TollaneProgramTest::SetUp();
        if (IsSkipped())
            return;
        oldExe_ = readFile(TOLLANE_WINDOW_PROGRAM);
        newExe_ = readFile(TOLLANE_NEXT_WINDOW_PROGRAM);
        cdn_ = serveCdn();
        cdn_->publish("R1", kGame);
    }

    void TearDown() override {
        if (!IsSkipped())
            stopChain();
    }

    fs::path self() const { return install_ / ".zarn-update" / "self"; }
    std::string installed() const { return readFile(install_ / "Tollane.exe"); }
    std::string contentOr(const fs::path& path, const std::string& fallback = "<missing>") const {
        return fs::exists(path) ? readFile(path) : fallback;
    }
    // The manifest bytes inside a signature record of the self directory.
    std::string recordManifest(const char* name) const {
        const std::string bytes = contentOr(self() / name, "");
        return bytes.size() > 392 ? bytes.substr(392) : "<none>";
    }
    std::string channelManifest() const { return readFile(cdn_->root() / "updater/manifest.json"); }
    std::set<std::string> transactions() const {
        std::set<std::string> names;
        if (fs::exists(self())) {
            for (const auto& entry : fs::directory_iterator(self())) {
                if (isTransactionId(entry.path().filename().string()))
                    names.insert(entry.path().filename().string());
            }
        }
        return names;
    }
    // The one transaction that `before` did not have; empty while there is none.
    std::string newTransaction(const std::set<std::string>& before) const {
        for (const std::string& name : transactions()) {
            if (!before.contains(name))
                return name;
        }
        return {};
    }
    std::string state(const std::string& txid) const {
        return txid.empty() ? "" : contentOr(self() / txid / "state", "");
    }

    // The processes of a self-update: updaters started from the install directory and helpers.
    std::vector<int> chain() const {
        std::vector<int> pids = processesRunning(install_ / "Tollane.exe");
        for (const std::string& txid : transactions()) {
            for (const pid_t pid : processesRunning(self() / txid / "worker.exe"))
                pids.push_back(pid);
        }
        return pids;
    }
    // Waits up to `limit` for every process of the chain to end by itself, then kills the rest
    // (a resumed updater whose helper is gone waits long for its commit, by design). A helper
    // killed just as it starts the restored updater leaves that updater behind, so the killing
    // goes on until no process of the chain is left.
    void stopChain(Clock::duration limit = 0s) {
        waitFor([&] { return chain().empty(); }, limit);
        EXPECT_TRUE(waitFor(
            [&] {
                const std::vector<int> pids = chain();
                for (const pid_t pid : pids)
                    ::kill(pid, SIGKILL);
                return pids.empty();
            },
            30s));
    }

    // A verified 1.1.5: the channel publishes this very build, and one run records it as the
    // committed release (and installs the game).
    void startTrusted(const std::string& options = "") {
        cdn_->publishUpdater(TOLLANE_WINDOW_PROGRAM, "U115", options);
        const auto program = start();
        ASSERT_EQ(program->waitExit(kRunLimit), 0) << output();
        ASSERT_EQ(recordManifest("committed.record"), channelManifest());
        ASSERT_TRUE(transactions().empty());
        fs::remove(install_ / "zarn-started.txt");
    }

    // Waits until the game has been started by whichever updater finished the run.
    ::testing::AssertionResult gameStarted() {
        if (waitFor([&] { return fs::exists(install_ / "zarn-started.txt"); }, kRunLimit))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the game was not started; the programs said:\n"
                                             << output() << "\nlog:\n" << programLog();
    }

    // Checks the finished self-update of transaction `txid` to the 1.1.6 release.
    void expectCommitted(const std::string& txid) {
        EXPECT_EQ(installed(), newExe_);
        EXPECT_EQ(recordManifest("committed.record"), channelManifest());
        EXPECT_FALSE(fs::exists(self() / "pending"));
        EXPECT_EQ(contentOr(self() / "retained"), txid);
        EXPECT_EQ(transactions(), std::set<std::string>{txid});
        EXPECT_EQ(state(txid), "Committed");
        EXPECT_FALSE(fs::exists(self() / "failed.record"));
    }

    std::string oldExe_;
    std::string newExe_;
    std::unique_ptr<ReleaseCdn> cdn_;
};

TEST_F(SelfUpdateProgramTest, ReplacesTheUpdaterAndStartsTheGame) {
    // A verified 1.1.5 keeps its release in the transaction (old.record); an updater the
    // channel never confirmed goes through the unverified transaction.
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "verified 1.1.5" : "unverified 1.1.5");
        if (trusted) {
            ASSERT_NO_FATAL_FAILURE(startTrusted());
        }
        cdn_->publishUpdater(TOLLANE_NEXT_WINDOW_PROGRAM, "U116", trusted ? "" : "--sequence 7");

        const auto old = start();
        // The old updater hands over and closes; the new one finishes the run.
        EXPECT_EQ(old->waitExit(kRunLimit), 0) << output();
        ASSERT_TRUE(gameStarted());
        stopChain(kRunLimit);
        const std::set<std::string> done = transactions();
        ASSERT_EQ(done.size(), 1u);
        expectCommitted(*done.begin());
        EXPECT_TRUE(fs::exists(self() / *done.begin() / (trusted ? "old.record" : "mode")));
        EXPECT_EQ(readFile(install_ / "data/world.pak"), "the world");

        // The next start is the new updater, already current.
        fs::remove(install_ / "zarn-started.txt");
        const auto again = start();
        EXPECT_EQ(again->waitExit(kRunLimit), 0) << output();
        EXPECT_TRUE(fs::exists(install_ / "zarn-started.txt"));
        expectCommitted(*done.begin());

        // Back to a fresh install directory for the second round.
        fs::remove_all(install_);
        fs::create_directories(install_);
        fs::copy_file(TOLLANE_WINDOW_PROGRAM, install_ / "Tollane.exe");
        fs::remove(cdn_->root() / "updater/manifest.json");
        fs::remove(cdn_->root() / "updater/manifest.json.sig");
    }
}

TEST_F(SelfUpdateProgramTest, ANewUpdaterThatDoesNotComeUpIsRolledBackAndHeldBack) {
    ASSERT_NO_FATAL_FAILURE(startTrusted());
    // A "1.1.6" that exits at once: signed and published like any release, with the build
    // metadata line the publisher's tool reads.
    const std::size_t metadataStart = newExe_.find("{\"kind\":\"zarn-updater-build\"");
    ASSERT_NE(metadataStart, std::string::npos);
    const std::string metadata =
        newExe_.substr(metadataStart, newExe_.find('}', metadataStart) + 1 - metadataStart);
    const fs::path broken = work_.path() / "broken" / "Tollane.exe";
    fs::create_directories(broken.parent_path());
    writeFile(broken, "#!/bin/sh\nexit 1\n# " + metadata + "\n");
    cdn_->publishUpdater(broken, "U116broken");

    const auto old = start();
    EXPECT_EQ(old->waitExit(kRunLimit), 0) << output();
    // The helper restores 1.1.5 and starts it for recovery; that one goes on with the game.
    ASSERT_TRUE(gameStarted());
    stopChain(kRunLimit);
    std::set<std::string> done = transactions();
    ASSERT_EQ(done.size(), 1u);
    const std::string first = *done.begin();
    EXPECT_EQ(state(first), "RolledBack");
    EXPECT_EQ(installed(), oldExe_);
    EXPECT_EQ(recordManifest("failed.record"), channelManifest());
    EXPECT_NE(recordManifest("committed.record"), channelManifest());
    EXPECT_FALSE(fs::exists(self() / "pending"));
    EXPECT_NE(programLog().find("已恢复可信旧版更新器，本次继续检查游戏更新。"), std::string::npos)
        << programLog();
    EXPECT_NE(contentOr(self() / first / "failure.log").find("；进程退出码=1"), std::string::npos);

    // The next automatic run holds the failed release back.
    fs::remove(install_ / "zarn-started.txt");
    const auto next = start();
    EXPECT_EQ(next->waitExit(kRunLimit), 0) << output();
    EXPECT_TRUE(fs::exists(install_ / "zarn-started.txt"));
    EXPECT_NE(programLog().find("已暂缓重复安装失败的更新器版本；当前旧版已验证，继续检查游戏更新。"),
              std::string::npos)
        << programLog();
    EXPECT_EQ(transactions(), done);
    EXPECT_EQ(installed(), oldExe_);

    // A run the player starts with "重试更新" installs it again. The game's release is taken
    // away first, so that the automatic run ends with the window open.
    fs::remove(cdn_->root() / "manifest.json");
    fs::remove(cdn_->root() / "manifest.json.sig");
    const auto retry = start();
    const XWindow window = mainWindow(*retry);
    ASSERT_TRUE(showsFailure(*retry, window));
    EXPECT_EQ(transactions(), done);
    display_->click(window, kRetryX, kRetryY);
    EXPECT_EQ(retry->waitExit(kRunLimit), 0) << output();
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string second = newTransaction(done);
            return !second.empty() && state(second) == "RolledBack" &&
                   !fs::exists(self() / "pending");
        },
        kRunLimit))
        << output();
    stopChain();
    EXPECT_EQ(installed(), oldExe_);
}

// Every process of the chain killed at each state of the transaction, then a normal start:
// the install ends with the verified 1.1.5 or the committed 1.1.6, never with an updater that
// neither record describes, and never stuck.
TEST_F(SelfUpdateProgramTest, KilledAtAnyStateEndsWithOneOfTheTwoReleases) {
    ASSERT_NO_FATAL_FAILURE(startTrusted());
    const std::string oldRelease = recordManifest("committed.record");
    cdn_->publishUpdater(TOLLANE_NEXT_WINDOW_PROGRAM, "U116");
    const std::string newRelease = channelManifest();
    const fs::path snapshot = work_.path() / "snapshot";
    fs::copy(install_, snapshot, fs::copy_options::recursive);

    enum class Victim { oldUpdater, helper, newUpdater };
    struct Case {
        const char* what;
        Victim victim;
        // The state to strike in; empty: strike once committed.record holds the new release.
        std::string state;
    };
    const Case cases[] = {
        {"old updater after Prepared", Victim::oldUpdater, "Prepared"},
        {"old updater after the takeover", Victim::oldUpdater, "HandedOff"},
        {"helper in HandedOff", Victim::helper, "HandedOff"},
        {"helper in Replacing", Victim::helper, "Replacing"},
        {"helper in AwaitingHealth", Victim::helper, "AwaitingHealth"},
        {"helper after committed.record", Victim::helper, ""},
        {"helper in Committed", Victim::helper, "Committed"},
        {"new updater before ready", Victim::newUpdater, "AwaitingHealth"},
        {"new updater waiting for commit", Victim::newUpdater, ""},
    };
    // The states in the order a transaction passes them.
    const std::vector<std::string> order = {"Prepared", "HandedOff", "Replacing", "AwaitingHealth",
                                            "Committed"};
    // Not there yet: -1; RolledBack and Aborted come after every other.
    auto rank = [&](const std::string& state) -> std::ptrdiff_t {
        if (state.empty())
            return -1;
        return std::find(order.begin(), order.end(), state) - order.begin();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The moments are short: a try that finds the transaction already past its moment
        // starts again from the same verified 1.1.5.
        bool struck = false;
        std::unique_ptr<Program> old;
        int tries = 0;
        for (; tries < 5 && !struck; ++tries) {
            stopChain();
            fs::remove_all(install_);
            fs::copy(snapshot, install_, fs::copy_options::recursive);
            old = start();
            std::string txid;
            const auto deadline = Clock::now() + kRunLimit;
            while (Clock::now() < deadline) {
                if (txid.empty())
                    txid = newTransaction({});
                const std::string now = state(txid);
                const bool recordIsNew = recordManifest("committed.record") == newRelease;
                const bool moment = c.state.empty() ? recordIsNew : now == c.state;
                const bool past = c.state.empty()
                                      ? false
                                      : rank(now) > rank(c.state) ||
                                            (c.victim == Victim::newUpdater && recordIsNew);
                std::vector<int> victims;
                if (moment) {
                    switch (c.victim) {
                        case Victim::oldUpdater:
                            victims = {old->pid()};
                            break;
                        case Victim::helper:
                            victims = processesRunning(self() / txid / "worker.exe");
                            break;
                        case Victim::newUpdater:
                            victims = processesRunning(install_ / "Tollane.exe");
                            std::erase(victims, old->pid());
                            break;
                    }
                }
                if (moment && !victims.empty()) {
                    for (const pid_t pid : victims)
                        ::kill(pid, SIGKILL);
                    struck = true;
                    break;
                }
                // A moment whose process has already gone (the helper right after "Committed")
                // counts as struck: the files are as a kill there leaves them.
                if (moment && c.victim == Victim::helper && c.state == "Committed") {
                    struck = true;
                    break;
                }
                if (past || (!txid.empty() && now.empty() && !old->running() && chain().empty()))
                    break;
                std::this_thread::sleep_for(1ms);
            }
        }
        ASSERT_TRUE(struck) << "the moment never came; the programs said:\n" << output();
        // The chain goes on as far as it can without the killed process; an old updater whose
        // helper died before the takeover shows the failure and stays open.
        const std::string txid = newTransaction({});
        waitFor(
            [&] {
                return processesRunning(self() / txid / "worker.exe").empty() &&
                       (!old->running() || state(txid) == "Aborted");
            },
            kRunLimit);
        stopChain(3s);

        // A normal start settles whatever was left and ends the run.
        fs::remove(install_ / "zarn-started.txt");
        const auto after = start();
        EXPECT_EQ(after->waitExit(kRunLimit), 0) << output() << "\nlog:\n" << programLog();
        EXPECT_TRUE(gameStarted());
        stopChain(kRunLimit);

        const std::string now = installed();
        ASSERT_TRUE(now == oldExe_ || now == newExe_) << "an updater neither release describes";
        std::cout << c.what << ": struck on try " << tries << ", ends with "
                  << (now == newExe_ ? "the committed 1.1.6" : "the verified 1.1.5") << std::endl;
        EXPECT_EQ(recordManifest("committed.record"), now == newExe_ ? newRelease : oldRelease);
        EXPECT_FALSE(fs::exists(self() / "pending"));
    }
}

TEST_F(SelfUpdateProgramTest, TheChannelCannotReplayOrTamper) {
    // Channels published with the same key into other trees, to be served later: an older
    // sequence, the recorded sequence for other content, and a release for newer bootstraps.
    auto elsewhere = [&](const std::string& id, const std::string& options) {
        const fs::path tree = work_.path() / ("channel-" + id);
        cdn_->publishUpdater(TOLLANE_NEXT_WINDOW_PROGRAM, id, options, tree);
        return tree / "updater";
    };
    const fs::path replay = elsewhere("U116old", "--sequence 2");
    const fs::path reuse = elsewhere("U116same", "--sequence 5");
    const fs::path bootstrap =
        elsewhere("U116boot", "--sequence 6 --minimum-bootstrap-version 1.1.6");
    ASSERT_NO_FATAL_FAILURE(startTrusted("--sequence 5"));
    const std::string committed = recordManifest("committed.record");
    const fs::path channel = cdn_->root() / "updater";

    struct Case {
        const char* what;
        std::function<void()> serve;
    };
    const Case cases[] = {
        {"an older sequence", [&] { fs::copy(replay, channel, kOverwriteTree); }},
        {"the recorded sequence for other content",
         [&] { fs::copy(reuse, channel, kOverwriteTree); }},
        {"a release below its bootstrap version",
         [&] { fs::copy(bootstrap, channel, kOverwriteTree); }},
        {"an executable that does not match its manifest",
         [&] {
             cdn_->publishUpdater(TOLLANE_NEXT_WINDOW_PROGRAM, "U116", "--sequence 7");
             for (const auto& entry : fs::recursive_directory_iterator(cdn_->root() / "releases")) {
                 if (entry.is_regular_file() &&
                     entry.path().string().find("/U116/") != std::string::npos) {
                     std::string bytes = readFile(entry.path());
                     bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
                     writeFile(entry.path(), bytes);
                 }
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.serve();
        cdn_->refresh();
        const auto program = start();
        const XWindow window = mainWindow(*program);
        // The run fails before the game is looked at; nothing changes hands.
        ASSERT_TRUE(showsFailure(*program, window));
        display_->closeWindow(window);
        EXPECT_EQ(program->waitExit(kRunLimit), 0) << output();
        EXPECT_EQ(installed(), oldExe_);
        EXPECT_EQ(recordManifest("committed.record"), committed);
        EXPECT_FALSE(fs::exists(self() / "pending"));
        EXPECT_FALSE(fs::exists(self() / "failed.record"));
        EXPECT_FALSE(fs::exists(install_ / "zarn-started.txt"));
        EXPECT_TRUE(chain().empty());
    }
}

}  // namespace
}  // namespace dorevodar

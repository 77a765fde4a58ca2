// The updater without a window: its arguments, its console output, and whole runs, both in this
// process against nginx and as the real tollane-update program (exit codes, Ctrl-C).
#include "app/headless_updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/build_config.h"
#include "core/patch_error.h"
#include "core/text.h"
#include "selfupdate/self_update_store.h"
#include "support/release_cdn.h"
#include "support/test_support.h"

// Declared so that posix_spawn passes on this process's environment, including the XDG_DATA_HOME
// the fixture sets.
extern char** environ;

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ReleaseCdn;
using testing::ReleaseTree;
using testing::snapshotTree;
using testing::TempDir;
using testing::utf8;
using testing::writeFile;

std::u16string u16(const fs::path& path) {
    return utf8ToUtf16(path.string()).value();
}

// The sentence the updater prints when the install directory's session lock is already held.
constexpr char kLockHeld[] = "此安装目录已有更新事务，或没有写入权限。";

// Everything below `root`, .zarn-update included: "path/" for a directory, "path" = content for
// a file.
std::map<std::string, std::string> everythingBelow(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).generic_string();
        // Directories are recorded with a trailing "/", so empty directories count, and a file and
        // a directory of the same name differ.
        if (entry.is_directory())
            entries[name + "/"] = "";
        else
            entries[name] = readFile(entry.path());
    }
    return entries;
}

// The install directory's session lock, taken as Tollane.exe takes it.
struct HeldSessionLock {
    // Members are initialized in declaration order: store, then chain, then lock; each initializer
    // uses the member before it, so reordering the declarations would use an unconstructed member.
    explicit HeldSessionLock(const fs::path& install)
        : chain(store.openDirectoryChain(selfDirectory(u16(install)), true)),
          lock(store.openSessionLock(chain)) {}
    SelfUpdateStore store;
    DirectoryChain chain;
    // The lock is held as long as this handle lives; destroying the struct gives it back.
    platform::OwnedHandle lock;
};

// The sentence with which taking the install directory's session lock fails, or "" when it
// could be taken (and was released again).
std::string sessionLockRefusal(const fs::path& install) {
    try {
        // When the lock can be taken, it is released again as held goes out of scope at the
        // return.
        HeldSessionLock held(install);
        return "";
    } catch (const PatchError& error) {
        return error.what();
    }
}

// --- arguments -----------------------------------------------------------------------------

TEST(HeadlessArguments, AcceptsTheOptionsAndRefusesEverythingElse) {
    // No arguments give an empty directory, every flag false and no mode.
    const HeadlessOptions none = parseHeadlessArguments({});
    EXPECT_TRUE(none.directory.empty());
    EXPECT_FALSE(none.verbose || none.launch || none.help || none.mode.has_value());

    const HeadlessOptions all =
        parseHeadlessArguments({"--dir", "/opt/游戏", "--verbose", "--launch", "--mode", "ipv4"});
    EXPECT_EQ(utf8(all.directory), "/opt/游戏");
    EXPECT_TRUE(all.verbose);
    EXPECT_TRUE(all.launch);
    EXPECT_EQ(all.mode, ConnectionMode{3});
    EXPECT_TRUE(parseHeadlessArguments({"--help"}).help);

    const struct {
        std::vector<std::string> arguments;
        const char* error;
    } refused[] = {
        {{"--dir"}, "--dir needs a value"},
        {{"--dir", "a", "--dir", "b"}, "--dir given twice"},
        {{"--dir", "\xff"}, "--dir needs a directory (valid UTF-8)"},
        {{"--mode", "IPv4"}, "--mode must be direct, system, auto or ipv4"},
        {{"--mode", "direct", "--mode", "auto"}, "--mode given twice"},
        {{"--quiet"}, "unknown argument --quiet"},
        {{"/opt/game"}, "unknown argument /opt/game"},
    };
    for (const auto& c : refused) {
        try {
            parseHeadlessArguments(c.arguments);
            // A case that is accepted records a failure, and the loop goes on with the next case.
            ADD_FAILURE() << "accepted " << c.error;
        } catch (const HeadlessUsageError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

// --- console output -------------------------------------------------------------------------

TEST(HeadlessOutput, ProgressLinesShowStageObjectAndAmount) {
    // Stage, object and amount are joined by two spaces; an empty object is left out, and so is
    // the amount when the total is 0.
    EXPECT_EQ(utf8(formatProgressLine({u"正在验证线上清单", u"manifest.json", 0, 0})),
              "正在验证线上清单  manifest.json");
    // 5242880 of 10485760 bytes prints as 5.00 MB / 10.00 MB (50%), so an MB here is 1048576
    // bytes.
    EXPECT_EQ(utf8(formatProgressLine({u"正在下载", u"data\\a.pak", 5242880, 10485760})),
              "正在下载  data\\a.pak  5.00 MB / 10.00 MB (50%)");
    EXPECT_EQ(utf8(formatProgressLine({u"连接等待：2 秒后重试", u"", 0, 0})),
              "连接等待：2 秒后重试");
    // A report that overshoots its total still says 100 %.
    EXPECT_EQ(utf8(formatProgressLine({u"s", u"", 20, 10})), "s  0.00 MB / 0.00 MB (100%)");
}

TEST(HeadlessOutput, LiveLinesAreCutToTheTerminalWidthByColumns) {
    // Widths are counted in terminal columns: CJK characters take two, the escape character none,
    // and a character outside the BMP (two UTF-16 units) two.
    EXPECT_EQ(displayWidth(u"abc"), 3u);
    EXPECT_EQ(displayWidth(u"正在验证"), 8u);
    EXPECT_EQ(displayWidth(u"a\x1b"), 1u);
    EXPECT_EQ(displayWidth(u"\U0001F600"), 2u);

    // Seven columns hold only three two-column characters, since a fourth would need eight; in
    // "ab正" with three columns, "ab" takes two and 正 would need two more.
    EXPECT_EQ(utf8(std::u16string(fitToColumns(u"正在验证线上清单", 7))), "正在验");
    EXPECT_EQ(utf8(std::u16string(fitToColumns(u"正在验证线上清单", 8))), "正在验证");
    EXPECT_EQ(utf8(std::u16string(fitToColumns(u"ab正", 3))), "ab");
    EXPECT_EQ(utf8(std::u16string(fitToColumns(u"short", 80))), "short");
    // A surrogate pair is kept whole or left out whole.
    EXPECT_EQ(fitToColumns(u"a\U0001F600b", 2).size(), 1u);
    EXPECT_EQ(fitToColumns(u"a\U0001F600b", 3).size(), 3u);
}

// --- whole runs against nginx ---------------------------------------------------------------

const ReleaseTree kRelease = {
    {"Zarn.exe", "#!/bin/sh\necho started >\"$PWD/launched.txt\"\n"},
    {"data/a.pak", "alpha"},
    {"data/b.pak", "bravo"},
};

// Each test gets its own work directory with an empty install directory, and XDG_DATA_HOME is
// pointed into it, so nothing the run reaches through that variable touches the real user's data.
class HeadlessRunTest : public ::testing::Test {
  protected:
    HeadlessRunTest() : install_(work_.path() / "install") {
        fs::create_directories(install_);
        ::setenv("XDG_DATA_HOME", (work_.path() / "data").c_str(), 1);
    }

    SessionConfig config() const {
        // The CDN is the local server on its own port, trusted through its extra CA file; 20 ms
        // backoffs keep retries short.
        SessionConfig config;
        config.cdnHost = u"localhost";
        config.cdnPort = cdn_.port();
        config.extraCaFile = cdn_.caFile();
        config.firstBackoffMs = 20;
        config.laterBackoffMs = 20;
        return config;
    }

    struct Outcome {
        int code = -1;
        std::string out;
        std::string err;
    };

    // An empty directory defaults to the fixture's install directory; the console writes into
    // string streams, terminal and columns select the live-line output, and the stop flag is never
    // set.
    Outcome run(HeadlessOptions options, bool terminal = false, unsigned columns = 0) {
        if (options.directory.empty())
            options.directory = u16(install_);
        std::ostringstream out;
        std::ostringstream err;
        std::atomic<bool> stop{false};
        HeadlessConsole console{out, err, terminal, columns, &stop};
        const int code = runHeadlessUpdate(options, config(), console);
        return {code, out.str(), err.str()};
    }

    TempDir work_;
    fs::path install_;
    // Declared after work_ and install_; install_ is made from work_ in the constructor, which
    // depends on work_ being declared first.
    ReleaseCdn cdn_{TOLLANE_RELEASE_TOOL, TOLLANE_DEV_PRIVATE_KEY};
};

TEST_F(HeadlessRunTest, UpdatesTheDirectoryAndReportsOnPlainLines) {
    cdn_.publish("R1", kRelease);

    const Outcome first = run({});
    EXPECT_EQ(first.code, kHeadlessSucceeded) << first.err;
    EXPECT_EQ(snapshotTree(install_), kRelease);
    EXPECT_NE(first.out.find("正在验证线上清单  manifest.json\n"), std::string::npos) << first.out;
    EXPECT_TRUE(first.out.ends_with("更新完成：替换 3 个文件，删除 0 个文件。\n")) << first.out;
    // Plain output never redraws, and without --verbose no network report is printed.
    EXPECT_EQ(first.out.find('\r'), std::string::npos);
    EXPECT_EQ(first.out.find("诊断编号"), std::string::npos);
    EXPECT_TRUE(first.err.empty()) << first.err;

    // The second run finds the directory current; with verbose on, a network report is printed for
    // each request.
    HeadlessOptions verbose;
    verbose.verbose = true;
    const Outcome second = run(verbose);
    EXPECT_EQ(second.code, kHeadlessSucceeded);
    EXPECT_TRUE(second.out.ends_with("客户端已经是最新版本。\n")) << second.out;
    // One report per request (manifest and signature), as the network log has them.
    std::size_t reports = 0;
    // Each search starts one character past the last match, so every occurrence is counted once.
    for (std::size_t at = second.out.find("诊断编号：DL-RECEIVED\n"); at != std::string::npos;
         at = second.out.find("诊断编号：DL-RECEIVED\n", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 2u) << second.out;
}

TEST_F(HeadlessRunTest, RedrawsOneLiveLineOnATerminal) {
    cdn_.publish("R1", kRelease);
    const Outcome outcome = run({}, /*terminal=*/true, /*columns=*/30);
    EXPECT_EQ(outcome.code, kHeadlessSucceeded) << outcome.err;
    // "\r\x1b[K" returns the cursor to the line start and erases to the end of the line before the
    // new text.
    EXPECT_NE(outcome.out.find("\r\x1b[K正在验证线上清单"), std::string::npos) << outcome.out;
    // Each drawing of the live line (the text between two redraws) fits the terminal, with
    // one column kept free for the cursor.
    std::size_t at = 0;
    int drawings = 0;
    while ((at = outcome.out.find("\r\x1b[K", at)) != std::string::npos) {
        // Skips the four characters \r, ESC, [ and K.
        at += 4;
        const std::size_t end = outcome.out.find_first_of("\r\n", at);
        // Text that ends at '\n' or at the end of the output is a finished line, not a drawing,
        // and is not checked against the width.
        if (end == std::string::npos || outcome.out[end] != '\r')
            continue;  // a whole line, not a drawing
        const std::string drawn = outcome.out.substr(at, end - at);
        // 29 is the 30 columns less the one kept free for the cursor.
        EXPECT_LE(displayWidth(utf8ToUtf16(drawn).value_or(u"")), 29u) << drawn;
        ++drawings;
    }
    // More than one drawing shows the line really was redrawn.
    EXPECT_GT(drawings, 1);
    EXPECT_TRUE(outcome.out.ends_with("\r\x1b[K更新完成：替换 3 个文件，删除 0 个文件。\n"))
        << outcome.out;
}

TEST_F(HeadlessRunTest, FailurePrintsTheTitleAndTheDiagnosticReport) {
    // The last argument makes the release ask for a newer updater than this one, which reports
    // 1.1.5 below, so the run fails and the install directory stays empty.
    cdn_.publish("R1", kRelease, {}, "1.1.6");
    const Outcome outcome = run({});
    EXPECT_EQ(outcome.code, kHeadlessFailed);
    EXPECT_TRUE(snapshotTree(install_).empty());
    EXPECT_NE(outcome.err.find("更新未完成，请查看下方原因与建议。\n"
                               "此发布需要更高版本的 Zarn 自动更新器，请先人工升级更新器。\n"
                               "更新器版本：1.1.5\n"
                               "诊断编号：DL-LOCAL\n"
                               "本地文件、清单验证或更新事务未完成。\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find('\r'), std::string::npos);
}

TEST_F(HeadlessRunTest, RefusesAnInstallDirectoryWhoseSessionLockIsHeldAndRunsOnceItIsFree) {
    cdn_.publish("R1", kRelease);
    fs::create_directories(install_ / "data");
    writeFile(install_ / "data/a.pak", "old alpha");
    // optional with in_place lets the test release the lock midway through reset().
    std::optional<HeldSessionLock> updater(std::in_place, install_);
    const auto before = everythingBelow(install_);

    // The lock belongs to the open file, so this process's own second open conflicts with the
    // first as another process's would.
    const Outcome refused = run({});
    EXPECT_EQ(refused.code, kHeadlessFailed);
    EXPECT_EQ(refused.err, std::string(kLockHeld) + "\n");
    EXPECT_TRUE(refused.out.empty()) << refused.out;
    // The refused run changes nothing below the install directory, .zarn-update included, and the
    // empty access log shows it made no request.
    EXPECT_EQ(everythingBelow(install_), before);
    EXPECT_EQ(cdn_.accessLog(), "");

    updater.reset();
    const Outcome done = run({});
    EXPECT_EQ(done.code, kHeadlessSucceeded) << done.err;
    EXPECT_EQ(snapshotTree(install_), kRelease);
    // The lock is given back at the end of the run; the self-update records are not touched.
    EXPECT_EQ(sessionLockRefusal(install_), "");
    std::vector<std::string> self;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(install_ / ".zarn-update" / "self"))
        self.push_back(entry.path().filename().string());
    // After a successful run the self directory holds only the lock file.
    EXPECT_EQ(self, std::vector<std::string>{"session.lock"});
}

TEST_F(HeadlessRunTest, LaunchesTheGameOnlyWhenAsked) {
    cdn_.publish("R1", kRelease);
    ASSERT_EQ(run({}).code, kHeadlessSucceeded);
    EXPECT_FALSE(fs::exists(install_ / "launched.txt"));

    HeadlessOptions launch;
    launch.launch = true;
    const Outcome outcome = run(launch);
    EXPECT_EQ(outcome.code, kHeadlessSucceeded) << outcome.err;
    EXPECT_TRUE(outcome.out.ends_with("客户端已经是最新版本。\n已启动 Zarn.exe。\n"))
        << outcome.out;
    // The game runs on its own, so its file is polled for up to ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(install_ / "launched.txt") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(install_ / "launched.txt"));

    // A game that cannot start fails the run after the update stood.
    fs::permissions(install_ / "Zarn.exe",
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    const Outcome refused = run(launch);
    EXPECT_EQ(refused.code, kHeadlessFailed);
    EXPECT_TRUE(refused.out.ends_with("客户端已经是最新版本。\n")) << refused.out;
    EXPECT_EQ(refused.err, "更新完成，但无法启动 Zarn.exe。\n");
}

// --- the real program -----------------------------------------------------------------------

struct ProgramRun {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
};

// The pointers in argv point into words, which is not resized afterwards, so they stay valid for
// the spawn; stdout and stderr go into files created with mode 0600 in dir.
ProgramRun startProgram(const std::vector<std::string>& arguments, const fs::path& dir) {
    ProgramRun run;
    run.out = dir / "stdout.txt";
    run.err = dir / "stderr.txt";
    std::vector<std::string> words = {TOLLANE_UPDATE_PROGRAM};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, run.out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, run.err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

int exitCodeOf(const ProgramRun& run) {
    int status = 0;
    if (::waitpid(run.pid, &status, 0) != run.pid)
        return -1;
    // A death by signal maps to 1000 plus the signal number, so it can never be mistaken for an
    // exit code, which is at most 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

class HeadlessProgramTest : public ::testing::Test {
  protected:
    // The spawned program inherits this environment, so its XDG_DATA_HOME lies in the test's work
    // directory as well.
    HeadlessProgramTest() { ::setenv("XDG_DATA_HOME", (work_.path() / "data").c_str(), 1); }
    TempDir work_;
};

TEST_F(HeadlessProgramTest, UsageErrorsExitWithTwo) {
    const ProgramRun run = startProgram({"--bogus"}, work_.path());
    EXPECT_EQ(exitCodeOf(run), kHeadlessUsage);
    const std::string err = readFile(run.err);
    // Usage errors name the program, give the reason, then print the usage text.
    EXPECT_TRUE(err.starts_with("tollane-update: unknown argument --bogus\nusage:")) << err;
}

TEST_F(HeadlessProgramTest, LocalFailureExitsWithOneAndPrintsTheReport) {
    const fs::path install = work_.path() / "install";
    fs::create_directories(install / ".zarn-update");
    // A journal in this state is reported as invalid, and the run fails without touching it.
    writeFile(install / ".zarn-update/journal.txt", "state=committed\n");
    const ProgramRun run = startProgram({"--dir", install.string()}, work_.path());
    EXPECT_EQ(exitCodeOf(run), kHeadlessFailed);
    const std::string err = readFile(run.err);
    EXPECT_NE(err.find("事务日志状态无效，需要人工检查。\n"), std::string::npos) << err;
    EXPECT_NE(err.find("诊断编号：DL-LOCAL\n"), std::string::npos) << err;
    // The journal is left for someone to look at.
    EXPECT_TRUE(fs::exists(install / ".zarn-update/journal.txt"));
}

TEST_F(HeadlessProgramTest, ALockHeldByAnotherUpdaterExitsWithOneAndChangesNothing) {
    const fs::path install = work_.path() / "install";
    fs::create_directories(install);
    writeFile(install / "Zarn.exe", "game");
    // The lock is held in this process while the spawned program, a separate process, tries to
    // take it.
    std::optional<HeldSessionLock> updater(std::in_place, install);
    const auto before = everythingBelow(install);

    const ProgramRun run = startProgram({"--dir", install.string()}, work_.path());
    EXPECT_EQ(exitCodeOf(run), kHeadlessFailed);
    EXPECT_EQ(readFile(run.err), std::string(kLockHeld) + "\n");
    EXPECT_EQ(everythingBelow(install), before);
}

TEST_F(HeadlessProgramTest, CtrlCStopsTheRunTheDesignedWayAndExitsWith130) {
    // The program talks to the build's CDN host; on a development build that is this machine,
    // where nothing answers on the HTTPS port, so the run is waiting to retry when Ctrl-C comes.
    if (std::u16string_view(build::kCdnHost) != u"localhost")
        GTEST_SKIP() << "the build's CDN host is not this machine";
    const fs::path install = work_.path() / "install";
    fs::create_directories(install);
    const ProgramRun run =
        startProgram({"--dir", install.string(), "--mode", "ipv4"}, work_.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits up to 20 s for the first progress line, which shows the run has begun and holds the
    // lock.
    while (readFile(run.out).find("正在验证线上清单") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(readFile(run.out).find("正在验证线上清单"), std::string::npos);
    // The running program holds the install directory's session lock: a Tollane.exe started
    // now would be turned away.
    EXPECT_EQ(sessionLockRefusal(install), kLockHeld);
    // SIGINT is the signal Ctrl-C sends from a terminal.
    ASSERT_EQ(::kill(run.pid, SIGINT), 0);
    EXPECT_EQ(exitCodeOf(run), kHeadlessInterrupted) << readFile(run.err);
    EXPECT_NE(readFile(run.err).find("已取消更新。\n"), std::string::npos) << readFile(run.err);
    // The cancelling notice goes to stdout and the final cancelled line to stderr; afterwards the
    // install directory is still empty and the lock is free again.
    EXPECT_NE(readFile(run.out).find("正在安全取消，请稍候……\n"), std::string::npos);
    EXPECT_TRUE(snapshotTree(install).empty());
    EXPECT_EQ(sessionLockRefusal(install), "");
}

}  // namespace
}  // namespace dorevodar

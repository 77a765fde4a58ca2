// Crash safety of the install transaction. The install is stopped at every file operation in
// turn (the file layer fails that operation and, for a crash, every later one), then a fresh
// transaction recovers: the install directory must hold exactly the files from before the
// install when the stop came before the commit mark, and exactly the new release after it. A
// second test kills a real child process (SIGKILL, TerminateProcess) in the middle of committing
// large files.
#ifndef _WIN32
#include <stdlib.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_file_ops.h"
#include "install/install_transaction.h"
#include "install_test_support.h"
#include "platform/executable.h"
#include "platform/file_ops.h"
#include "platform/process.h"
#include "support/test_support_os.h"

namespace dorevodar {
namespace {

using testing::FaultFileOps;
using testing::readFile;
using testing::Scenario;
using testing::snapshotDirectories;
using testing::snapshotFiles;
using testing::TempDir;
using testing::u16;
using testing::utf8;
using testing::writeTree;
namespace fs = std::filesystem;

constexpr char16_t kOrigin[] = u"https://cdn.test";
constexpr char kChildEnvironment[] = "TOLLANE_INSTALL_CRASH_CHILD";
constexpr char kChildTest[] = "InstallCrashChild.DISABLED_CommitLargeFiles";

std::size_t commitMarkIndex(const std::vector<std::string>& log) {
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].starts_with("rename ") && (log[i].ends_with("/last-committed.txt") ||
                                               log[i].ends_with("\\last-committed.txt")))
            return i + 1;  // operations are numbered from 1
    }
    return 0;
}

// A temporary directory in memory (/dev/shm) when there is one, else in the temporary folder.
// The stops here are made by the file layer or by SIGKILL, neither of which depends on what the
// disk does with a flush, and hundreds of installs with their flushes run much faster in memory.
class ScratchDir {
  public:
    ScratchDir() {
#ifndef _WIN32
        std::string pattern = "/dev/shm/tollane-crash-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
        else
#endif
            path_ = fallback_.path();
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        if (path_ != fallback_.path())
            testing::removeTree(path_, true);
    }
    const fs::path& path() const { return path_; }

  private:
    TempDir fallback_;
    fs::path path_;
};

// The stops here are about the local files: objects are staged from memory, and the engine is
// never asked for anything.
RequestEngineConfig offlineConfig() {
    RequestEngineConfig config;
    config.allowedHosts = {u"cdn.test"};
    config.gate = std::make_shared<NetworkGate>();
    return config;
}

class CrashTest : public ::testing::Test {
  protected:
    void SetUp() override { root = dir.path() / "game"; }

    // Runs the install through `files`, the objects staged from memory; returns the message of
    // what it threw, or nullopt.
    std::optional<std::string> installThrough(const Scenario& s, platform::FileOps& files) {
        RequestEngine engine(offlineConfig());
        InstallTransaction transaction(
            u16(root), engine, InstallOptions{&files, kOrigin, testing::localFetch(s, kOrigin)});
        try {
            transaction.install(s.manifest, {}, nullptr);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::nullopt;
    }

    void recoverFresh() {
        RequestEngine engine(offlineConfig());
        InstallTransaction(u16(root), engine).recover();
    }

    void resetTo(const std::map<std::string, std::string>& files) {
        testing::removeTree(root);
        writeTree(root, files);
    }

    void stopAtEveryOperation(const Scenario& s, bool exactDirectories);

    ScratchDir dir;
    fs::path root;
    // Originals are backed up by a copy, as on a file system without hard links.
    bool copyBackups = false;
};

// Every crash test runs twice: with the backups as hard links to the originals (where the file
// system has them), and with the copies taken where it has not.
class BackupCrashTest : public CrashTest, public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override {
        CrashTest::SetUp();
        copyBackups = GetParam() == "copy";
    }
};

// The child process test runs on the real disk, where the commit's flushes take real time.
class KillTest : public BackupCrashTest {
  protected:
    void SetUp() override {
        BackupCrashTest::SetUp();
        root = disk.path() / "game";
    }
    TempDir disk;
};

// Directories may stay behind from a rolled-back install (the journal records files only), but
// none may appear that neither state has, and none of the expected state may be missing.
void expectDirectoriesOf(const fs::path& root, const std::set<std::string>& expected,
                         const std::set<std::string>& other) {
    const std::set<std::string> now = snapshotDirectories(root);
    for (const std::string& d : expected)
        EXPECT_TRUE(now.count(d)) << "missing directory " << d;
    for (const std::string& d : now)
        EXPECT_TRUE(expected.count(d) || other.count(d)) << "unexpected directory " << d;
}

// Stops the install of `s` at every file operation in turn, once as a crash and once as a single
// failure, and recovers with a fresh transaction. exactDirectories: the directories must be
// exactly those of the state recovered to; otherwise directories the rolled-back install made
// for new files may stay behind (the journal records files only).
void CrashTest::stopAtEveryOperation(const Scenario& s, bool exactDirectories) {
    // A clean run: how many operations the install makes, and which one is the commit mark.
    resetTo(s.before);
    const auto beforeDirs = snapshotDirectories(root);
    FaultFileOps counting;
    counting.noHardLinks = copyBackups;
    ASSERT_EQ(installThrough(s, counting), std::nullopt);
    ASSERT_EQ(snapshotFiles(root), s.after);
    const auto afterDirs = snapshotDirectories(root);
    const std::vector<std::string> log = counting.log();
    const std::size_t total = log.size();
    const std::size_t mark = commitMarkIndex(log);
    ASSERT_GT(mark, 0u);
    ASSERT_LT(mark, total);
    RecordProperty("operations", static_cast<int>(total));

    for (const auto mode : {FaultFileOps::Mode::Crash, FaultFileOps::Mode::FailOnce}) {
        const bool crash = mode == FaultFileOps::Mode::Crash;
        for (std::size_t n = 1; n <= total; ++n) {
            SCOPED_TRACE((crash ? "crash at operation " : "single failure at operation ") +
                         std::to_string(n) + ": " + log[n - 1]);
            resetTo(s.before);
            FaultFileOps files;
            files.noHardLinks = copyBackups;
            files.arm(mode, n);
            const std::optional<std::string> error = installThrough(s, files);
            // Only the clean-up after the commit mark may fail without failing the install.
            if (n <= mark && crash) {
                EXPECT_TRUE(error.has_value());
            }
            if (n > mark) {
                EXPECT_EQ(error, std::nullopt);
            }
            const bool journalLeft = fs::exists(root / ".zarn-update" / "journal.txt");
            if (!crash && error) {
                // A single failure inside the commit is rolled back at once; only a failed commit
                // mark leaves the journal for the next start.
                EXPECT_EQ(journalLeft, n == mark);
                if (n == mark) {
                    EXPECT_EQ(*error, "文件已安装，但无法写入事务完成标记。");
                }
            }

            ASSERT_NO_THROW(recoverFresh());

            const bool committed = crash ? n > mark : !error.has_value();
            EXPECT_EQ(snapshotFiles(root), committed ? s.after : s.before);
            if (exactDirectories) {
                EXPECT_EQ(snapshotDirectories(root), committed ? afterDirs : beforeDirs);
            } else {
                expectDirectoriesOf(root, committed ? afterDirs : beforeDirs,
                                    committed ? beforeDirs : afterDirs);
            }
            EXPECT_FALSE(fs::exists(root / ".zarn-update" / "journal.txt"));

            // Whatever was left behind does not stand in the way of the next install.
            if (crash) {
                ASSERT_EQ(installThrough(s, platform::systemFileOps()), std::nullopt);
                EXPECT_EQ(snapshotFiles(root), s.after);
                EXPECT_EQ(readFile(root / ".zarn-update" / "last-committed.txt"), s.journal);
            }
        }
    }
}

TEST_P(BackupCrashTest, StopAtEveryFileOperationThenRecover) {
    stopAtEveryOperation(testing::standardScenario(), false);
}

// The file "data" is deleted and a directory of that name made for the new files: a rollback
// removes the directory with everything the install put there and brings the file back.
TEST_P(BackupCrashTest, StopAtEveryFileOperationOfAFileTurnedIntoADirectory) {
    stopAtEveryOperation(testing::fileToDirectoryScenario(), true);
}

// The recovery itself stopped at every file operation: with "data" a directory full of new
// files, the journal present and the originals backed up (a crash at the commit mark), a crash
// anywhere in the rollback leaves a state that the next start still rolls back completely.
INSTANTIATE_TEST_SUITE_P(Backups, BackupCrashTest, ::testing::Values("link", "copy"));

TEST_P(BackupCrashTest, StopTheRecoveryOfAFileTurnedIntoADirectoryAtEveryOperation) {
    const Scenario s = testing::fileToDirectoryScenario();
    resetTo(s.before);
    const auto beforeDirs = snapshotDirectories(root);
    FaultFileOps counting;
    counting.noHardLinks = copyBackups;
    ASSERT_EQ(installThrough(s, counting), std::nullopt);
    const std::size_t mark = commitMarkIndex(counting.log());
    ASSERT_GT(mark, 0u);

    const auto crashedInstall = [&] {
        resetTo(s.before);
        FaultFileOps files;
        files.noHardLinks = copyBackups;
        files.arm(FaultFileOps::Mode::Crash, mark);
        ASSERT_TRUE(installThrough(s, files).has_value());
        ASSERT_TRUE(fs::exists(root / ".zarn-update" / "journal.txt"));
        ASSERT_TRUE(fs::is_directory(root / "data"));
    };
    const auto recoverThrough = [&](FaultFileOps& files) {
        RequestEngine engine(offlineConfig());
        InstallTransaction(u16(root), engine, InstallOptions{&files, kOrigin, {}}).recover();
    };

    crashedInstall();
    FaultFileOps recoveryCount;
    ASSERT_NO_THROW(recoverThrough(recoveryCount));
    const std::vector<std::string> log = recoveryCount.log();
    ASSERT_EQ(snapshotFiles(root), s.before);

    for (std::size_t n = 1; n <= log.size(); ++n) {
        SCOPED_TRACE("recovery crash at operation " + std::to_string(n) + ": " + log[n - 1]);
        crashedInstall();
        FaultFileOps files;
        files.arm(FaultFileOps::Mode::Crash, n);
        EXPECT_THROW(recoverThrough(files), std::exception);

        ASSERT_NO_THROW(recoverFresh());
        EXPECT_EQ(snapshotFiles(root), s.before);
        EXPECT_EQ(snapshotDirectories(root), beforeDirs);
        EXPECT_FALSE(fs::exists(root / ".zarn-update" / "journal.txt"));
    }
}

// --- a real process killed while it commits ----------------------------------------------------

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::uint32_t kBlocksPerFile = 64;  // 4 MiB
constexpr int kCopyWritesPerFile = 4;         // the transaction copies in 1 MiB blocks

std::string block(char seed) {
    std::string bytes(kBlock, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(seed + static_cast<char>(i * 31 % 251));
    return bytes;
}

std::string repeated(const std::string& b, std::uint32_t count) {
    std::string bytes;
    bytes.reserve(b.size() * count);
    for (std::uint32_t i = 0; i < count; ++i)
        bytes += b;
    return bytes;
}

// Two large files replaced, one added, one deleted.
Scenario largeScenario() {
    Scenario s;
    s.before = {
        {"Zarn.exe", repeated(block('a'), kBlocksPerFile)},
        {"data/big1.pak", repeated(block('b'), kBlocksPerFile)},
        {"data/old.bin", repeated(block('c'), kBlocksPerFile / 2)},
    };
    const std::string zarn = repeated(block('A'), kBlocksPerFile);
    const std::string big1 = repeated(block('B'), kBlocksPerFile);
    const std::string big2 = repeated(block('C'), kBlocksPerFile);
    s.manifest =
        testing::manifestOf("large", {
                                         testing::replaceOf("Zarn.exe", "o/zarn", zarn),
                                         testing::replaceOf("data/big1.pak", "o/big1", big1),
                                         testing::deleteOf("data/old.bin"),
                                         testing::replaceOf("data/new/big2.pak", "o/big2", big2),
                                     });
    s.downloads = {zarn, big1, big2};
    s.objects = {{"o/zarn", zarn}, {"o/big1", big1}, {"o/big2", big2}};
    s.after = {{"Zarn.exe", zarn}, {"data/big1.pak", big1}, {"data/new/big2.pak", big2}};
    s.journal =
        "state=committing\n1|Zarn.exe\n1|data/big1.pak\n1|data/old.bin\n0|data/new/big2.pak\n";
    return s;
}

// The child: installs the large release and, at operation `pauseAt` (0: never), writes the
// marker and waits to be killed; with pauseAt 0 it writes the marker when the commit starts and
// goes on at full speed. Runs only when started by the test below.
TEST(InstallCrashChild, DISABLED_CommitLargeFiles) {
    const char* settings = std::getenv(kChildEnvironment);
    if (settings == nullptr)
        GTEST_SKIP() << "started only by KillTest.SigkillDuringTheCommitOfLargeFiles";
    // root|marker|pauseAt|link or copy
    std::vector<std::string> fields;
    std::string rest = settings;
    for (std::size_t bar; (bar = rest.find('|')) != std::string::npos; rest.erase(0, bar + 1))
        fields.push_back(rest.substr(0, bar));
    fields.push_back(rest);
    ASSERT_EQ(fields.size(), 4u);
    const std::string marker = fields[1];
    const std::uint64_t pauseAt = std::stoull(fields[2]);
    // Written aside and renamed, so that the parent never reads a marker half written.
    const auto mark = [&marker](const std::string& text) {
        std::ofstream(marker + ".tmp") << text;
        fs::rename(marker + ".tmp", marker);
    };

    RequestEngine engine(offlineConfig());
    FaultFileOps files;
    files.noHardLinks = fields[3] == "copy";
    files.beforeOperation = [&](std::uint64_t n, const std::string& what) {
        if (n != pauseAt)
            return;
        mark(what);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    };
    bool marked = false;
    const ProgressSink progress = [&](const Progress& line) {
        if (pauseAt == 0 && !marked && line.stage == u"正在安装，不能中断") {
            mark("commit started");
            marked = true;
        }
    };
    const Scenario s = largeScenario();
    InstallTransaction transaction(
        u16(fields[0]), engine, InstallOptions{&files, kOrigin, testing::localFetch(s, kOrigin)});
    transaction.install(s.manifest, progress, nullptr);
    mark("finished");
}

std::map<std::string, std::string> digests(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> result;
    for (const auto& [path, content] : files)
        result[path] = utf8(digestToHex(sha256OfBuffer(content)));
    return result;
}

// The exit code of a child ended by platform::terminateProcess: the signal's number on POSIX,
// the code TerminateProcess is given on Windows.
#ifdef _WIN32
constexpr std::uint32_t kKilledExitCode = 92;
#else
constexpr std::uint32_t kKilledExitCode = 9;  // SIGKILL
#endif

// Starts the child test in a new process, its gtest report written to `report`; returns its
// process handle (kNoHandle when it did not start).
platform::OwnedHandle startChild(const std::string& settings, const fs::path& report) {
    const std::optional<std::u16string> self = platform::executablePath();
    if (!self)
        return {};
    // The child takes its settings from the environment it inherits.
    const std::optional<std::string> previous = testing::environmentVariable(kChildEnvironment);
    testing::setEnvironmentVariable(kChildEnvironment, settings);
    const platform::StartResult started = platform::startChildProcess(
        *self, report.parent_path().u16string(),
        {u"--gtest_filter=" + u16(kChildTest), u"--gtest_also_run_disabled_tests",
         u"--gtest_output=xml:" + report.u16string()},
        {});
    testing::setEnvironmentVariable(kChildEnvironment, previous);
    return platform::OwnedHandle(started.status == platform::StartResult::Status::Started
                                     ? started.process
                                     : platform::kNoHandle);
}

// What the child reported, for a failure message (the report is written when the child ends).
std::string childReport(const fs::path& report) {
    return fs::exists(report) ? readFile(report) : std::string("(the child wrote no report)");
}

TEST_P(KillTest, SigkillDuringTheCommitOfLargeFiles) {
    const Scenario s = largeScenario();

    // The operations of a clean run, to choose where the child stops.
    resetTo(s.before);
    FaultFileOps counting;
    counting.noHardLinks = copyBackups;
    ASSERT_EQ(installThrough(s, counting), std::nullopt);
    ASSERT_TRUE(snapshotFiles(root) == s.after);
    const std::vector<std::string> log = counting.log();
    const std::size_t mark = commitMarkIndex(log);
    ASSERT_GT(mark, 0u);
    const std::string backupTemp = (root / ".zarn-update" / "active-backup.copying").string();
    auto nth = [&](const std::string& prefix, const std::string& suffix, int which) {
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i].starts_with(prefix) && log[i].ends_with(suffix) && --which == 0)
                return i + 1;
        }
        ADD_FAILURE() << "no operation " << prefix << "..." << suffix;
        return std::size_t{0};
    };
    struct Stop {
        const char* name;
        std::size_t at;  // 0: kill as soon as the commit has started
        bool midBackup;
    };
    std::vector<Stop> stops;
    const std::string firstBackup = (root / ".zarn-update" / "active-backup" / "Zarn.exe").string();
    const std::string secondBackup =
        (root / ".zarn-update" / "active-backup" / "data" / "big1.pak").string();
    if (copyBackups) {
        stops = {
            {"in the middle of the first backup",
             nth("write ", backupTemp, kCopyWritesPerFile / 2), true},
            {"in the middle of the second backup",
             nth("write ", backupTemp, kCopyWritesPerFile + kCopyWritesPerFile / 2), true},
        };
    } else {
        stops = {
            {"at the first backup link", nth("hardLink ", " -> " + firstBackup, 1), false},
            {"just after the first backup link", nth("hardLink ", " -> " + firstBackup, 1) + 1,
             false},
            {"just after the second backup link", nth("hardLink ", " -> " + secondBackup, 1) + 1,
             false},
        };
    }
    for (const Stop& stop : std::vector<Stop>{
             {"after the first replacement",
              nth("rename ", " -> " + (root / "Zarn.exe").string(), 1) + 1, false},
             {"at the deletion", nth("removeFile ", (root / "data" / "old.bin").string(), 1), false},
             {"at the commit mark", mark, false},
             {"after the commit mark", mark + 1, false},
             {"as soon as the commit starts", 0, false},
         }) {
        stops.push_back(stop);
    }

    // Compared by digest: the contents are megabytes long.
    const auto beforeDigests = digests(s.before);
    const auto afterDigests = digests(s.after);
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.name);
        resetTo(s.before);
        const fs::path marker = dir.path() / "marker";
        fs::remove(marker);
        const std::string settings = root.string() + "|" + marker.string() + "|" +
                                     std::to_string(stop.at) + "|" + GetParam();
        const fs::path report = dir.path() / "child.xml";
        fs::remove(report);
        const platform::OwnedHandle child = startChild(settings, report);
        ASSERT_TRUE(child.valid());

        bool exited = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
            if (platform::waitForAny({child.number()}, std::chrono::milliseconds(0)).status ==
                platform::WaitResult::Status::Signalled) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(exited) << childReport(report);
        ASSERT_TRUE(fs::exists(marker)) << "the child never reached the stop";
        ASSERT_EQ(platform::terminateProcess(child.number()), 0u);
        ASSERT_EQ(platform::waitForAny({child.number()}, std::chrono::seconds(60)).status,
                  platform::WaitResult::Status::Signalled);
        const platform::ExitCodeResult ended = platform::processExitCode(child.number());
        ASSERT_EQ(ended.error, 0u);
        ASSERT_EQ(ended.code, kKilledExitCode) << childReport(report);
        if (stop.at != 0) {
            EXPECT_EQ(readFile(marker), log[stop.at - 1]);
        }
        if (stop.midBackup) {
            // The copy was cut short; it must never be mistaken for the backup.
            ASSERT_TRUE(fs::exists(backupTemp));
            EXPECT_LT(fs::file_size(backupTemp), kBlock * kBlocksPerFile);
        }

        const bool journalLeft = fs::exists(root / ".zarn-update" / "journal.txt");
        if (stop.at != 0) {
            EXPECT_EQ(journalLeft, stop.at <= mark);
        }
        recoverFresh();
        const bool committed = !journalLeft;
        if (committed) {
            EXPECT_EQ(readFile(root / ".zarn-update" / "last-committed.txt"), s.journal);
        }
        EXPECT_EQ(digests(snapshotFiles(root)), committed ? afterDigests : beforeDigests);
        EXPECT_FALSE(fs::exists(root / ".zarn-update" / "journal.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Backups, KillTest, ::testing::Values("link", "copy"));

}  // namespace
}  // namespace dorevodar

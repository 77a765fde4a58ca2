// The install transaction on real files: planning, staging through the loopback TLS server,
// the commit and its journal, recovery of interrupted commits, and everything that must stop an
// install before a game file is touched.
#include "install/install_transaction.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/patch_error.h"
#include "fault_file_ops.h"
#include "install_test_support.h"
#include "net/network_error.h"
#include "platform/file_ops.h"
#include "support/forwarding_file_ops.h"

namespace dorevodar {
namespace {

using testing::FaultFileOps;
using testing::patchErrorOf;
using testing::readFile;
using testing::Scenario;
using testing::snapshotFiles;
using testing::TempDir;
using testing::u16;
using testing::utf8;
using testing::writeFile;
using testing::writeTree;
namespace fs = std::filesystem;

constexpr char kParentIsLink[] = "更新目标父目录不得是重解析点。";
constexpr char kJournalStateInvalid[] = "事务日志状态无效，需要人工检查。";
constexpr char kJournalEntryInvalid[] = "事务日志项目无效。";

// "<message>|<diagnostic code>" of the PatchError `call` throws.
template <typename Call>
std::string codedErrorOf(Call&& call) {
    try {
        call();
    } catch (const PatchError& error) {
        return std::string(error.what()) + "|" + utf8(error.diagnosticCode);
    } catch (const NetworkError& error) {
        return std::string("<network error> ") + error.what();
    } catch (const std::exception& error) {
        return std::string("<other exception> ") + error.what();
    }
    return "<no exception>";
}

// A file layer whose operation number `n` fails once.
std::unique_ptr<FaultFileOps> failingAt(std::uint64_t n) {
    auto files = std::make_unique<FaultFileOps>();
    files->arm(FaultFileOps::Mode::FailOnce, n);
    return files;
}

// Marks the test skipped, after its other cases ran, when some needed symbolic links that this
// system does not make.
void skipIfCasesNeedLinks(const std::vector<std::string>& withoutLinks) {
    if (withoutLinks.empty())
        return;
    std::string names;
    for (const std::string& name : withoutLinks)
        names += (names.empty() ? "" : "; ") + name;
    GTEST_SKIP() << "the other cases passed; not run: " << names << ": "
                 << testing::kNoSymbolicLinks;
}

class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.reset();
        root = dir.path() / "game";
        fs::create_directories(root);
    }

    InstallResult install(const ReleaseManifest& manifest, const ProgressSink& progress = {},
                          CancelFlag cancel = nullptr, platform::FileOps* files = nullptr) {
        RequestEngine engine(testing::engineConfig(server));
        InstallTransaction transaction(u16(root), engine,
                                       // The scripted server answers connections in order:
                                       // one download at a time keeps the bodies in order.
                                       InstallOptions{files, testing::cdnOrigin(server), {}, 1});
        return transaction.install(manifest, progress, cancel);
    }

    void recover() {
        RequestEngine engine(testing::engineConfig(server));
        InstallTransaction(u16(root), engine).recover();
    }

    // The request targets the server saw, e.g. "GET /objects/a-2 HTTP/1.1".
    std::vector<std::string> requestLines() {
        std::vector<std::string> lines;
        for (const auto& request : server.takeRequests())
            lines.push_back(request.head.substr(0, request.head.find("\r\n")));
        return lines;
    }

    fs::path zarn() const { return root / ".zarn-update"; }

    testing::TlsTestServer& server = testing::TlsTestServer::shared();
    TempDir dir;
    fs::path root;
};

// An original is kept as a second name of the very file that stood at the target (nothing is
// copied), or, where the file system makes no hard links, as a copy; either way the backup holds
// the original bytes after the target was replaced, and is gone from the target's link count.
TEST_F(InstallTest, OriginalsAreBackedUpByHardLinkOrElseByCopy) {
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "no hard links");
        testing::removeTree(root);
        server.reset();
        const Scenario s = testing::standardScenario();
        writeTree(root, s.before);
#ifndef _WIN32
        // The file's identity (Windows' C runtime gives no inode numbers to compare: there the
        // file layer's log below tells a link from a copy).
        struct stat before {};
        ASSERT_EQ(::stat((root / "data" / "a.pak").c_str(), &before), 0);
#endif
        testing::serveDownloads(server, s.downloads);
        FaultFileOps files;
        files.noHardLinks = !links;

        install(s.manifest, {}, nullptr, &files);

        EXPECT_EQ(snapshotFiles(root), s.after);
        const fs::path backup = zarn() / "active-backup" / "data" / "a.pak";
        EXPECT_EQ(readFile(backup), "AAAA-old-content");
#ifndef _WIN32
        struct stat kept {};
        ASSERT_EQ(::stat(backup.c_str(), &kept), 0);
        EXPECT_EQ(kept.st_ino == before.st_ino && kept.st_dev == before.st_dev, links);
#endif
        EXPECT_EQ(fs::hard_link_count(backup), 1u);
        const bool copied = std::any_of(files.log().begin(), files.log().end(), [](const auto& l) {
            return l.starts_with("create ") && l.ends_with("active-backup.copying");
        });
        EXPECT_EQ(copied, !links);
    }
}

TEST_F(InstallTest, ReplacesAddsAndDeletesAndKeepsThePlanAsLastCommitted) {
    const Scenario s = testing::standardScenario();
    writeTree(root, s.before);
    testing::serveDownloads(server, s.downloads);
    std::vector<Progress> lines;

    const InstallResult result =
        install(s.manifest, [&](const Progress& line) { lines.push_back(line); });

    EXPECT_TRUE(result.changed);
    EXPECT_EQ(result.replaced, 3u);
    EXPECT_EQ(result.deleted, 1u);
    EXPECT_EQ(snapshotFiles(root), s.after);
    EXPECT_EQ(requestLines(),
              (std::vector<std::string>{"GET /objects/zarn-2 HTTP/1.1", "GET /objects/a-2 HTTP/1.1",
                                        "GET /objects/level1 HTTP/1.1"}));
    EXPECT_EQ(readFile(zarn() / "last-committed.txt"), s.journal);
    EXPECT_FALSE(fs::exists(zarn() / "journal.txt"));
    EXPECT_FALSE(fs::exists(zarn() / "staging" / "r2"));
    // The originals stay backed up until the next install.
    EXPECT_EQ(snapshotFiles(zarn() / "active-backup"),
              (std::map<std::string, std::string>{{"Zarn.exe", "old game executable"},
                                                  {"data/a.pak", "AAAA-old-content"},
                                                  {"data/old/obsolete.bin", "obsolete"}}));

    // Progress: local checks of the existing replace targets, downloads with overall figures,
    // verification, then the commit of each plan entry.
    const std::uint64_t total =
        s.downloads[0].size() + s.downloads[1].size() + s.downloads[2].size();
    std::vector<std::string> checks;
    std::vector<std::string> installs;
    std::vector<std::string> verifications;
    const Progress* lastDownload = nullptr;
    for (const Progress& line : lines) {
        if (line.stage == u"正在检查本地文件")
            checks.push_back(utf8(line.item));
        else if (line.stage == u"正在安装，不能中断")
            installs.push_back(utf8(line.item));
        else if (line.stage == u"正在验证下载文件")
            verifications.push_back(utf8(line.item) + "@" + std::to_string(line.done) + "/" +
                                    std::to_string(line.total));
        else if (line.stage == u"正在下载")
            lastDownload = &line;
        else
            ADD_FAILURE() << "unexpected stage " << utf8(line.stage);
    }
    EXPECT_EQ(checks, (std::vector<std::string>{"Zarn.exe", "data\\a.pak", "data\\keep.pak"}));
    const std::string t = std::to_string(total);
    EXPECT_EQ(
        verifications,
        (std::vector<std::string>{
            "Zarn.exe@0/" + t, "data\\a.pak@" + std::to_string(s.downloads[0].size()) + "/" + t,
            "data\\maps\\new\\level1.map@" +
                std::to_string(s.downloads[0].size() + s.downloads[1].size()) + "/" + t}));
    ASSERT_NE(lastDownload, nullptr);
    EXPECT_EQ(utf8(lastDownload->item), "data\\maps\\new\\level1.map");
    EXPECT_EQ(lastDownload->done, total);
    EXPECT_EQ(lastDownload->total, total);
    EXPECT_EQ(installs,
              (std::vector<std::string>{"Zarn.exe", "data\\a.pak", "data\\old\\obsolete.bin",
                                        "data\\maps\\new\\level1.map"}));
}

TEST_F(InstallTest, UpToDateFilesNeedNoDownloadAndNoJournal) {
    const Scenario s = testing::standardScenario();
    writeTree(root, s.before);
    testing::serveDownloads(server, s.downloads);
    install(s.manifest);
    requestLines();

    // A new release over the installed one: the next install cleans the previous backups even
    // when it has nothing to do, and leaves the commit record alone.
    const InstallResult again = install(testing::standardScenario("r3").manifest);
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(again.replaced, 0u);
    EXPECT_EQ(again.deleted, 0u);
    EXPECT_TRUE(requestLines().empty());
    EXPECT_EQ(snapshotFiles(root), s.after);
    EXPECT_FALSE(fs::exists(zarn() / "journal.txt"));
    EXPECT_EQ(readFile(zarn() / "last-committed.txt"), s.journal);
    EXPECT_FALSE(fs::exists(zarn() / "active-backup"));
}

// Every failure before the commit leaves the game's files as they were, no journal and no
// commit record.
struct EarlyFailure {
    const char* name;
    std::vector<testing::ScriptedResponse> responses;
    // Sets the cancellation flag when the install reports this stage for this item.
    const char16_t* cancelAtStage;
    const char16_t* cancelAtItem;
    std::string expected;
};

TEST_F(InstallTest, FailuresBeforeTheCommitLeaveTheGameFilesUntouched) {
    const Scenario s = testing::standardScenario();
    const std::string& zarnBody = s.downloads[0];
    testing::ScriptedResponse slow;
    slow.send("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\nAAAA").trickle("x", 12, 200);
    const std::vector<EarlyFailure> cases = {
        {"digest mismatch",
         {testing::okResponse(std::string(zarnBody.size(), 'x'))},
         nullptr,
         nullptr,
         "下载文件的 SHA-256 与签名清单不一致，已阻止安装。|DL-I001"},
        {"declared length differs",
         {testing::okResponse(zarnBody.substr(1))},
         nullptr,
         nullptr,
         "CDN 文件长度与允许大小不一致。|DL-I001"},
        {"cancelled before the first download",
         {},
         u"正在检查本地文件",
         u"Zarn.exe",
         "用户已取消更新。|"},
        {"cancelled after the first download",
         {testing::okResponse(zarnBody)},
         u"正在验证下载文件",
         u"Zarn.exe",
         "用户已取消更新。|"},
        {"cancelled during a download",
         {testing::okResponse(zarnBody), slow},
         u"正在下载",
         u"data\\a.pak",
         "<network error> "},
    };
    for (const EarlyFailure& c : cases) {
        SCOPED_TRACE(c.name);
        testing::removeTree(root);
        writeTree(root, s.before);
        server.reset();
        server.script(c.responses);
        std::atomic<bool> cancel{false};
        const ProgressSink progress = [&](const Progress& line) {
            if (c.cancelAtStage != nullptr && line.stage == c.cancelAtStage &&
                line.item == c.cancelAtItem)
                cancel = true;
        };
        std::string error = codedErrorOf([&] { install(s.manifest, progress, &cancel); });
        if (error.starts_with("<network error> "))
            error = "<network error> ";
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(snapshotFiles(root), s.before);
        EXPECT_FALSE(fs::exists(zarn() / "journal.txt"));
        EXPECT_FALSE(fs::exists(zarn() / "last-committed.txt"));
        EXPECT_FALSE(fs::exists(zarn() / "active-backup"));
    }
}

// A small tmpfs mounted for one test; needs the right to mount.
class Tmpfs {
  public:
    Tmpfs(const fs::path& where, const char* options) : where_(where) {
        fs::create_directories(where_);
        const std::string command = "mount -t tmpfs -o " + std::string(options) + " tmpfs '" +
                                    where_.string() + "' 2>/dev/null";
        mounted_ = std::system(command.c_str()) == 0;
    }
    ~Tmpfs() {
        if (mounted_)
            std::system(("umount '" + where_.string() + "'").c_str());
    }
    bool mounted() const { return mounted_; }

  private:
    fs::path where_;
    bool mounted_ = false;
};

TEST_F(InstallTest, FullDiskWhileStagingLeavesTheGameFilesUntouched) {
    const Tmpfs disk(root, "size=512k");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::map<std::string, std::string> before = {{"Zarn.exe", "old"}};
    writeTree(root, before);
    const std::string block(64 * 1024, 'z');
    server.script({testing::repeatedResponse(block, 16)});  // 1 MiB onto a 512 KiB disk
    ReleaseManifest manifest = testing::manifestOf(
        "r1",
        {testing::replaceOf("Zarn.exe", "objects/zarn", std::string(16 * block.size(), 'z'))});

    EXPECT_EQ(codedErrorOf([&] { install(manifest); }),
              "磁盘空间不足，请释放游戏所在磁盘的空间后重试。|DL-D001");
    EXPECT_EQ(snapshotFiles(root), before);
    EXPECT_FALSE(fs::exists(zarn() / "journal.txt"));
}

TEST_F(InstallTest, ReleaseIdsOfDotsStayInsideTheStagingDirectory) {
    EXPECT_EQ(InstallTransaction::stagingDirectoryName(u"."), u"~1");
    EXPECT_EQ(InstallTransaction::stagingDirectoryName(u".."), u"~2");
    EXPECT_EQ(InstallTransaction::stagingDirectoryName(u"..."), u"~3");
    EXPECT_EQ(InstallTransaction::stagingDirectoryName(u"1.0.2"), u"1.0.2");
    EXPECT_EQ(InstallTransaction::stagingDirectoryName(u".r"), u".r");

    for (const char* id : {".", ".."}) {
        SCOPED_TRACE(id);
        testing::removeTree(root);
        const Scenario s = testing::standardScenario(id);
        writeTree(root, s.before);
        // What clean-up of ".zarn-update/staging/." or "/.." would have wiped.
        writeTree(zarn(), {{"self/record.txt", "self-update record"},
                           {"staging/other-release/object.bin", "another release"}});
        const std::string name = utf8(InstallTransaction::stagingDirectoryName(u16(id)));

        // A refused download is made in the release's own staging directory, and its bytes are
        // dropped there rather than continued by the next run...
        server.reset();
        server.script({testing::okResponse(std::string(s.downloads[0].size(), 'x'))});
        EXPECT_EQ(codedErrorOf([&] { install(s.manifest); }),
                  "下载文件的 SHA-256 与签名清单不一致，已阻止安装。|DL-I001");
        EXPECT_TRUE(fs::is_directory(zarn() / "staging" / name));
        EXPECT_FALSE(fs::exists(zarn() / "staging" / name / "Zarn.exe.part."));

        // ...and the next install of the release cleans only that directory.
        server.reset();
        testing::serveDownloads(server, s.downloads);
        EXPECT_TRUE(install(s.manifest).changed);
        EXPECT_EQ(snapshotFiles(root), s.after);
        EXPECT_EQ(readFile(zarn() / "self/record.txt"), "self-update record");
        EXPECT_EQ(readFile(zarn() / "staging/other-release/object.bin"), "another release");
        EXPECT_FALSE(fs::exists(zarn() / "staging" / name));
    }
}

// Links and directories where files or plain directories belong stop the install before a
// file is deleted or replaced; a link is never followed.
TEST_F(InstallTest, LinksInTheWayStopTheInstallBeforeAnythingIsDeleted) {
    const Scenario s = testing::standardScenario();
    const fs::path outside = dir.path() / "outside";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"staging directory is a link",
         [&] {
             fs::create_directories(zarn());
             testing::symlinkOrThrow(outside, zarn() / "staging", true);
         },
         kParentIsLink},
        {"release staging directory is a link",
         [&] {
             fs::create_directories(zarn() / "staging");
             testing::symlinkOrThrow(outside, zarn() / "staging" / "r2", true);
         },
         kParentIsLink},
        {"link inside the release staging directory",
         [&] {
             fs::create_directories(zarn() / "staging" / "r2" / "data");
             writeFile(zarn() / "staging" / "r2" / "data" / "a.pak.part.", "partial");
             testing::symlinkOrThrow(outside, zarn() / "staging" / "r2" / "data" / "maps", true);
         },
         "拒绝清理包含重解析点的更新目录。"},
        {"backup directory is a link",
         [&] {
             fs::create_directories(zarn());
             testing::symlinkOrThrow(outside, zarn() / "active-backup", true);
         },
         kParentIsLink},
        {"target is a link",
         [&] {
             fs::remove(root / "data" / "a.pak");
             testing::symlinkOrThrow(outside / "victim.txt", root / "data" / "a.pak");
         },
         "更新目标不得是重解析点。"},
        {"target is a directory",
         [&] {
             fs::remove(root / "Zarn.exe");
             fs::create_directories(root / "Zarn.exe");
         },
         "清单文件目标实际是目录。"},
        {"parent of a target is a link",
         [&] {
             fs::rename(root / "data", outside / "data");
             testing::symlinkOrThrow(outside / "data", root / "data", true);
         },
         kParentIsLink},
    };
    std::vector<std::string> withoutLinks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::removeTree(root);
        testing::removeTree(outside);
        writeTree(outside, {{"victim.txt", "outside the install directory"}});
        writeTree(root, s.before);
        try {
            c.arrange();
        } catch (const testing::NoSymbolicLinks&) {
            withoutLinks.push_back(c.name);
            continue;
        }
        const auto gameBefore = snapshotFiles(root);
        const auto outsideBefore = snapshotFiles(outside);
        server.reset();
        testing::serveDownloads(server, s.downloads);

        EXPECT_EQ(patchErrorOf([&] { install(s.manifest); }), c.expected);
        EXPECT_EQ(snapshotFiles(root), gameBefore);
        EXPECT_EQ(snapshotFiles(outside), outsideBefore);
        EXPECT_FALSE(fs::exists(zarn() / "journal.txt"));
    }
    skipIfCasesNeedLinks(withoutLinks);
}

TEST_F(InstallTest, RecoverRollsAnInterruptedCommitBack) {
    writeTree(root, {{"Zarn.exe", "untouched original"},
                     {"data/a.pak", "installed by the interrupted commit"},
                     {"data/new/added.pak", "added by the interrupted commit"}});
    writeTree(zarn(), {{"active-backup/data/a.pak", "original a"}});
    // The last line has no line feed: it counts all the same.
    writeFile(zarn() / "journal.txt",
              "state=committing\n1|data/a.pak\n0|data/new/added.pak\n1|Zarn.exe");

    recover();

    EXPECT_EQ(snapshotFiles(root),
              (std::map<std::string, std::string>{{"Zarn.exe", "untouched original"},
                                                  {"data/a.pak", "original a"}}));
    EXPECT_FALSE(fs::exists(zarn() / "journal.txt"));
    EXPECT_FALSE(fs::exists(zarn() / "active-backup" / "data" / "a.pak"));

    // Nothing to recover: nothing happens, and no directory is made.
    testing::removeTree(zarn());
    recover();
    EXPECT_FALSE(fs::exists(zarn()));
}

// A release that deletes the file "data" and adds files below a directory of that name: a
// failure in the commit takes the new directory away again and restores the file.
TEST_F(InstallTest, FileTurnedIntoADirectoryIsRolledBackAndInstallsAgain) {
    const Scenario s = testing::fileToDirectoryScenario();
    writeTree(root, s.before);
    const auto directoriesBefore = testing::snapshotDirectories(root);
    testing::serveDownloads(server, s.downloads);
    // The last file cannot be put in place: "data" is a directory holding "x.pak" and "sub".
    const std::string last = utf8(u16(root / "data" / "sub" / "y.pak"));
    FaultFileOps files;
    files.refuse = [&](const std::string& what) {
        return what.starts_with("rename ") && what.ends_with(" -> " + last);
    };

    EXPECT_EQ(patchErrorOf([&] { install(s.manifest, {}, nullptr, &files); }),
              "替换客户端文件失败，文件可能仍在使用中。");
    EXPECT_EQ(snapshotFiles(root), s.before);
    EXPECT_EQ(testing::snapshotDirectories(root), directoriesBefore);
    EXPECT_FALSE(fs::exists(zarn() / "journal.txt"));

    // Without the failure the release installs, and installing it again (as every later start
    // does) finds nothing to do: the deleted file is gone, its directory is the release's own.
    server.reset();
    testing::serveDownloads(server, s.downloads);
    EXPECT_TRUE(install(s.manifest).changed);
    EXPECT_EQ(snapshotFiles(root), s.after);
    EXPECT_FALSE(install(s.manifest).changed);
    EXPECT_EQ(snapshotFiles(root), s.after);

    // The same state left by a crash, with a file of the player's own in the new directory:
    // it cannot be told from data the rollback may remove, so recovery stops and keeps it.
    testing::removeTree(root / "data");
    writeTree(root, {{"data/x.pak", "x pak"}, {"data/player.sav", "the player's own"}});
    writeTree(zarn(), {{"active-backup/data", "a plain file named data"},
                       {"journal.txt", "state=committing\n1|data\n0|data/x.pak\n"}});
    EXPECT_EQ(patchErrorOf([&] { recover(); }), "无法移除未完成事务文件。");
    EXPECT_EQ(readFile(root / "data" / "player.sav"), "the player's own");
    EXPECT_EQ(readFile(zarn() / "active-backup" / "data"), "a plain file named data");
    EXPECT_TRUE(fs::exists(zarn() / "journal.txt"));

    // Without the player's file the same state rolls back, whichever order the journal gives
    // the deleted file and the file added below its name.
    for (const char* journal :
         {"state=committing\n1|data\n0|data/x.pak\n", "state=committing\n0|data/x.pak\n1|data\n"}) {
        SCOPED_TRACE(journal);
        testing::removeTree(root / "data");
        writeTree(root, {{"data/x.pak", "x pak"}});
        writeTree(zarn(),
                  {{"active-backup/data", "a plain file named data"}, {"journal.txt", journal}});
        recover();
        EXPECT_EQ(readFile(root / "data"), "a plain file named data");
        EXPECT_FALSE(fs::exists(zarn() / "journal.txt"));
    }
}

// A game directory, or one below the backups, swapped for a link before the next start: the
// recovery refuses with the sentences the install uses, before it changes anything, and
// nothing outside the install directory is deleted or moved.
TEST_F(InstallTest, RecoverRefusesLinksInsteadOfFollowingThem) {
    const fs::path outside = dir.path() / "outside";
    const fs::path backups = zarn() / "active-backup";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"game directory is a link",
         [&] {
             testing::symlinkOrThrow(outside, root / "data", true);
             writeTree(backups, {{"data/a.pak", "original a"}});
         },
         kParentIsLink},
        {"backup directory below the backups is a link",
         [&] {
             writeTree(root, {{"data/a.pak", "installed a"}, {"data/new.pak", "installed new"}});
             fs::create_directories(backups);
             testing::symlinkOrThrow(outside, backups / "data", true);
         },
         kParentIsLink},
        {"target is a link",
         [&] {
             writeTree(root, {{"data/a.pak", "installed a"}});
             testing::symlinkOrThrow(outside / "new.pak", root / "data" / "new.pak");
             writeTree(backups, {{"data/a.pak", "original a"}});
         },
         "更新目标不得是重解析点。"},
        {"backup is a link",
         [&] {
             writeTree(root, {{"data/a.pak", "installed a"}, {"data/new.pak", "installed new"}});
             fs::create_directories(backups / "data");
             testing::symlinkOrThrow(outside / "a.pak", backups / "data" / "a.pak");
         },
         "更新目标不得是重解析点。"},
    };
    const std::string journal = "state=committing\n1|data/a.pak\n0|data/new.pak\n";
    std::vector<std::string> withoutLinks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::removeTree(root);
        testing::removeTree(outside);
        writeTree(outside, {{"a.pak", "outside a"}, {"new.pak", "outside new"}});
        writeTree(root, {{"Zarn.exe", "game"}});
        writeTree(zarn(), {{"journal.txt", journal}});
        try {
            c.arrange();
        } catch (const testing::NoSymbolicLinks&) {
            withoutLinks.push_back(c.name);
            continue;
        }
        const auto gameBefore = snapshotFiles(root);
        const auto backupsBefore = snapshotFiles(backups);
        const auto outsideBefore = snapshotFiles(outside);

        EXPECT_EQ(patchErrorOf([&] { recover(); }), c.expected);
        EXPECT_EQ(snapshotFiles(outside), outsideBefore);
        EXPECT_EQ(snapshotFiles(root), gameBefore);
        EXPECT_EQ(snapshotFiles(backups), backupsBefore);
        EXPECT_EQ(readFile(zarn() / "journal.txt"), journal);
    }
    skipIfCasesNeedLinks(withoutLinks);
}

// Manifest paths that end in ".part" install beside the files whose staged downloads once had
// those names, in either order.
TEST_F(InstallTest, PathsEndingInPartInstallBesideTheirNamesakes) {
    const std::vector<std::vector<std::string>> releases = {
        {"x", "x.part"}, {"x.part", "x"}, {"y", "y.part/z"}, {"y.part/z", "y"}};
    for (const auto& paths : releases) {
        SCOPED_TRACE(paths[0] + " then " + paths[1]);
        testing::removeTree(root);
        writeTree(root, {{"Zarn.exe", "game"}});
        std::vector<ManifestFile> files;
        std::vector<std::string> bodies;
        std::map<std::string, std::string> after = {{"Zarn.exe", "game"}};
        for (const std::string& path : paths) {
            const std::string body = "content of " + path;
            files.push_back(testing::replaceOf(path, "objects/" + path, body));
            bodies.push_back(body);
            after[path] = body;
        }
        server.reset();
        testing::serveDownloads(server, bodies);
        const ReleaseManifest manifest = testing::manifestOf("r1", std::move(files));

        const InstallResult result = install(manifest);
        EXPECT_EQ(result.replaced, 2u);
        EXPECT_EQ(snapshotFiles(root), after);
        EXPECT_FALSE(fs::exists(zarn() / "staging" / "r1"));
    }
}

TEST_F(InstallTest, UnreadableJournalsStopEveryRunUntilRemoved) {
    struct Case {
        std::string journal;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", kJournalStateInvalid},
        {"state=committed\n1|Zarn.exe\n", kJournalStateInvalid},
        {"State=committing\n", kJournalStateInvalid},
        {"state=committing\n1|\n", kJournalEntryInvalid},
        {"state=committing\n1Zarn.exe\n", kJournalEntryInvalid},
        {"state=committing\n\n0|Zarn.exe\n", kJournalEntryInvalid},
        {"state=committing\n0|data/\xC3(.pak\n", "事务日志 UTF-8 无效。"},
        {"state=committing\n0|../outside.txt\n", "清单路径包含空段、点段或上级目录。"},
        {"state=committing\n0|/etc/passwd\n", "清单路径不得是绝对路径、UNC 路径或 ADS。"},
    };
    const Scenario s = testing::standardScenario();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.journal);
        testing::removeTree(root);
        writeTree(root, s.before);
        writeTree(zarn(), {{"journal.txt", c.journal}});
        EXPECT_EQ(patchErrorOf([&] { recover(); }), c.expected);
        EXPECT_EQ(patchErrorOf([&] { install(s.manifest); }), c.expected);
        EXPECT_EQ(snapshotFiles(root), s.before);
        EXPECT_EQ(readFile(zarn() / "journal.txt"), c.journal);
    }

    testing::removeTree(zarn());
    fs::create_directories(dir.path() / "elsewhere");
    if (!testing::createSymbolicLink(dir.path() / "elsewhere", zarn(), true))
        GTEST_SKIP() << "the journals passed; the linked update directory did not run: "
                     << testing::kNoSymbolicLinks;
    EXPECT_EQ(patchErrorOf([&] { recover(); }), kParentIsLink);
}

TEST_F(InstallTest, JournalIsOnDiskBeforeTheFirstOriginalIsBackedUp) {
    const Scenario s = testing::standardScenario();
    writeTree(root, s.before);
    testing::serveDownloads(server, s.downloads);
    FaultFileOps files;
    std::string journalAtFirstBackup = "<no backup made>";
    files.beforeOperation = [&](std::uint64_t, const std::string& what) {
        const bool backup = (what.starts_with("create ") && what.ends_with("active-backup.copying")) ||
                            what.starts_with("hardLink ");
        if (backup && journalAtFirstBackup == "<no backup made>") {
            journalAtFirstBackup = readFile(zarn() / "journal.txt");
        }
    };
    install(s.manifest, {}, nullptr, &files);
    EXPECT_EQ(journalAtFirstBackup, s.journal);

    // The journal is written under a temporary name, flushed, closed and renamed (the rename
    // flushes the directory), and only then is any game file opened for its backup.
    const std::string journal = utf8(u16(zarn() / "journal.txt"));
    const std::string temp = journal + ".tmp";
    std::vector<std::string> journalOps;
    std::size_t renamed = 0;
    std::size_t firstGameFileTouch = 0;
    const auto& log = files.log();
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].ends_with(" " + temp) && !log[i].starts_with("status "))
            journalOps.push_back(log[i].substr(0, log[i].find(' ')));
        if (log[i] == "rename " + temp + " -> " + journal)
            renamed = i;
        if (firstGameFileTouch == 0 && i > renamed && renamed != 0 &&
            log[i].find("active-backup") != std::string::npos)
            firstGameFileTouch = i;
    }
    EXPECT_EQ(journalOps, (std::vector<std::string>{"create", "write", "sync", "close"}));
    ASSERT_NE(renamed, 0u);
    EXPECT_GT(firstGameFileTouch, renamed);
    for (std::size_t i = 0; i < renamed; ++i) {
        for (const char* game : {"/Zarn.exe", "/data/a.pak", "/data/old/obsolete.bin"}) {
            const std::string target = utf8(u16(root)) + game;
            if (log[i].find(target) == std::string::npos ||
                log[i].find(".zarn-update") != std::string::npos)
                continue;
            EXPECT_TRUE(log[i].starts_with("status ") || log[i].starts_with("openRead ") ||
                        log[i].starts_with("read ") || log[i].starts_with("size "))
                << log[i];
        }
    }
}

TEST_F(InstallTest, JournalThatCannotBeWrittenLeavesNone) {
    const Scenario s = testing::standardScenario();
    PlanEntry entry;
    entry.file = &s.manifest.files[0];
    entry.existed = true;
    const std::u16string journal = u16(dir.path() / "journal.txt");
    struct Case {
        std::uint64_t failAt;  // create, write, sync, close, rename
        const char* expected;
    };
    for (const auto mode : {FaultFileOps::Mode::FailOnce, FaultFileOps::Mode::Crash}) {
        for (const Case& c : {Case{1, "无法创建更新事务日志。"}, Case{2, "写入更新事务日志失败。"},
                              Case{3, "写入更新事务日志失败。"}, Case{4, "写入更新事务日志失败。"},
                              Case{5, "写入更新事务日志失败。"}}) {
            SCOPED_TRACE(c.failAt);
            FaultFileOps files;
            files.arm(mode, c.failAt);
            EXPECT_EQ(patchErrorOf([&] { writeJournal(files, journal, {entry}); }), c.expected);
            // Not even a crash (a torn write, nothing cleaned up) leaves a journal behind, so
            // the next start does not stop on a cut one.
            EXPECT_FALSE(fs::exists(dir.path() / "journal.txt"));
            if (mode == FaultFileOps::Mode::FailOnce) {
                EXPECT_FALSE(fs::exists(dir.path() / "journal.txt.tmp"));
            }
        }
    }
    writeJournal(platform::systemFileOps(), journal, {entry});
    EXPECT_EQ(readFile(dir.path() / "journal.txt"), "state=committing\n1|Zarn.exe\n");
}

TEST_F(InstallTest, HelpersReportWhatIsInTheWay) {
    platform::FileOps& files = platform::systemFileOps();
    writeTree(dir.path(), {{"plain.bin", "12345"}});
    fs::create_directories(dir.path() / "folder");
    const bool linked =
        testing::createSymbolicLink(dir.path() / "plain.bin", dir.path() / "link.bin", false);
    const Sha256Digest digest = sha256OfBuffer("12345");

    EXPECT_TRUE(isExistingFile(files, u16(dir.path() / "plain.bin")));
    EXPECT_FALSE(isExistingFile(files, u16(dir.path() / "missing.bin")));
    EXPECT_FALSE(isExistingFile(files, u16(dir.path() / "plain.bin" / "below")));
    if (linked) {
        EXPECT_EQ(patchErrorOf([&] { isExistingFile(files, u16(dir.path() / "link.bin")); }),
                  "更新目标不得是重解析点。");
    }
    EXPECT_EQ(patchErrorOf([&] { isExistingFile(files, u16(dir.path() / "folder")); }),
              "清单文件目标实际是目录。");
    // A device is no file to read, back up or replace.
#ifdef _WIN32
    // Wine's NUL device gives no by-handle information (its status is unreadable); where the
    // system gives it, the device is no disk file. Either way it is refused.
    const std::string device = patchErrorOf([&] { isExistingFile(files, u"\\\\.\\NUL"); });
    EXPECT_TRUE(device == "无法读取本地文件状态。" || device == "无法读取本地文件属性。") << device;
#else
    EXPECT_EQ(patchErrorOf([&] { isExistingFile(files, u"/dev/null"); }), "无法读取本地文件属性。");
#endif

    EXPECT_TRUE(fileMatches(files, u16(dir.path() / "plain.bin"), 5, digest));
    EXPECT_FALSE(fileMatches(files, u16(dir.path() / "plain.bin"), 5, sha256OfBuffer("54321")));
    EXPECT_FALSE(fileMatches(files, u16(dir.path() / "missing.bin"), 5, digest));

    // A file of another size is not read at all.
    FaultFileOps counted;
    EXPECT_FALSE(fileMatches(counted, u16(dir.path() / "plain.bin"), 6, digest));
    for (const std::string& op : counted.log())
        EXPECT_FALSE(op.starts_with("read ")) << op;

    // The failures of the questions themselves.
    const std::u16string plain = u16(dir.path() / "plain.bin");
    EXPECT_EQ(patchErrorOf([&] { isExistingFile(*failingAt(1), plain); }),
              "无法读取本地文件状态。");
    EXPECT_EQ(patchErrorOf([&] { fileMatches(*failingAt(2), plain, 5, digest); }),
              "无法读取本地文件长度。");
    EXPECT_EQ(patchErrorOf([&] { removeIfExists(*failingAt(1), plain); }), "无法检查待恢复路径。");
    EXPECT_EQ(patchErrorOf([&] { removeIfExists(*failingAt(2), plain); }),
              "无法移除未完成事务文件。");
    EXPECT_EQ(
        patchErrorOf([&] { createParentDirs(files, u16(dir.path() / "plain.bin" / "x" / "y")); }),
        "无法创建更新目标目录。");

    removeIfExists(files, u16(dir.path() / "missing.bin"));
    if (linked) {
        removeIfExists(files, u16(dir.path() / "link.bin"));  // the link goes, not its target
        EXPECT_FALSE(fs::is_symlink(dir.path() / "link.bin"));
    }
    EXPECT_EQ(readFile(dir.path() / "plain.bin"), "12345");
    if (!linked)
        GTEST_SKIP() << "the rest passed; the link did not run: " << testing::kNoSymbolicLinks;
}

// A file that cannot be opened: its size comes from its metadata, so one of another size is
// planned for download; one of the right size fails as a file that cannot be hashed.
void expectUnopenableFileIsJudgedBySize(platform::FileOps& files, const fs::path& path) {
    const Sha256Digest digest = sha256OfBuffer("12345");
    EXPECT_FALSE(fileMatches(files, u16(path), 4, digest));
    EXPECT_FALSE(fileMatches(files, u16(path), 6, digest));
    EXPECT_EQ(patchErrorOf([&] { fileMatches(files, u16(path), 5, digest); }),
              "无法打开待校验文件。");
}

TEST_F(InstallTest, UnopenableFileIsJudgedBySizeFirst) {
    writeTree(dir.path(), {{"locked.bin", "12345"}});
    const fs::path locked = dir.path() / "locked.bin";
    FaultFileOps files;
    files.refuse = [&](const std::string& what) { return what == "openRead " + locked.string(); };
    expectUnopenableFileIsJudgedBySize(files, locked);
}

TEST_F(InstallTest, FileWithoutPermissionsIsJudgedBySizeFirst) {
    writeTree(dir.path(), {{"locked.bin", "12345"}});
    const fs::path locked = dir.path() / "locked.bin";
    fs::permissions(locked, fs::perms::none);
    if (std::ifstream(locked).is_open()) {
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
        GTEST_SKIP() << "this process reads files of mode 000 (it runs with the right to "
                        "override file permissions); UnopenableFileIsJudgedBySizeFirst covers "
                        "the same through the file layer";
    }
    expectUnopenableFileIsJudgedBySize(platform::systemFileOps(), locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(InstallTest, CleanupRemovesATreeAndNothingBeyondALink) {
    platform::FileOps& files = platform::systemFileOps();
    const fs::path tree = dir.path() / "tree";
    writeTree(tree, {{"a.bin", "a"}, {"sub/b.bin", "b"}, {"sub/deeper/c.bin", "c"}});
    fs::create_directories(tree / "empty");
    cleanupTree(files, u16(tree));
    EXPECT_FALSE(fs::exists(tree));
    cleanupTree(files, u16(tree));  // missing: nothing to do

    writeTree(dir.path() / "outside", {{"victim.txt", "kept"}});
    writeTree(tree, {{"a.bin", "a"}});
    const bool linked = testing::createSymbolicLink(dir.path() / "outside" / "victim.txt",
                                                    tree / "z-link", false);
    if (linked) {
        EXPECT_EQ(patchErrorOf([&] { cleanupTree(files, u16(tree)); }),
                  "拒绝清理包含重解析点的更新目录。");
        EXPECT_TRUE(fs::is_symlink(tree / "z-link"));
        EXPECT_EQ(readFile(dir.path() / "outside" / "victim.txt"), "kept");
        fs::remove(tree / "z-link");
    }

#ifndef _WIN32
    // A name holding a backslash would be read back as two segments ("..\outside" as
    // "../outside"); it is refused instead of followed. (On Windows the backslash is a
    // separator, and no name holds one.)
    fs::create_directories(tree / "..\\outside");
    EXPECT_EQ(patchErrorOf([&] { cleanupTree(files, u16(tree)); }), "无法检查待清理目录。");
    EXPECT_EQ(readFile(dir.path() / "outside" / "victim.txt"), "kept");
    fs::remove(tree / "..\\outside");
#endif

    writeTree(tree, {{"a.bin", "a"}});
    EXPECT_EQ(patchErrorOf([&] { cleanupTree(*failingAt(1), u16(tree)); }), "无法检查待清理目录。");
    EXPECT_EQ(patchErrorOf([&] { cleanupTree(*failingAt(2), u16(tree)); }), "无法检查待清理目录。");
    // status, list, status a.bin, remove a.bin
    EXPECT_EQ(patchErrorOf([&] { cleanupTree(*failingAt(4), u16(tree)); }),
              "无法清理更新暂存文件。");
    // ... then remove the directory
    EXPECT_EQ(patchErrorOf([&] { cleanupTree(*failingAt(5), u16(tree)); }),
              "无法清理更新暂存目录。");
    EXPECT_FALSE(fs::exists(tree / "a.bin"));
    if (!linked)
        GTEST_SKIP() << "the rest passed; the link did not run: " << testing::kNoSymbolicLinks;
}

// A server wait that one object is told of holds every download thread: after it, no request of
// this run or of the next run in the same process reaches the server before it has passed.
TEST_F(InstallTest, ServerWaitOfOneObjectHoldsEveryDownloadThread) {
    const std::string body(64 << 10, 'w');
    std::vector<ManifestFile> files;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "f" + std::to_string(i);
        files.push_back(testing::replaceOf("data/" + name + ".pak", "objects/" + name, body));
    }
    const ReleaseManifest manifest = testing::manifestOf("r9", files);
    // One thread's first object is told to come back in 2 seconds; every other request gets its
    // object slowly, so that the other threads are still busy when the wait is announced.
    server.script({testing::statusResponse(503, {"Retry-After: 2"})});
    testing::ScriptedResponse slow;
    slow.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")
        .trickle(std::string(4096, 'w'), 16, 40);
    server.setDefault(slow);

    const auto gate = std::make_shared<NetworkGate>();
    const auto run = [&] {
        RequestEngineConfig config = testing::engineConfig(server);
        config.gate = gate;
        RequestEngine engine(std::move(config));
        InstallTransaction transaction(u16(root), engine,
                                       InstallOptions{nullptr, testing::cdnOrigin(server), {}, 4});
        return transaction.install(manifest, {}, nullptr);
    };
    EXPECT_EQ(codedErrorOf(run), "<network error> 下载操作失败（详见中文诊断）");
    const std::vector<testing::RecordedRequest> first = server.takeRequests();
    // The four first requests went out together, before anyone knew of the wait; the run ended
    // on the refused object without another request.
#ifdef _WIN32
    // Under Wine a thread's first TLS connection can take longer than the 503 takes to arrive:
    // that thread sees the run stopping and sends nothing. Never more than the four, though.
    ASSERT_GE(first.size(), 1u);
    ASSERT_LE(first.size(), 4u);
#else
    ASSERT_EQ(first.size(), 4u);
#endif

    EXPECT_TRUE(run().changed);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(readFile(root / "data" / ("f" + std::to_string(i) + ".pak")), body);
    const std::vector<testing::RecordedRequest> second = server.takeRequests();
    ASSERT_EQ(second.size(), 8u);
    std::uint64_t earliest = UINT64_MAX;
    for (const testing::RecordedRequest& request : first)
        earliest = std::min(earliest, request.headMs);
    // The refused request reached the server no earlier than the first of the four.
    for (const testing::RecordedRequest& request : second)
        EXPECT_GE(request.headMs, earliest + 2000);
}

// A file layer that counts the game files opened for reading, and holds the first opening of
// one until a second one comes from another thread or `hold` passed: an install that hashes on
// one thread only waits out `hold` and has `overlapped` false.
class ConcurrentReadsFileOps final : public testing::ForwardingFileOps {
  public:
    ConcurrentReadsFileOps(const fs::path& gameRoot, std::chrono::milliseconds hold)
        : root_(gameRoot.lexically_normal()), hold_(hold) {}

    platform::SystemError openRead(std::u16string_view p,
                                   std::unique_ptr<platform::ReadHandle>& out) override {
        // Compared as paths: the Windows build joins with backslashes.
        const std::string path =
            fs::path(std::u16string(p)).lexically_normal().lexically_relative(root_).generic_string();
        if (!path.empty() && !path.starts_with("..") && !path.starts_with(".zarn-update/")) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++opened_[path];
            threads_.insert(std::this_thread::get_id());
            if (!waited_) {
                waited_ = true;
                changed_.wait_for(lock, hold_,
                                  [&] { return threads_.size() > 1; });
                overlapped_ = threads_.size() > 1;
            }
            changed_.notify_all();
        }
        return inner().openRead(p, out);
    }

    std::map<std::string, int> opened() {
        const std::lock_guard<std::mutex> guard(mutex_);
        return opened_;
    }
    bool overlapped() {
        const std::lock_guard<std::mutex> guard(mutex_);
        return overlapped_;
    }

  private:
    const fs::path root_;
    const std::chrono::milliseconds hold_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> opened_;
    std::set<std::thread::id> threads_;
    bool waited_ = false;
    bool overlapped_ = false;
};

constexpr char16_t kOrigin[] = u"https://cdn.invalid";

// How a game file stands before an install that brings it to "<name>-new!" (9 or 10 bytes).
enum class Before { Same, SameSizeOtherBytes, OtherSize, Missing };

// The plan hashes the existing files of the right size on several threads, and the commit
// verifies the replaced files on several threads: a file of another size is never read before
// the commit, every replaced file is read once after its rename, and the plan and the progress
// keep manifest order.
TEST_F(InstallTest, PlanAndVerificationHashOnSeveralThreads) {
    const std::vector<Before> states = {Before::SameSizeOtherBytes, Before::Same,
                                        Before::OtherSize,          Before::Missing,
                                        Before::SameSizeOtherBytes, Before::Same,
                                        Before::SameSizeOtherBytes, Before::OtherSize};
    Scenario s;
    std::vector<ManifestFile> files;
    std::vector<std::string> checkedInOrder;
    std::map<std::string, int> expectedOpens;
    std::uint32_t expectedReplaced = 0;
    for (std::size_t i = 0; i < states.size(); ++i) {
        const std::string path = "data/f" + std::to_string(i) + ".pak";
        const std::string bytes = "f" + std::to_string(i) + "-new!";
        files.push_back(testing::replaceOf(path, "objects/f" + std::to_string(i), bytes));
        s.objects["objects/f" + std::to_string(i)] = bytes;
        s.after[path] = bytes;
        switch (states[i]) {
            case Before::Same:
                s.before[path] = bytes;
                expectedOpens[path] = 1;  // hashed by the plan, then left alone
                break;
            case Before::SameSizeOtherBytes:
                s.before[path] = std::string(bytes.size(), 'o');
                expectedOpens[path] = 2;  // hashed by the plan and verified after its rename
                break;
            case Before::OtherSize:
                s.before[path] = "old";
                expectedOpens[path] = 1;  // verified after its rename only
                break;
            case Before::Missing:
                expectedOpens[path] = 1;
                break;
        }
        if (states[i] != Before::Missing)
            checkedInOrder.push_back(utf8(normalizeManifestPath(u16(path))));
        if (states[i] != Before::Same)
            ++expectedReplaced;
    }
    s.manifest = testing::manifestOf("r5", files);

    for (const unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        testing::removeTree(root);
        writeTree(root, s.before);
        ConcurrentReadsFileOps ops(root, std::chrono::milliseconds(workers > 1 ? 10000 : 0));
        std::vector<std::string> checked;
        const ProgressSink progress = [&](const Progress& line) {
            if (line.stage == u"正在检查本地文件")
                checked.push_back(utf8(line.item));
        };
        RequestEngine engine(testing::engineConfig(server));
        InstallOptions options{&ops, kOrigin, testing::localFetch(s, kOrigin), 2};
        options.hashWorkers = workers;
        InstallTransaction transaction(u16(root), engine, options);

        const InstallResult result = transaction.install(s.manifest, progress, nullptr);

        EXPECT_TRUE(result.changed);
        EXPECT_EQ(result.replaced, expectedReplaced);
        EXPECT_EQ(snapshotFiles(root), s.after);
        EXPECT_EQ(checked, checkedInOrder);
        EXPECT_EQ(ops.opened(), expectedOpens);
        EXPECT_EQ(ops.overlapped(), workers > 1);
    }
}

// A file layer that answers the reads of one game file with the bytes of another file of the
// same length, as if the file had been changed after it was renamed into place.
class SwappedReadFileOps final : public testing::ForwardingFileOps {
  public:
    SwappedReadFileOps(fs::path swapped, fs::path decoy)
        : swapped_(std::move(swapped)), decoy_(std::move(decoy)) {}
    platform::SystemError openRead(std::u16string_view p,
                                   std::unique_ptr<platform::ReadHandle>& out) override {
        const bool swapped =
            fs::path(std::u16string(p)).lexically_normal() == swapped_.lexically_normal();
        return inner().openRead(swapped ? u16(decoy_) : p, out);
    }

  private:
    const fs::path swapped_;
    const fs::path decoy_;
};

// A replaced file that does not verify after its rename fails the commit with its message and
// rolls every change back, whichever number of threads verifies.
TEST_F(InstallTest, ReplacedFileThatDoesNotVerifyRollsTheCommitBack) {
    const Scenario s = testing::standardScenario();
    // The last replaced file, new in this release: only its verification reads it.
    const std::string level = "data/maps/new/level1.map";
    ASSERT_FALSE(s.before.contains(level));
    const fs::path decoy = dir.path() / "decoy.bin";
    writeFile(decoy, std::string(s.after.at(level).size(), 'd'));
    for (const unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        testing::removeTree(root);
        writeTree(root, s.before);
        SwappedReadFileOps ops(root / level, decoy);
        RequestEngine engine(testing::engineConfig(server));
        InstallOptions options{&ops, kOrigin, testing::localFetch(s, kOrigin), 2};
        options.hashWorkers = workers;
        InstallTransaction transaction(u16(root), engine, options);

        EXPECT_EQ(patchErrorOf([&] { transaction.install(s.manifest, {}, nullptr); }),
                  "替换后的客户端文件校验失败。");
        EXPECT_EQ(snapshotFiles(root), s.before);
        EXPECT_FALSE(fs::exists(zarn() / "journal.txt"));
        EXPECT_FALSE(fs::exists(zarn() / "last-committed.txt"));
    }
}

// A file layer on which one file cannot be opened.
class UnopenableFileOps final : public testing::ForwardingFileOps {
  public:
    explicit UnopenableFileOps(fs::path locked) : locked_(std::move(locked)) {}
    platform::SystemError openRead(std::u16string_view p,
                                   std::unique_ptr<platform::ReadHandle>& out) override {
        if (utf8(p) == locked_.string())
            return platform::ioErrorCode();
        return inner().openRead(p, out);
    }

  private:
    const fs::path locked_;
};

// With two faults in one plan, the first in manifest order is reported, whether it is found
// while hashing or while looking at the files, and whatever number of threads hashes.
TEST_F(InstallTest, FirstFaultInManifestOrderStopsThePlan) {
    struct Case {
        const char* name;
        std::vector<std::string> order;  // manifest paths: "locked.pak" and "dir.pak" among others
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"unopenable file first", {"a.pak", "locked.pak", "b.pak", "dir.pak"}, "无法打开待校验文件。"},
        {"directory first", {"a.pak", "dir.pak", "b.pak", "locked.pak"}, "清单文件目标实际是目录。"},
    };
    for (const Case& c : cases) {
        for (const unsigned workers : {1u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
            testing::removeTree(root);
            fs::create_directories(root);
            std::vector<ManifestFile> files;
            for (const std::string& path : c.order) {
                const std::string bytes = path + "-new";
                files.push_back(testing::replaceOf(path, "objects/" + path, bytes));
                if (path != "dir.pak")
                    writeFile(root / path, std::string(bytes.size(), 'o'));  // hashed by the plan
            }
            fs::create_directories(root / "dir.pak");
            const auto before = snapshotFiles(root);
            UnopenableFileOps ops(root / "locked.pak");
            RequestEngine engine(testing::engineConfig(server));
            InstallOptions options{&ops, u"https://cdn.invalid", {}, 1};
            options.hashWorkers = workers;
            InstallTransaction transaction(u16(root), engine, options);

            EXPECT_EQ(patchErrorOf([&] {
                          transaction.install(testing::manifestOf("r6", files), {}, nullptr);
                      }),
                      c.expected);
            EXPECT_EQ(snapshotFiles(root), before);
        }
    }
}

}  // namespace
}  // namespace dorevodar

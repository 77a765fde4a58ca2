// The system's file layer: how openWrite opens, the handles' size and truncation, and the
// portable operations built on it (the bounded small-file read, the log append), against real
// files, links and directories.
#include "platform/file_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "install_test_support.h"
#include "support/test_support.h"

namespace dorevodar::platform {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::u16;
using testing::createSymbolicLink;
using testing::kNoSymbolicLinks;
using testing::writeFile;

// Opens, writes the bytes in one call and closes, returning the first nonzero error; 0 means all
// three steps succeeded.
SystemError write(FileOps& files, const fs::path& path, WriteMode mode, std::string_view bytes) {
    std::unique_ptr<WriteHandle> file;
    if (const SystemError error = files.openWrite(u16(path), mode, false, file); error != 0)
        return error;
    if (const SystemError error = file->write(bytes.data(), bytes.size()); error != 0)
        return error;
    return file->close();
}

TEST(FileOps, WriteModesKeepReplaceOrRefuseWhatIsThere) {
    FileOps& files = systemFileOps();
    TempDir dir;
    struct Case {
        WriteMode mode;
        bool existing;
        bool opens;
        std::string after;
    };
    // Each row gives the mode, whether a file holding old exists beforehand, whether the open
    // succeeds, and the contents afterwards. Since the write is always new, only Append keeps the
    // old bytes (giving oldnew), and CreateNew on an existing file fails with alreadyExistsCode
    // and leaves old.
    const Case cases[] = {
        {WriteMode::CreateNew, false, true, "new"},
        {WriteMode::CreateNew, true, false, "old"},
        {WriteMode::Truncate, false, true, "new"},
        {WriteMode::Truncate, true, true, "new"},
        {WriteMode::Append, false, true, "new"},
        {WriteMode::Append, true, true, "oldnew"},
    };
    for (const Case& c : cases) {
        // The trace value is the mode's enum value times ten, plus one when a file existed first,
        // which names the failing row.
        SCOPED_TRACE(static_cast<int>(c.mode) * 10 + c.existing);
        const fs::path path = dir.path() / "file";
        // Removed first so that each row starts without the file left by the row before.
        fs::remove(path);
        if (c.existing)
            writeFile(path, "old");
        const SystemError error = write(files, path, c.mode, "new");
        if (c.opens)
            EXPECT_EQ(error, 0u);
        else
            EXPECT_EQ(error, alreadyExistsCode());
        EXPECT_EQ(readFile(path), c.after);
    }
}

TEST(FileOps, OpenWriteRefusesLinksAndDirectoriesAndWritesNothingThrough) {
    FileOps& files = systemFileOps();
    TempDir dir;
    writeFile(dir.path() / "target", "precious");
    // Both links must be made for either to be tried. dangling points at a name that does not
    // exist, so the test can check that a write through it does not create that target.
    const bool linked =
        createSymbolicLink(dir.path() / "target", dir.path() / "link", false) &&
        createSymbolicLink(dir.path() / "missing", dir.path() / "dangling", false);
    fs::create_directory(dir.path() / "directory");
    std::vector<const char*> names = {"directory"};
    if (linked)
        names.insert(names.end(), {"link", "dangling"});
    for (const WriteMode mode : {WriteMode::CreateNew, WriteMode::Truncate, WriteMode::Append}) {
        for (const char* name : names) {
            SCOPED_TRACE(name);
            EXPECT_NE(write(files, dir.path() / name, mode, "x"), 0u);
        }
    }
    EXPECT_EQ(readFile(dir.path() / "target"), "precious");
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "directory"));
    // The skip comes only after the directory checks have run, so a system without symbolic links
    // still tests the directory.
    if (!linked)
        GTEST_SKIP() << "the directory passed; the links did not run: " << kNoSymbolicLinks;
}

// Downloads on several threads create the same staging directories at the same moment: each
// call succeeds, whichever thread made which directory.
TEST(FileOps, CreateDirectoriesFromSeveralThreadsAtOnceAllSucceed) {
    FileOps& files = systemFileOps();
    TempDir dir;
    constexpr int kThreads = 4;
    // Each round uses a fresh r<round> tree, so all four threads race to create the same missing
    // parents r<round>/data/maps before each adds its own t<n>.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const fs::path deepest = dir.path() / ("r" + std::to_string(round)) / "data" / "maps";
        std::vector<SystemError> results(kThreads, 0);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Each thread spins until all four have started, so the createDirectories calls
                // overlap as closely as possible instead of running in the order the threads
                // start.
                ++ready;
                while (ready.load() < kThreads) {
                }
                results[t] = files.createDirectories(u16(deepest / ("t" + std::to_string(t))));
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(results[t], 0u) << "thread " << t;
            EXPECT_TRUE(fs::is_directory(deepest / ("t" + std::to_string(t))));
        }
    }
}

TEST(FileOps, AppendingHandleKnowsItsSizeAndStartsOverAfterTruncation) {
    FileOps& files = systemFileOps();
    TempDir dir;
    const fs::path path = dir.path() / "staging.part";
    writeFile(path, "kept");
    std::unique_ptr<WriteHandle> file;
    ASSERT_EQ(files.openWrite(u16(path), WriteMode::Append, true, file), 0u);
    std::uint64_t size = 0;
    ASSERT_EQ(file->size(size), 0u);
    // The size counts the four bytes already in kept, not only what this handle wrote; after +more
    // it is 4 + 5 = 9.
    EXPECT_EQ(size, 4u);
    ASSERT_EQ(file->write("+more", 5), 0u);
    ASSERT_EQ(file->size(size), 0u);
    EXPECT_EQ(size, 9u);
    // After truncate, the next write lands at the start, so the file ends as fresh alone, five
    // bytes, with none of the nine before it.
    ASSERT_EQ(file->truncate(), 0u);
    ASSERT_EQ(file->write("fresh", 5), 0u);
    ASSERT_EQ(file->sync(), 0u);
    ASSERT_EQ(file->close(), 0u);
    EXPECT_EQ(readFile(path), "fresh");
}

TEST(FileOps, SmallFileReadIsBoundedAndTakesOnlyAPlainFile) {
    FileOps& files = systemFileOps();
    TempDir dir;
    writeFile(dir.path() / "settings", "v1 ipv4\n");
    const bool linked = createSymbolicLink(dir.path() / "settings", dir.path() / "link", false);
    fs::create_directory(dir.path() / "directory");
    struct Case {
        const char* name;
        std::size_t maxBytes;
        SmallFileStatus status;
        std::string bytes;
    };
    // Asking for 3 bytes of the 8-byte file returns the first three with Ok, so the bound cuts the
    // read rather than failing it. A missing parent counts as NotFound, and a directory or a
    // symbolic link is NotPlainFile even though the link points at a readable file.
    std::vector<Case> cases = {
        {"settings", 64, SmallFileStatus::Ok, "v1 ipv4\n"},
        {"settings", 3, SmallFileStatus::Ok, "v1 "},
        {"missing", 64, SmallFileStatus::NotFound, ""},
        {"missing/below", 64, SmallFileStatus::NotFound, ""},
        {"directory", 64, SmallFileStatus::NotPlainFile, ""},
    };
    if (linked)
        cases.push_back({"link", 64, SmallFileStatus::NotPlainFile, ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SmallFileContent content = readSmallFile(files, u16(dir.path() / c.name), c.maxBytes);
        EXPECT_EQ(content.status, c.status);
        EXPECT_EQ(content.bytes, c.bytes);
    }
    if (!linked)
        GTEST_SKIP() << "the other cases passed; the link did not run: " << kNoSymbolicLinks;
}

TEST(FileOps, AppendToFileCreatesAndExtendsButNeverWritesThroughALink) {
    FileOps& files = systemFileOps();
    TempDir dir;
    const fs::path log = dir.path() / "network.log";
    EXPECT_EQ(appendToFile(files, u16(log), "one\n"), 0u);
    EXPECT_EQ(appendToFile(files, u16(log), "two\n"), 0u);
    EXPECT_EQ(readFile(log), "one\ntwo\n");

    writeFile(dir.path() / "elsewhere", "precious");
    if (!createSymbolicLink(dir.path() / "elsewhere", dir.path() / "linked.log", false))
        GTEST_SKIP() << "appending passed; the link did not run: " << kNoSymbolicLinks;
    // The link's target exists, so a nonzero error shows that the append refused the link rather
    // than failed to find a file.
    EXPECT_NE(appendToFile(files, u16(dir.path() / "linked.log"), "x"), 0u);
    EXPECT_EQ(readFile(dir.path() / "elsewhere"), "precious");
}

TEST(FileOps, LinkTargetStatusFollowsLinksWhereStatusDoesNot) {
    TempDir dir;
    writeFile(dir.path() / "Zarn.real", "game");
    FileStatus status;
    EXPECT_TRUE(isNotFound(linkTargetStatus(u16(dir.path() / "missing"), status)));
    if (!createSymbolicLink(dir.path() / "Zarn.real", dir.path() / "Zarn.exe", false))
        GTEST_SKIP() << kNoSymbolicLinks;
    // status reports the link itself, while linkTargetStatus reports the file it points to, whose
    // size is the four bytes of game.
    ASSERT_EQ(systemFileOps().status(u16(dir.path() / "Zarn.exe"), status), 0u);
    EXPECT_EQ(status.kind, FileKind::SymbolicLink);
    ASSERT_EQ(linkTargetStatus(u16(dir.path() / "Zarn.exe"), status), 0u);
    EXPECT_EQ(status.kind, FileKind::Regular);
    EXPECT_EQ(status.size, 4u);
}

TEST(Paths, LexicalRulesKeepTheRootAndOneSeparator) {
    struct Case {
        std::u16string path;
        char16_t separator;
        std::u16string normal;
    };
#ifdef _WIN32
    // Single dots are dropped, a .. above the root stays at the root (two levels up from C:\games
    // gives C:\zarn), and a trailing separator is removed except on the root itself.
    const Case cases[] = {
        {u"C:\\games\\.\\zarn\\", u'\\', u"C:\\games\\zarn"},
        {u"C:\\games\\..\\..\\zarn", u'\\', u"C:\\zarn"},
        {u"C:\\", u'\\', u"C:\\"},
    };
#else
    // Repeated separators collapse to one, and .. cannot climb above /. With a backslash as the
    // separator, the slash in the last row is written as a backslash too, giving \games\zarn.
    const Case cases[] = {
        {u"/games/./zarn/", u'/', u"/games/zarn"},
        {u"/games//zarn/../../../x", u'/', u"/x"},
        {u"/", u'/', u"/"},
        {u"/..", u'/', u"/"},
        {u"/games\\zarn", u'\\', u"\\games\\zarn"},
    };
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::utf8(c.path));
        EXPECT_EQ(lexicallyNormal(c.path, c.separator), c.normal);
    }
    const std::u16string sep(1, kPathSeparator);
    // joinPath adds the platform separator only when dir does not already end in one, and an empty
    // dir yields the name alone.
    EXPECT_EQ(joinPath(u"dir", u"name"), u"dir" + sep + u"name");
    EXPECT_EQ(joinPath(u"dir" + sep, u"name"), u"dir" + sep + u"name");
    EXPECT_EQ(joinPath(u"", u"name"), u"name");
}

}  // namespace
}  // namespace dorevodar::platform

// The Windows file layer: reparse points reported and refused, link counts, names that only the
// "\\?\" form can carry, durable renames and moves between held directories, busy errors.
#include "platform/file_ops.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "support/test_support.h"

namespace dorevodar::platform {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Joins a name onto the temporary directory with the layer's own joinPath, so the tests build
// every path in the layer's UTF-16 form and with its separator rather than through
// std::filesystem.
std::u16string operator/(const TempDir& dir, std::u16string_view name) {
    return joinPath(dir.u16(), name);
}

// Hands a layer path to the support helpers such as readFile, which check results without going
// through the layer under test.
std::filesystem::path fsPath(std::u16string_view path) {
    return std::filesystem::path(std::u16string(path));
}

// Reads a file through the layer itself; when the open fails the expectation fails and
// "<unreadable>" comes back, so the caller's comparison shows a mismatch instead of using a null
// handle.
std::string contentOf(std::u16string_view path) {
    std::unique_ptr<ReadHandle> file;
    EXPECT_EQ(systemFileOps().openRead(path, file), 0u);
    if (!file)
        return "<unreadable>";
    // A single read into a 64 KiB buffer, then trimmed to the bytes received; the few bytes these
    // tests write fit, and anything longer would be cut at that size.
    std::string content(1 << 16, '\0');
    std::size_t got = 0;
    EXPECT_EQ(file->read(content.data(), content.size(), got), 0u);
    content.resize(got);
    return content;
}

// Creates a file that must not exist yet, then writes, syncs and closes it; an ASSERT in a void
// helper only returns from the helper, so a failure here stops this call and not the calling test.
void create(std::u16string_view path, std::string_view bytes) {
    std::unique_ptr<WriteHandle> file;
    ASSERT_EQ(systemFileOps().openWrite(path, WriteMode::CreateNew, false, file), 0u);
    ASSERT_EQ(file->write(bytes.data(), bytes.size()), 0u);
    ASSERT_EQ(file->sync(), 0u);
    ASSERT_EQ(file->close(), 0u);
}

// A symbolic link made by the system; false when this system lets us make none (Windows without
// the privilege or developer mode).
bool makeSymbolicLink(const std::u16string& link, const std::u16string& target, bool directory) {
    // Copies unit by unit from char16_t to wchar_t, which on Windows holds the same UTF-16 units.
    const std::wstring wideLink(link.begin(), link.end());
    const std::wstring wideTarget(target.begin(), target.end());
    const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        0x2 /* SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE */;
    // Wine 8 answers success and makes nothing: only a link that is there counts.
    return CreateSymbolicLinkW(wideLink.c_str(), wideTarget.c_str(), flags) != 0 &&
           GetFileAttributesW(wideLink.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(Win32FileLayer, ReparsePointsAreReportedAndNeverFollowed) {
    TempDir dir;
    create(dir / u"target.txt", "target");
    ASSERT_EQ(systemFileOps().createDirectories(dir / u"sub"), 0u);
    // Both links are needed: the file link for status, open, lock and removal, the directory link
    // for listing and opening; if either cannot be made, the whole test is skipped rather than
    // failed.
    if (!makeSymbolicLink(dir / u"link.txt", dir / u"target.txt", false) ||
        !makeSymbolicLink(dir / u"linkdir", dir / u"sub", true))
        GTEST_SKIP() << "this system makes no symbolic links for us (Wine: CreateSymbolicLinkW "
                        "is a stub; Windows: no privilege or developer mode)";

    FileOps& files = systemFileOps();
    FileStatus status;
    // status describes the link itself, not what it points to, so a link to a file and a link to a
    // directory both come back as SymbolicLink.
    ASSERT_EQ(files.status(dir / u"link.txt", status), 0u);
    EXPECT_EQ(status.kind, FileKind::SymbolicLink);
    ASSERT_EQ(files.status(dir / u"linkdir", status), 0u);
    EXPECT_EQ(status.kind, FileKind::SymbolicLink);

    std::unique_ptr<ReadHandle> reader;
    // A refused open also leaves the out-handle null, so a caller never gets a handle back from a
    // failed call.
    EXPECT_NE(files.openRead(dir / u"link.txt", reader), 0u);
    EXPECT_EQ(reader, nullptr);
    // Truncate and Append would both change an existing file; reading the target afterwards by a
    // separate route shows that neither reached it through the link.
    for (const WriteMode mode : {WriteMode::Truncate, WriteMode::Append}) {
        std::unique_ptr<WriteHandle> writer;
        EXPECT_NE(files.openWrite(dir / u"link.txt", mode, false, writer), 0u);
        EXPECT_EQ(writer, nullptr);
    }
    EXPECT_EQ(readFile(fsPath(dir / u"target.txt")), "target");
    std::vector<std::u16string> names;
    // Listing and opening a directory by a path that is a link are refused too, not only opening
    // files.
    EXPECT_NE(files.list(dir / u"linkdir", names), 0u);
    std::unique_ptr<DirectoryHandle> held;
    EXPECT_NE(files.openDirectory(dir / u"linkdir", held), 0u);

    // The same refusals through a held directory.
    ASSERT_EQ(files.openDirectory(dir.u16(), held), 0u);
    // Names given relative to a held directory get the same treatment as full paths: status
    // reports the link, and opening or locking through it fails.
    ASSERT_EQ(held->status(u"link.txt", status), 0u);
    EXPECT_EQ(status.kind, FileKind::SymbolicLink);
    EXPECT_NE(held->openRead(u"link.txt", reader), 0u);
    std::unique_ptr<DirectoryHandle> child;
    EXPECT_NE(held->openDirectory(u"linkdir", child), 0u);
    OwnedHandle lock;
    // Even the lock-file open, which would create or take the file, refuses a name that is a link.
    EXPECT_NE(held->openExclusiveLock(u"link.txt", lock), 0u);
    // Removing the link removes the link, never its target.
    EXPECT_EQ(held->removeFile(u"link.txt"), 0u);
    EXPECT_EQ(readFile(fsPath(dir / u"target.txt")), "target");
}

TEST(Win32FileLayer, LinkCountsSizesAndKinds) {
    TempDir dir;
    FileOps& files = systemFileOps();
    create(dir / u"one", "12345");
    FileStatus status;
    ASSERT_EQ(files.status(dir / u"one", status), 0u);
    EXPECT_EQ(status.kind, FileKind::Regular);
    EXPECT_EQ(status.size, 5u);
    // links counts the names the file has; a freshly created file has exactly one.
    EXPECT_EQ(status.links, 1u);

    // hardLink(existing, new) gives the file a second name, so status by the original name now
    // counts 2 links.
    ASSERT_EQ(files.hardLink(dir / u"one", dir / u"two"), 0u);
    ASSERT_EQ(files.status(dir / u"one", status), 0u);
    EXPECT_EQ(status.links, 2u);
    // A second name is refused where anything is already.
    EXPECT_NE(files.hardLink(dir / u"one", dir / u"two"), 0u);

    ASSERT_EQ(files.status(dir.u16(), status), 0u);
    EXPECT_EQ(status.kind, FileKind::Directory);
    // A missing leaf and a missing parent both map to not-found, so callers can treat "does not
    // exist" the same whether the name or one of its ancestors is absent.
    const SystemError missing = files.status(dir / u"missing", status);
    EXPECT_TRUE(isNotFound(missing)) << missing;
    const SystemError missingParent = files.status(dir / u"missing\\child", status);
    EXPECT_TRUE(isNotFound(missingParent)) << missingParent;
}

TEST(Win32FileLayer, NamesOnlyTheLongFormCanCarry) {
    TempDir dir;
    FileOps& files = systemFileOps();
    // A trailing dot (the staged "<name>.part.") and a path far beyond 260 units.
    const std::u16string dotted = dir / u"game.pak.part.";
    // Ordinary Windows path handling would drop the trailing dot; the listing below proves the
    // name was stored exactly as given, dot included.
    create(dotted, "staged");
    std::vector<std::u16string> names;
    ASSERT_EQ(files.list(dir.u16(), names), 0u);
    EXPECT_EQ(names, std::vector<std::u16string>{u"game.pak.part."});
    // The staged-then-renamed pattern: the dotted name is renamed onto its final name and the
    // content travels with it.
    ASSERT_EQ(files.rename(dotted, dir / u"game.pak"), 0u);
    EXPECT_EQ(contentOf(dir / u"game.pak"), "staged");

    // Each component is "a-rather-long-directory-name-" plus one letter, 30 units, and a separator
    // before it, so the twelve components add 372 units to the temporary directory's path.
    std::u16string deep = dir.u16();
    for (int i = 0; i < 12; ++i)
        deep = joinPath(deep, u"a-rather-long-directory-name-" + std::u16string(1, u'a' + i));
    ASSERT_GT(deep.size(), 300u);
    // createDirectories makes every missing level of the deep path in one call.
    ASSERT_EQ(files.createDirectories(deep), 0u);
    // A non-ASCII file name at the bottom of the deep path checks that long paths and UTF-16 names
    // work together.
    const std::u16string file = joinPath(deep, u"数据.bin");
    create(file, "deep");
    EXPECT_EQ(contentOf(file), "deep");
    // Forward slashes and "." / ".." components are resolved before the long form is made.
    std::u16string mixed = deep + u"/./../" + deep.substr(deep.find_last_of(u'\\') + 1) + u"/数据.bin";
    EXPECT_EQ(contentOf(mixed), "deep");
}

// The staging tree of a release is made by its download threads at once, each for the folder of
// its own file: one creating "R1" while the other creates "R1\\data" inside it must both succeed.
TEST(Win32FileLayer, DirectoriesMadeAtOnceByTwoThreads) {
    TempDir dir;
    FileOps& files = systemFileOps();
    // Two hundred rounds, each under its own "r<round>" directory, so no round finds directories
    // left by an earlier one, and repeating the race makes different interleavings of the two
    // threads likely.
    for (int round = 0; round < 200; ++round) {
        const std::string number = std::to_string(round);
        const std::u16string staging =
            joinPath(dir / u"staging", u"r" + std::u16string(number.begin(), number.end()));
        // Each thread writes only its own variable, and join makes those writes visible before the
        // asserts read them.
        SystemError outer = 0;
        SystemError inner = 0;
        // Both threads need "R1": whichever loses the race to create it must take an existing
        // directory as success, or one of the two results would be non-zero.
        std::thread first([&] { outer = files.createDirectories(joinPath(staging, u"R1")); });
        std::thread second(
            [&] { inner = files.createDirectories(joinPath(joinPath(staging, u"R1"), u"data")); });
        first.join();
        second.join();
        ASSERT_EQ(outer, 0u) << "round " << round;
        ASSERT_EQ(inner, 0u) << "round " << round;
        FileStatus status;
        // After both threads finish, the inner directory must exist and be a directory, not just
        // be reported as created.
        ASSERT_EQ(files.status(joinPath(joinPath(staging, u"R1"), u"data"), status), 0u);
        EXPECT_EQ(status.kind, FileKind::Directory);
    }
}

TEST(Win32FileLayer, WritesRenamesAndAppends) {
    TempDir dir;
    FileOps& files = systemFileOps();
    create(dir / u"old", "old content");
    create(dir / u"new", "new");
    std::unique_ptr<WriteHandle> file;
    // CreateNew on an existing name must return exactly alreadyExistsCode, not just any error, so
    // callers can tell this case apart.
    EXPECT_EQ(files.openWrite(dir / u"new", WriteMode::CreateNew, false, file),
              alreadyExistsCode());

    // Renaming onto an existing name replaces it: "old" now holds the content of "new", and the
    // name "new" is gone.
    ASSERT_EQ(files.rename(dir / u"new", dir / u"old"), 0u);
    EXPECT_EQ(contentOf(dir / u"old"), "new");
    FileStatus status;
    EXPECT_TRUE(isNotFound(files.status(dir / u"new", status)));

    // appendToFile creates the file on first use and adds to its end afterwards: 4 bytes and then
    // 4 more give "one\ntwo\n".
    ASSERT_EQ(appendToFile(files, dir / u"log", "one\n"), 0u);
    ASSERT_EQ(appendToFile(files, dir / u"log", "two\n"), 0u);
    EXPECT_EQ(contentOf(dir / u"log"), "one\ntwo\n");

    // An Append open keeps the existing content, so size reports the 8 bytes written above.
    ASSERT_EQ(files.openWrite(dir / u"log", WriteMode::Append, false, file), 0u);
    std::uint64_t size = 0;
    ASSERT_EQ(file->size(size), 0u);
    EXPECT_EQ(size, 8u);
    // After truncate, the next write lands at offset 0, so the file ends up holding exactly
    // "three" and nothing of the old 8 bytes.
    ASSERT_EQ(file->truncate(), 0u);
    ASSERT_EQ(file->write("three", 5), 0u);
    ASSERT_EQ(file->close(), 0u);
    EXPECT_EQ(contentOf(dir / u"log"), "three");

    // A Truncate open followed by close, with nothing written, leaves an empty file.
    ASSERT_EQ(files.openWrite(dir / u"old", WriteMode::Truncate, false, file), 0u);
    ASSERT_EQ(file->close(), 0u);
    EXPECT_EQ(contentOf(dir / u"old"), "");

    std::uint64_t free = 0;
    // availableSpace accepts a path to a file, not only a directory, and reports more than zero
    // free bytes here.
    ASSERT_EQ(files.availableSpace(dir / u"old", free), 0u);
    EXPECT_GT(free, 0u);
}

TEST(Win32FileLayer, HeldDirectoriesWorkRelativeToTheirHandles) {
    TempDir dir;
    FileOps& files = systemFileOps();
    std::unique_ptr<DirectoryHandle> root;
    ASSERT_EQ(files.openDirectory(dir.u16(), root), 0u);
    ASSERT_EQ(root->createDirectory(u"a"), 0u);
    // A second createDirectory on the same name, relative to the handle, returns exactly
    // alreadyExistsCode.
    EXPECT_EQ(root->createDirectory(u"a"), alreadyExistsCode());
    ASSERT_EQ(root->createDirectory(u"b"), 0u);
    std::unique_ptr<DirectoryHandle> a, b;
    ASSERT_EQ(root->openDirectory(u"a", a), 0u);
    ASSERT_EQ(root->openDirectory(u"b", b), 0u);
    // A held directory can be neither renamed nor removed.
    EXPECT_NE(files.rename(dir / u"a", dir / u"c"), 0u);
    EXPECT_NE(files.removeDirectory(dir / u"b"), 0u);

    std::unique_ptr<WriteHandle> file;
    ASSERT_EQ(a->createNew(u"next.record", false, file), 0u);
    ASSERT_EQ(file->write("record", 6), 0u);
    ASSERT_EQ(file->close(), 0u);
    // createNew relative to a held directory refuses an existing name with alreadyExistsCode, just
    // as CreateNew does by path.
    EXPECT_EQ(a->createNew(u"next.record", false, file), alreadyExistsCode());
    // The destination name is made by path first, so the move below has to replace an existing
    // file.
    create(dir / u"b\\current.record", "older");

    // moveTo goes between two held directories and replaces the existing target: b gets "record"
    // and a is left empty.
    ASSERT_EQ(a->moveTo(u"next.record", *b, u"current.record"), 0u);
    EXPECT_EQ(contentOf(dir / u"b\\current.record"), "record");
    std::vector<std::u16string> names;
    ASSERT_EQ(a->list(names), 0u);
    EXPECT_TRUE(names.empty());
    ASSERT_EQ(b->list(names), 0u);
    EXPECT_EQ(names, std::vector<std::u16string>{u"current.record"});
    // Giving the same directory as source and destination makes moveTo a rename within one held
    // directory.
    ASSERT_EQ(b->moveTo(u"current.record", *b, u"renamed"), 0u);

    std::unique_ptr<ReadHandle> reader;
    ASSERT_EQ(b->openRead(u"renamed", reader), 0u);
    FileStatus status;
    // The read handle's own status shows the moved file: 6 bytes of "record" and a single name, so
    // the move did not leave a second link behind.
    ASSERT_EQ(reader->status(status), 0u);
    EXPECT_EQ(status.size, 6u);
    EXPECT_EQ(status.links, 1u);
    // The reader is closed here, so the test holds no open handle on the file when removeFile runs
    // below.
    reader.reset();
    EXPECT_NE(b->openRead(u"missing", reader), 0u);

    // Names that are not one component are refused before the system sees them.
    for (const std::u16string_view bad : {u"", u".", u"..", u"x\\y", u"x/y", u"x:stream"})
        EXPECT_EQ(b->status(bad, status), invalidArgumentCode()) << testing::utf8(bad);

    ASSERT_EQ(b->removeFile(u"renamed"), 0u);
    EXPECT_TRUE(isNotFound(b->status(u"renamed", status)));
    // The handle on b is released first; while it is held, removal fails, as checked above through
    // removeDirectory by path.
    b.reset();
    ASSERT_EQ(root->removeDirectory(u"b"), 0u);
    EXPECT_TRUE(isNotFound(root->status(u"b", status)));
}

TEST(Win32FileLayer, ExclusiveLocksAndBusyFiles) {
    TempDir dir;
    FileOps& files = systemFileOps();
    std::unique_ptr<DirectoryHandle> held;
    ASSERT_EQ(files.openDirectory(dir.u16(), held), 0u);
    OwnedHandle lock;
    // openExclusiveLock creates the lock file relative to the held directory; its OwnedHandle
    // exposes the raw number used by handleFileStatus and handleFinalPath.
    ASSERT_EQ(held->openExclusiveLock(u"session.lock", lock), 0u);
    FileStatus status;
    ASSERT_EQ(handleFileStatus(lock.number(), status), 0u);
    EXPECT_EQ(status.kind, FileKind::Regular);
    EXPECT_EQ(status.links, 1u);
    std::u16string finalPath;
    // Only the ending of the final path is checked, since the prefix the system reports may differ
    // in form from dir.u16().
    ASSERT_EQ(handleFinalPath(lock.number(), finalPath), 0u);
    EXPECT_TRUE(finalPath.ends_with(u"\\session.lock")) << testing::utf8(finalPath);

    // A second holder, a reader and a writer all meet a sharing violation: a busy file.
    OwnedHandle second;
    // A second lock on the same name fails with exactly ERROR_SHARING_VIOLATION, and isBusyError
    // classifies that code as busy.
    const SystemError again = held->openExclusiveLock(u"session.lock", second);
    EXPECT_EQ(again, static_cast<SystemError>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(isBusyError(again));
    std::unique_ptr<ReadHandle> reader;
    // While the lock is held, a plain reader by path is refused as busy too.
    EXPECT_TRUE(isBusyError(files.openRead(dir / u"session.lock", reader)));
    // The lock lasts only as long as its handle: once the first one is reset, the second acquire
    // succeeds.
    lock.reset();
    EXPECT_EQ(held->openExclusiveLock(u"session.lock", second), 0u);

    // isBusyError works on the numeric code alone: three codes count as busy, while success and
    // three other codes do not.
    for (const SystemError busy : {5u, 32u, 33u})
        EXPECT_TRUE(isBusyError(busy));
    for (const SystemError other : {0u, 2u, 3u, 112u})
        EXPECT_FALSE(isBusyError(other));
    // isDiskFull accepts both disk-full codes and rejects an access-denied code.
    EXPECT_TRUE(isDiskFull(ERROR_DISK_FULL));
    EXPECT_TRUE(isDiskFull(ERROR_HANDLE_DISK_FULL));
    EXPECT_FALSE(isDiskFull(ERROR_ACCESS_DENIED));
}

TEST(Win32Paths, AbsolutePathsAndJoining) {
    EXPECT_EQ(kPathSeparator, u'\\');
    // Paths that are already absolute come back unchanged, in both the drive form and the
    // "\\\\server\\share" form.
    EXPECT_EQ(absolutePath(u"C:\\games\\zarn"), u"C:\\games\\zarn");
    EXPECT_EQ(absolutePath(u"\\\\server\\share\\x"), u"\\\\server\\share\\x");
    // A relative path is resolved against the current directory: the result starts with a drive
    // form such as "C:\\" and ends with the relative part.
    const auto relative = absolutePath(u"zarn\\Zarn.exe");
    ASSERT_TRUE(relative);
    EXPECT_TRUE(relative->size() > 3 && (*relative)[1] == u':' && (*relative)[2] == u'\\');
    EXPECT_TRUE(relative->ends_with(u"\\zarn\\Zarn.exe"));
    // A path with an embedded NUL, built with an explicit length of 3, gets no value back instead
    // of being cut at the NUL.
    EXPECT_FALSE(absolutePath(std::u16string(u"a\0b", 3)));
    // joinPath puts exactly one backslash between its parts.
    EXPECT_EQ(joinPath(u"C:\\games", u"zarn"), u"C:\\games\\zarn");
}

}  // namespace
}  // namespace dorevodar::platform

// The record store on Windows paths: the directory chain of a drive path, the paths it refuses,
// and the session lock's check against the "\\?\" final path that Windows reports.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "selfupdate/self_update_store.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using testing::patchErrorOf;
using testing::utf8;

constexpr char kNotLocal[] = "自更新目录必须是长度受限的本地磁盘路径。";
constexpr char kMissingOrLink[] = "自更新目录不存在或含有重解析点。";

std::u16string upper(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return text;
}

class SelfUpdateStoreWindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = temp_.u16();
        // The test directory is on a drive ("C:\users\...\Temp\..." under Wine).
        ASSERT_GE(base_.size(), 3u);
        ASSERT_EQ(base_[1], u':') << utf8(base_);
        self_ = base_ + u"\\game\\.zarn-update\\self";
    }

    testing::TempDir temp_;
    std::u16string base_;
    std::u16string self_;
    SelfUpdateStore store_;
};

TEST_F(SelfUpdateStoreWindowsTest, DrivePathsOpenAsNormalChains) {
    // Created, then opened again in every spelling of the same drive path.
    DirectoryChain chain = store_.openDirectoryChain(self_, true);
    EXPECT_EQ(chain.path(), self_);
    std::size_t below = 0;
    for (std::size_t i = 3; i < self_.size(); ++i)
        below += self_[i] == u'\\' ? 1 : 0;
    EXPECT_EQ(chain.depth(), below + 1);
    EXPECT_TRUE(fs::is_directory(fs::path(self_)));
    store_.writeStateText(chain.directory(), u"pending", u"ABC");
    EXPECT_EQ(testing::readFile(fs::path(self_) / "pending"), "ABC");

    std::u16string slashed = base_ + u"/game/./x/../.zarn-update//self/";
    std::u16string lowerDrive = self_;
    lowerDrive[0] = static_cast<char16_t>(lowerDrive[0] | 0x20);
    for (const std::u16string& spelling : {slashed, lowerDrive}) {
        SCOPED_TRACE(utf8(spelling));
        DirectoryChain again = store_.openDirectoryChain(spelling, false);
        EXPECT_EQ(upper(again.path()), upper(self_));
        EXPECT_EQ(store_.readStateText(again.directory(), u"pending"), u"ABC");
        // One handle per directory below the drive root, which is not kept.
        EXPECT_EQ(again.depth(), chain.depth());
        platform::FileStatus status;
        ASSERT_EQ(again.ancestor(2).status(u".zarn-update", status), 0);
        EXPECT_EQ(status.kind, platform::FileKind::Directory);
    }
}

TEST_F(SelfUpdateStoreWindowsTest, OnlyLengthLimitedLocalDrivePathsAreAccepted) {
    // 239 UTF-16 units pass, 240 do not (and nothing of the longer path is created).
    const std::u16string prefix = base_ + u"\\";
    const std::u16string long239 = prefix + std::u16string(239 - prefix.size(), u'd');
    EXPECT_EQ(store_.openDirectoryChain(long239, true).path(), long239);
    const std::u16string long240 = long239 + u"e";
    EXPECT_EQ(patchErrorOf([&] { store_.openDirectoryChain(long240, true); }), kNotLocal);
    EXPECT_FALSE(fs::exists(fs::path(long240)));

    // Shares and device paths, in either separator, even when they name a local drive.
    const std::u16string drive = base_.substr(0, 2);
    const std::vector<std::u16string> refused = {
        u"\\\\server\\share\\game", u"//server/share/game", u"\\\\?\\" + self_,
        u"\\\\.\\" + self_, u"\\\\?\\UNC\\server\\share\\game",
        u"\\\\localhost\\" + drive.substr(0, 1) + u"$\\game", u""};
    for (const std::u16string& path : refused) {
        SCOPED_TRACE(utf8(path));
        EXPECT_EQ(patchErrorOf([&] { store_.openDirectoryChain(path, true); }), kNotLocal);
    }
    EXPECT_FALSE(fs::exists(fs::path(self_)));

    EXPECT_EQ(patchErrorOf([&] { store_.openDirectoryChain(base_ + u"\\missing", false); }),
              kMissingOrLink);
}

TEST_F(SelfUpdateStoreWindowsTest, ALinkOnThePathRefusesTheChain) {
    store_.openDirectoryChain(self_, true);
    // A directory symbolic link: a reparse point, as a junction would be.
    const std::wstring link(base_.begin(), base_.end());
    const std::wstring target = link + L"\\game";
    // Creating one needs the privilege or developer mode on Windows; Wine 8 answers success and
    // makes nothing. Either way there is no link to refuse.
    const BOOL created = ::CreateSymbolicLinkW(
        (link + L"\\link").c_str(), target.c_str(),
        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = ::GetFileAttributesW((link + L"\\link").c_str());
    if (!created || attributes == INVALID_FILE_ATTRIBUTES ||
        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "no directory link could be made here";
    ASSERT_NE(::GetFileAttributesW((link + L"\\link\\.zarn-update\\self").c_str()),
              INVALID_FILE_ATTRIBUTES);
    for (const bool create : {false, true}) {
        EXPECT_EQ(patchErrorOf([&] {
                      store_.openDirectoryChain(base_ + u"\\link\\.zarn-update\\self", create);
                  }),
                  kMissingOrLink);
    }
}

TEST_F(SelfUpdateStoreWindowsTest, SessionLockMatchesItsPathWhateverTheCase) {
    DirectoryChain chain = store_.openDirectoryChain(self_, true);
    const std::u16string lockPath = self_ + u"\\session.lock";
    platform::OwnedHandle lock = store_.openSessionLock(chain);

    // The final path comes as "\\?\C:\...": the check takes the prefix, and Windows' names
    // compare without regard to case.
    std::u16string finalPath;
    ASSERT_EQ(platform::handleFinalPath(lock.number(), finalPath), 0);
    EXPECT_TRUE(finalPath.starts_with(u"\\\\?\\")) << utf8(finalPath);
    verifyLockHandle(lock, lockPath);
    verifyLockHandle(lock, upper(lockPath));

    // Another install directory's lock, or a path that only begins like ours, is not ours.
    DirectoryChain other = store_.openDirectoryChain(base_ + u"\\other\\.zarn-update\\self", true);
    platform::OwnedHandle otherLock = store_.openSessionLock(other);
    for (const std::u16string& expected :
         {lockPath, self_ + u"\\session.loc", u"\\\\?\\" + lockPath, lockPath + u"\\"}) {
        SCOPED_TRACE(utf8(expected));
        const platform::OwnedHandle& checked = expected == lockPath ? otherLock : lock;
        EXPECT_EQ(patchErrorOf([&] { verifyLockHandle(checked, expected); }),
                  "继承事务锁不属于当前安装目录。");
    }
    EXPECT_EQ(patchErrorOf([&] { store_.openSessionLock(chain); }),
              "此安装目录已有更新事务，或没有写入权限。");
}

}  // namespace
}  // namespace dorevodar

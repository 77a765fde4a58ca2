// The helper's restore of the old updater on Windows: the replace-file operation on the real
// file system, a missing Tollane.exe put back by a move, and a Tollane.exe that another opener
// holds without delete sharing, which the restore tries six times and then gives up on with the
// system's error.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "core/patch_error.h"
#include "helper/run_helper.h"
#include "selfupdate/self_update_store.h"
#include "selfupdate/updater_release_fixture.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::patchErrorOf;
using testing::readFile;
using testing::writeFile;

constexpr char16_t kTxid[] = u"0123456789ABCDEF0123456789ABCDEF";

class RestoreWindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::UpdaterReleaseSigner::available())
            GTEST_SKIP() << "this build embeds a given release key; no private key to sign with";
        install_ = temp_.path() / "game";
        txdir_ = install_ / ".zarn-update" / "self" / kTxid;
        fs::create_directories(txdir_);
        writeFile(txdir_ / "old.exe", oldExe_);
        writeFile(install_ / "Tollane.exe", newExe_);
        chain_ = store_.openDirectoryChain(txdir_.u16string(), false);
        const testing::SignedRelease release = signer_.release(oldExe_, 1, "1.1.5");
        store_.writeSignedRecord(chain_.directory(), u"old.record", release.manifest,
                                 release.signature);
        old_ = store_.readSignedRecord(chain_.directory(), u"old.record");
    }

    void restore() {
        restoreOldUpdater(store_, chain_.ancestor(3), chain_.directory(), old_, 1ms);
    }
    std::size_t restoreCopies() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(txdir_))
            count += entry.path().filename().wstring().starts_with(L"restore-") ? 1 : 0;
        return count;
    }

    const std::string oldExe_ = "MZ the old updater";
    const std::string newExe_ = "MZ the new updater that did not come up";
    testing::TempDir temp_;
    fs::path install_;
    fs::path txdir_;
    SelfUpdateStore store_;
    DirectoryChain chain_;
    testing::UpdaterReleaseSigner signer_;
    SignedUpdaterRecord old_;
};

TEST_F(RestoreWindowsTest, ReplacesTheNewUpdaterOrPutsAMissingOneBack) {
    restore();
    EXPECT_EQ(readFile(install_ / "Tollane.exe"), oldExe_);
    EXPECT_EQ(readFile(txdir_ / "old.exe"), oldExe_);
    EXPECT_EQ(restoreCopies(), 0u);

    fs::remove(install_ / "Tollane.exe");
    restore();
    EXPECT_EQ(readFile(install_ / "Tollane.exe"), oldExe_);
    EXPECT_EQ(restoreCopies(), 0u);
}

TEST_F(RestoreWindowsTest, ATargetInUseIsTriedAgainThenReportedWithItsError) {
    // Held open by another opener who lets it be read but not replaced or deleted.
    const std::wstring target = (install_ / "Tollane.exe").wstring();
    HANDLE held = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << ::GetLastError();
    const std::string sentence = patchErrorOf([&] { restore(); });
    ::CloseHandle(held);

    // Only the busy errors lead to further tries; the last one is reported.
    constexpr char kPrefix[] = "自动恢复失败，请使用管理员提供的离线恢复包。；系统错误码=";
    ASSERT_TRUE(sentence.starts_with(kPrefix)) << sentence;
    const std::string code = sentence.substr(sizeof kPrefix - 1);
    EXPECT_TRUE(code == "5" || code == "32" || code == "33") << code;
    EXPECT_EQ(readFile(install_ / "Tollane.exe"), newExe_);
    EXPECT_EQ(readFile(txdir_ / "old.exe"), oldExe_);

    // Once the file is free the same restore goes through.
    restore();
    EXPECT_EQ(readFile(install_ / "Tollane.exe"), oldExe_);
}

}  // namespace
}  // namespace dorevodar

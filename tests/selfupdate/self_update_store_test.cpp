/*
 * Tests the self-update store against a real temporary install tree. Signed records are written,
 * read, quarantined when corrupt and refused when linked; small state texts and the capped failure
 * log are kept; directory chains are checked for length, locality and links. The fixture opens a
 * chain to the self directory under a fresh install path and signs two releases, sequence 1 and 2,
 * whose bytes the tests write and compare. The crash fixture repeats a store write through a fault
 * layer that stops at each file operation in turn. It then rereads the directory with the ordinary
 * store, expecting each record to be wholly old, wholly new or absent.
 */
#include "selfupdate/self_update_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/patch_error.h"
#include "platform/paths.h"
#include "install/fault_file_ops.h"
#include "selfupdate/updater_release_fixture.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using testing::patchErrorOf;
using testing::readFile;
using testing::recordBytes;
using testing::utf8;
using testing::writeFile;

// Expected message texts, compared byte for byte with the PatchError text that patchErrorOf
// returns.
constexpr char kNotSingleLink[] = "自更新文件不是单链接普通文件。";
constexpr char kSizeInvalid[] = "自更新记录大小无效。";
// Each quarantine appends this one line, CR LF included, to failure.log; the quarantine test
// builds its expected log by repeating it once per case.
constexpr char kQuarantineLine[] = "已隔离损坏的本地记录，重新验证 CDN 发布。\r\n";

// Store calls take UTF-16 paths, so every filesystem path is converted before it is passed in.
std::u16string u16(const fs::path& path) {
    return path.u16string();
}

// Makes a symbolic link (to a directory when `directory`). Windows needs a privilege for one,
// and the standard library there may make none: false when no link could be made, which only
// Windows accepts.
bool makeLink(const fs::path& target, const fs::path& link, bool directory) {
    // The non-throwing overloads report through error, so on Windows a refused link falls through
    // to the check below instead of throwing.
    std::error_code error;
    if (directory)
        fs::create_directory_symlink(target, link, error);
    else
        fs::create_symlink(target, link, error);
#ifdef _WIN32
    // A call can report no error yet make no link, so success also requires that the link is
    // really there.
    return !error && fs::is_symlink(link, error);
#else
    // Elsewhere a link is expected to work, so a failure fails the test instead of quietly
    // skipping its link cases.
    if (error)
        throw fs::filesystem_error("create_symlink", target, link, error);
    return true;
#endif
}

// Each test gets a fresh install tree and an open chain to its self directory, plus two signed
// releases to store.
class SelfUpdateStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Signing needs a private key; builds without one cannot produce records, so every test in
        // both fixtures is skipped.
        if (!testing::UpdaterReleaseSigner::available())
            GTEST_SKIP() << "this build embeds a given release key; no private key to sign with";
        install_ = temp_.path() / "game";
        self_ = install_ / ".zarn-update" / "self";
        // Opening with creation makes install_, its update folder and self_; later tests rely on
        // install_ existing, for instance as a link target.
        chain_ = store_.openDirectoryChain(u16(self_), true);
        // first_ is sequence 1, version 1.1.6; second_ is sequence 2, version 1.1.7; the replay
        // and old-release tests depend on these values.
        first_ = signer_.release("first updater", 1, "1.1.6");
        second_ = signer_.release("second updater", 2, "1.1.7");
    }
    platform::DirectoryHandle& self() { return chain_.directory(); }
    // Sorted file names in self_, used to prove that no temporary or stray file is left beside the
    // expected ones.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(self_))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    testing::TempDir temp_;
    fs::path install_;
    fs::path self_;
    // Built over the real file layer; the crash fixture makes a second store over a fault layer
    // for the writes it interrupts.
    SelfUpdateStore store_;
    DirectoryChain chain_;
    testing::UpdaterReleaseSigner signer_;
    testing::SignedRelease first_;
    testing::SignedRelease second_;
};

TEST_F(SelfUpdateStoreTest, SignedRecordsRoundTripInTheirFileFormat) {
    store_.writeSignedRecord(self(), u"committed.record", first_.manifest, first_.signature);
    // The written file must match the fixture's own encoding of the record, so the format is
    // checked, not just the round trip.
    EXPECT_EQ(readFile(self_ / "committed.record"), recordBytes(first_));

    const SignedUpdaterRecord record = store_.readSignedRecord(self(), u"committed.record");
    EXPECT_EQ(record.manifestBytes, first_.manifest);
    EXPECT_EQ(record.signature, first_.signature);
    EXPECT_EQ(record.manifest.sequence, 1u);

    // Replacing a record leaves only the new one, with no temporary file beside it.
    store_.writeSignedRecord(self(), u"committed.record", second_.manifest, second_.signature);
    EXPECT_EQ(store_.readSignedRecord(self(), u"committed.record").manifest.sequence, 2u);
    // Replacement goes through a temporary name; listing the directory shows that it is gone after
    // the write.
    EXPECT_EQ(names(), (std::vector<std::string>{"committed.record"}));
}

TEST_F(SelfUpdateStoreTest, RefusesRecordsOfTheWrongLengthOrShape) {
    // A signature of the accepted length, so only the manifest length decides the first two
    // refusals.
    const std::string signature(384, 'S');
    // An empty manifest and one of 65537 bytes are both refused; 65536 is the largest manifest the
    // later limit arithmetic allows.
    EXPECT_EQ(patchErrorOf([&] { store_.writeSignedRecord(self(), u"x", "", signature); }),
              "签名记录长度无效。");
    EXPECT_EQ(patchErrorOf([&] {
                  store_.writeSignedRecord(self(), u"x", std::string(65537, ' '), signature);
              }),
              "签名记录长度无效。");
    EXPECT_EQ(patchErrorOf([&] { store_.writeSignedRecord(self(), u"x", "{}", "short"); }),
              "签名记录长度无效。");
    // A refused write creates nothing under the target name.
    EXPECT_FALSE(fs::exists(self_ / "x"));

    // 392 bytes is a header and a signature without a manifest.
    writeFile(self_ / "r392", recordBytes(first_).substr(0, 392));
    // The length alone is enough to refuse this record, before any signature work.
    EXPECT_EQ(patchErrorOf([&] { store_.readSignedRecord(self(), u"r392"); }),
              "自更新签名记录格式无效。");
    // 393 bytes gets as far as the signature check of its single manifest byte.
    writeFile(self_ / "r393", recordBytes(first_).substr(0, 392) + "{");
    // Caught by hand because the diagnostic code must be checked as well as the message.
    try {
        store_.readSignedRecord(self(), u"r393");
        ADD_FAILURE() << "accepted";
    } catch (const PatchError& error) {
        EXPECT_STREQ(error.what(), "自更新清单签名无效，已阻止使用。");
        EXPECT_EQ(error.diagnosticCode, u"DL-I001");
    }
    // The record is otherwise intact, so only the header's first byte makes it fail.
    std::string wrongMagic = recordBytes(first_);
    wrongMagic[0] = 'X';
    writeFile(self_ / "magic", wrongMagic);
    EXPECT_EQ(patchErrorOf([&] { store_.readSignedRecord(self(), u"magic"); }),
              "自更新签名记录格式无效。");
}

TEST_F(SelfUpdateStoreTest, QuarantinesCorruptRecordsAndReadsThemAsAbsent) {
    SignedUpdaterRecord out;
    // A missing record is plain absence: false, with no error and nothing quarantined.
    EXPECT_FALSE(store_.readSignedRecordIfPresent(self(), u"committed.record", out));

    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string flipped = recordBytes(first_);
    // Flipping the low bit of one byte past the header leaves the length valid, so only signature
    // checking can refuse it.
    flipped[100] = static_cast<char>(flipped[100] ^ 0x01);
    // 65929 is 392 header and signature bytes plus a 65536-byte manifest, plus one.
    const Case cases[] = {
        {"one byte over the limit", std::string(65929, 'x')},
        {"a flipped signature byte", flipped},
        {"a wrong header", "garbage" + std::string(500, '-')},
    };
    std::string expectedLog;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(self_ / "committed.record", c.bytes);
        // Each corrupt form reads as absent instead of throwing, and the file leaves its name so
        // the next read sees no record.
        EXPECT_FALSE(store_.readSignedRecordIfPresent(self(), u"committed.record", out));
        EXPECT_FALSE(fs::exists(self_ / "committed.record"));
        // A later corrupt record replaces the earlier quarantined one.
        EXPECT_EQ(readFile(self_ / "committed.record.invalid"), c.bytes);
        expectedLog += kQuarantineLine;
        EXPECT_EQ(readFile(self_ / "failure.log"), expectedLog);
    }

    // After quarantine the name is free again, and a proper record written there reads normally.
    store_.writeSignedRecord(self(), u"committed.record", first_.manifest, first_.signature);
    ASSERT_TRUE(store_.readSignedRecordIfPresent(self(), u"committed.record", out));
    // The tolerant read and the strict read must yield the same record.
    EXPECT_TRUE(sameRecord(out, store_.readSignedRecord(self(), u"committed.record")));
}

TEST_F(SelfUpdateStoreTest, NeverTrustsOrQuarantinesLinks) {
    store_.writeSignedRecord(self(), u"committed.record", first_.manifest, first_.signature);
    SignedUpdaterRecord out;

    // A second name for the record: the read fails, and nothing is moved.
    fs::create_hard_link(self_ / "committed.record", temp_.path() / "elsewhere");
    EXPECT_EQ(patchErrorOf([&] { store_.readSignedRecordIfPresent(self(), u"committed.record", out); }),
              kNotSingleLink);
    EXPECT_EQ(patchErrorOf([&] { store_.readSignedRecord(self(), u"committed.record"); }),
              kNotSingleLink);
    // Refusal is not quarantine: the file stays where it was and no invalid copy appears.
    EXPECT_TRUE(fs::exists(self_ / "committed.record"));
    EXPECT_FALSE(fs::exists(self_ / "committed.record.invalid"));
    // Nor is a hard-linked file replaced or removed.
    EXPECT_EQ(patchErrorOf([&] {
                  store_.writeSignedRecord(self(), u"committed.record", second_.manifest,
                                           second_.signature);
              }),
              kNotSingleLink);
    // The refused write left the shared file untouched, as seen through its other name.
    EXPECT_EQ(readFile(temp_.path() / "elsewhere"), recordBytes(first_));
    fs::remove(temp_.path() / "elsewhere");

    // A symbolic link in place of a record, or a directory, is no state file at all.
    writeFile(temp_.path() / "outside.record", recordBytes(second_));
    // The directory case always runs; the symbolic link case only where makeLink could create one.
    std::vector<std::u16string> notFiles = {u"pending"};
    if (makeLink(temp_.path() / "outside.record", self_ / "failed.record", false))
        notFiles.push_back(u"failed.record");
    fs::create_directory(self_ / "pending");
    for (const std::u16string& name : notFiles) {
        SCOPED_TRACE(utf8(name));
        EXPECT_EQ(patchErrorOf([&] { store_.readSignedRecordIfPresent(self(), name, out); }),
                  "自更新状态路径类型无效。");
        EXPECT_EQ(patchErrorOf([&] { store_.writeStateText(self(), name, u"x"); }),
                  "自更新状态路径类型无效。");
        // Reading a state text reports these paths with the single-link message, not the path-type
        // message the other two calls give.
        EXPECT_EQ(patchErrorOf([&] { store_.readStateText(self(), name); }), kNotSingleLink);
    }
    // Nothing was written through the link into the file it points at.
    EXPECT_EQ(readFile(temp_.path() / "outside.record"), recordBytes(second_));
}

TEST_F(SelfUpdateStoreTest, ReplacesOnlySmallFiles) {
    // 200 KiB is well above what a state file may hold, so the store refuses to replace or delete
    // it.
    const std::string big(200 * 1024, 'b');
    writeFile(self_ / "retained", big);
    EXPECT_EQ(patchErrorOf([&] { store_.writeStateText(self(), u"retained", u"A"); }),
              kSizeInvalid);
    EXPECT_EQ(patchErrorOf([&] { store_.deleteStatePointer(self(), u"retained"); }), kSizeInvalid);
    EXPECT_EQ(readFile(self_ / "retained"), big);
    // Neither refusal left a temporary file or removed the large one.
    EXPECT_EQ(names(), (std::vector<std::string>{"retained"}));
}

TEST_F(SelfUpdateStoreTest, StateTextsAreAsciiAndPointersGoAway) {
    // A 32-character transaction id, the usual pointer content, is stored as its ASCII bytes with
    // no terminator.
    store_.writeStateText(self(), u"pending", u"0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(readFile(self_ / "pending"), "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(store_.readStateText(self(), u"pending"), u"0123456789ABCDEF0123456789ABCDEF");

    // An embedded NUL (kept by the explicit length 9), CJK text and an accented letter are each
    // refused before anything is written.
    for (const std::u16string& text : {std::u16string(u"Pre\0pared", 9), std::u16string(u"状态"),
                                      std::u16string(u"caf\u00e9")}) {
        EXPECT_EQ(patchErrorOf([&] { store_.writeStateText(self(), u"state", text); }),
                  "事务状态不是 ASCII。");
    }
    EXPECT_FALSE(fs::exists(self_ / "state"));

    // Bytes above 127 read back widened, one unit each, and so match no state name.
    writeFile(self_ / "state", "Prepar\xC3\xA9");
    // The two bytes C3 A9 come back as two separate units, U+00C3 and U+00A9, not decoded as one
    // character.
    EXPECT_EQ(store_.readStateText(self(), u"state"), u"Prepar\u00C3\u00A9");
    writeFile(self_ / "state", std::string(129, 'A'));
    // 129 bytes already exceed the state text limit on read.
    EXPECT_EQ(patchErrorOf([&] { store_.readStateText(self(), u"state"); }), kSizeInvalid);

    store_.deleteStatePointer(self(), u"pending");
    EXPECT_FALSE(fs::exists(self_ / "pending"));
    // A second delete of the same pointer finds nothing and returns quietly.
    store_.deleteStatePointer(self(), u"pending");  // an absent pointer is no error
}

TEST_F(SelfUpdateStoreTest, FailureLogNeverGrowsBeyond16KiB) {
    const std::string text = "8 bytes!";  // 10 bytes with CR LF
    struct Case {
        std::size_t before;
        bool appended;
    };
    // 16380 + 10 = 16390 exceeds 16384, so nothing is added; 16374 + 10 = 16384 exactly fits; an
    // absent log simply starts with the line.
    for (const Case c : {Case{16380, false}, Case{16374, true}, Case{0, true}}) {
        SCOPED_TRACE(c.before);
        const std::string old(c.before, 'o');
        if (c.before > 0)
            writeFile(self_ / "failure.log", old);
        else
            fs::remove(self_ / "failure.log");
        store_.appendFailureLog(self(), text);
        EXPECT_EQ(readFile(self_ / "failure.log"), c.appended ? old + text + "\r\n" : old);
    }
    // The last case began with no log, so only the one 10-byte line is there.
    EXPECT_EQ(readFile(self_ / "failure.log").size(), 10u);

    // A line longer than 8 KiB is cut, and loses its line end.
    fs::remove(self_ / "failure.log");
    store_.appendFailureLog(self(), std::string(9000, 'L'));
    // 9000 bytes are cut to 8192 and the CR LF is dropped, so the cut line does not end the log
    // with a line break.
    EXPECT_EQ(readFile(self_ / "failure.log"), std::string(8192, 'L'));

    writeFile(self_ / "failure.log", std::string(16385, 'f'));
    // A log already over 16384 bytes is an error, not a skipped append.
    EXPECT_EQ(patchErrorOf([&] { store_.appendFailureLog(self(), text); }), kSizeInvalid);
}

TEST_F(SelfUpdateStoreTest, TransactionIds) {
    const std::u16string a = newTransactionId();
    const std::u16string b = newTransactionId();
    EXPECT_TRUE(isTransactionId(a));
    EXPECT_NE(a, b);
    // Ids must be exactly 32 characters of 0-9 and A-F: 31 or 33 characters, lowercase letters, a
    // G and the empty string all fail.
    for (const std::u16string& bad :
         {std::u16string(31, u'A'), std::u16string(33, u'A'),
          std::u16string(u"0123456789abcdef0123456789ABCDEF"),
          std::u16string(u"0123456789ABCDEF0123456789ABCDEG"), std::u16string()}) {
        EXPECT_FALSE(isTransactionId(bad)) << utf8(bad);
    }
    EXPECT_TRUE(isTransactionId(u"0123456789ABCDEF0123456789ABCDEF"));
}

TEST_F(SelfUpdateStoreTest, DirectoryChainsAreLocalBoundedAndFreeOfLinks) {
    const char kNotLocal[] = "自更新目录必须是长度受限的本地磁盘路径。";
    const char kLink[] = "自更新目录不存在或含有重解析点。";

    // 239 units pass, 240 do not.
    const std::u16string base = u16(temp_.path()) + platform::kPathSeparator;
    std::u16string long239 = base + std::u16string(239 - base.size(), u'd');
    EXPECT_EQ(store_.openDirectoryChain(long239, true).path(), long239);
    std::u16string long240 = long239 + u"e";
    EXPECT_EQ(patchErrorOf([&] { store_.openDirectoryChain(long240, true); }), kNotLocal);
    // A path refused for length is not created either.
    EXPECT_FALSE(fs::exists(fs::path(long240)));
    EXPECT_EQ(patchErrorOf([&] { store_.openDirectoryChain(u"//server/share/game", true); }),
              kNotLocal);
    EXPECT_EQ(patchErrorOf([&] { store_.openDirectoryChain(u"", true); }), kNotLocal);

    // A missing path without creation gets the same message as a link on the path.
    EXPECT_EQ(patchErrorOf([&] { store_.openDirectoryChain(u16(temp_.path() / "missing"), false); }),
              kLink);

    // A link anywhere on the path refuses the chain, with or without creation.
    const bool linked = makeLink(install_, temp_.path() / "link", true);
    for (const bool create : {false, true}) {
        if (!linked)
            break;
        EXPECT_EQ(patchErrorOf([&] {
                      store_.openDirectoryChain(u16(temp_.path() / "link" / ".zarn-update" / "self"),
                                                create);
                  }),
                  kLink);
    }
    // A path through a file cannot be created.
    writeFile(temp_.path() / "file", "x");
    // Creation stops at the plain file, which cannot hold a subdirectory.
    EXPECT_EQ(patchErrorOf([&] { store_.openDirectoryChain(u16(temp_.path() / "file" / "d"), true); }),
              "无法创建自更新目录。");
}

TEST_F(SelfUpdateStoreTest, WritesStayInTheCheckedDirectoryWhenItIsSwappedForALink) {
    // The self directory is moved away and a link to another place put in its stead after the
    // chain was opened: the store keeps working in the directory it checked.
    const fs::path moved = install_ / ".zarn-update" / "moved";
    const fs::path decoy = temp_.path() / "decoy";
    fs::create_directory(decoy);
#ifdef _WIN32
    // On Windows the open chain holds its directories without delete sharing: the directory
    // cannot be moved away at all, and the writes land where they were checked.
    std::error_code error;
    // Moving the held directory must fail, because the chain's handles do not allow it.
    fs::rename(self_, moved, error);
    EXPECT_TRUE(error) << "the checked directory was moved while the chain held it";
    store_.writeStateText(self(), u"pending", u"ABC");
    EXPECT_EQ(readFile(self_ / "pending"), "ABC");
    // The rest swaps the directory for a link, which the held handles prevent on Windows.
    return;
#endif
    fs::rename(self_, moved);
    // Now the path self_ names a link to decoy, while the chain still holds the moved directory.
    fs::create_directory_symlink(decoy, self_);

    store_.writeStateText(self(), u"pending", u"ABC");
    store_.appendFailureLog(self(), "line");
    EXPECT_EQ(readFile(moved / "pending"), "ABC");
    // Both the state write and the log append went to the held directory, leaving decoy empty.
    EXPECT_TRUE(fs::is_empty(decoy));
}

TEST_F(SelfUpdateStoreTest, FilesAndReleases) {
    // Two levels above self is the install directory: self, then its update folder, then install_.
    platform::DirectoryHandle& installDir = chain_.ancestor(2);
    writeFile(install_ / "Tollane.exe", "first updater");
    const SignedUpdaterRecord first{first_.manifest, first_.signature,
                                    parseUpdaterManifest(first_.manifest)};
    // The file holds exactly the bytes first_ was signed over, so it matches that release.
    EXPECT_TRUE(store_.fileMatchesRelease(installDir, u"Tollane.exe", first.manifest));
    EXPECT_FALSE(store_.fileMatchesRelease(installDir, u"missing.exe", first.manifest));
    writeFile(install_ / "Tollane.exe", "first updatex");  // same size, other bytes
    // Same size with different bytes does not match, so the contents are compared, not just the
    // length.
    EXPECT_FALSE(store_.fileMatchesRelease(installDir, u"Tollane.exe", first.manifest));

    store_.copyStagedFile(installDir, u"Tollane.exe", self(), u"old.exe");
    EXPECT_EQ(readFile(self_ / "old.exe"), "first updatex");
    // The copy carries the owner execute bit, so a staged executable can be run.
    EXPECT_EQ(fs::status(self_ / "old.exe").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_TRUE(store_.sameFileContents(installDir, u"Tollane.exe", self(), u"old.exe"));
    writeFile(install_ / "Tollane.exe", "other");
    EXPECT_FALSE(store_.sameFileContents(installDir, u"Tollane.exe", self(), u"old.exe"));
    // A missing source counts as not a single-link file.
    EXPECT_EQ(patchErrorOf([&] { store_.sameFileContents(installDir, u"x.exe", self(), u"old.exe"); }),
              kNotSingleLink);
    // A new file is never written over an existing one.
    EXPECT_EQ(patchErrorOf([&] { store_.writeNewFile(self(), u"old.exe", "x"); }), kNotSingleLink);
}

TEST_F(SelfUpdateStoreTest, OldReleaseOfATransaction) {
    // Transaction directories are named by a fresh id under self and opened without creation, so
    // the test makes one first.
    const std::string txid = utf8(newTransactionId());
    fs::create_directory(self_ / txid);
    DirectoryChain tx = store_.openDirectoryChain(u16(self_ / txid), false);
    // Each next release is sequence 3 with the given version.
    auto next = [&](const char* version) {
        const testing::SignedRelease release = signer_.release("next", 3, version);
        return SignedUpdaterRecord{release.manifest, release.signature,
                                   parseUpdaterManifest(release.manifest)};
    };
    const char kUnsupported[] = "自更新事务模式或目标版本不支持。";
    SignedUpdaterRecord old;

    // Without a mode file the old release must be recorded.
    EXPECT_EQ(patchErrorOf([&] { store_.loadOldRelease(tx.directory(), next("1.1.6"), old); }),
              kNotSingleLink);
    store_.writeSignedRecord(tx.directory(), u"old.record", first_.manifest, first_.signature);
    // With old.record present and no mode, the recorded release is loaded and true is returned.
    ASSERT_TRUE(store_.loadOldRelease(tx.directory(), next("1.1.6"), old));
    EXPECT_EQ(old.manifestBytes, first_.manifest);

    // An unverified transaction: the mode alone, and a next release that settles it itself.
    store_.writeStateText(tx.directory(), u"mode", u"v2-unverified");
    // Under this mode a recorded old release is not accepted with a 1.1.6 target.
    EXPECT_EQ(patchErrorOf([&] { store_.loadOldRelease(tx.directory(), next("1.1.6"), old); }),
              kUnsupported);
    fs::remove(self_ / txid / "old.record");
    // Without old.record, a 1.1.5 target is accepted and returns false with no old release loaded.
    EXPECT_FALSE(store_.loadOldRelease(tx.directory(), next("1.1.5"), old));
    // A 1.1.4 target under the same mode is refused.
    EXPECT_EQ(patchErrorOf([&] { store_.loadOldRelease(tx.directory(), next("1.1.4"), old); }),
              kUnsupported);
    store_.writeStateText(tx.directory(), u"mode", u"v1");
    // A mode of v1 is refused with the same message.
    EXPECT_EQ(patchErrorOf([&] { store_.loadOldRelease(tx.directory(), next("1.1.6"), old); }),
              kUnsupported);
}

TEST_F(SelfUpdateStoreTest, RecordedReleasesRefuseReplays) {
    const SignedUpdaterRecord first{first_.manifest, first_.signature,
                                    parseUpdaterManifest(first_.manifest)};
    const SignedUpdaterRecord second{second_.manifest, second_.signature,
                                     parseUpdaterManifest(second_.manifest)};
    // With no recorded releases any release passes.
    store_.checkAgainstRecordedReleases(self(), first);  // no records yet
    store_.writeSignedRecord(self(), u"committed.record", second_.manifest, second_.signature);
    // Checking the same release that is recorded passes.
    store_.checkAgainstRecordedReleases(self(), second);
    // Sequence 1 is below the recorded 2, so it counts as a replay.
    EXPECT_EQ(patchErrorOf([&] { store_.checkAgainstRecordedReleases(self(), first); }),
              "拒绝回放旧的自更新发布序号。");
    // Same sequence 2, other manifest bytes: refused as different content for one sequence.
    const testing::SignedRelease reused = signer_.release("other bytes", 2, "1.1.7");
    const SignedUpdaterRecord sameSequence{reused.manifest, reused.signature,
                                           parseUpdaterManifest(reused.manifest)};
    EXPECT_EQ(patchErrorOf([&] { store_.checkAgainstRecordedReleases(self(), sameSequence); }),
              "相同自更新序号对应了不同的发布内容。");
}

TEST_F(SelfUpdateStoreTest, SessionLockIsExclusiveAndVerifiable) {
    const std::u16string lockPath = u16(self_ / "session.lock");
    {
        // The scope ends before the reopen below, releasing this handle.
        platform::OwnedHandle lock = store_.openSessionLock(chain_);
        verifyLockHandle(lock, lockPath);
        // The lock is exclusive: a second open on the same chain fails while the first is held.
        EXPECT_EQ(patchErrorOf([&] { store_.openSessionLock(chain_); }),
                  "此安装目录已有更新事务，或没有写入权限。");

        // Another install directory's lock is not ours.
        const fs::path otherSelf = temp_.path() / "other" / ".zarn-update" / "self";
        DirectoryChain other = store_.openDirectoryChain(u16(otherSelf), true);
        platform::OwnedHandle otherLock = store_.openSessionLock(other);
        // A lock from another install's self directory does not verify against this install's lock
        // path.
        EXPECT_EQ(patchErrorOf([&] { verifyLockHandle(otherLock, lockPath); }),
                  "继承事务锁不属于当前安装目录。");
        // An empty handle fails verification with the single-link message.
        EXPECT_EQ(patchErrorOf([&] { verifyLockHandle(platform::OwnedHandle(), lockPath); }),
                  kNotSingleLink);
        // A second name for the lock file makes it untrustworthy.
        fs::create_hard_link(self_ / "session.lock", temp_.path() / "lock-alias");
        // A second name for the locked file makes verification fail even for the right handle.
        EXPECT_EQ(patchErrorOf([&] { verifyLockHandle(lock, lockPath); }), kNotSingleLink);
    }
    // Removed once the lock is released: Windows shares the locked file with no one, not even
    // for deleting another of its names.
    fs::remove(temp_.path() / "lock-alias");
    // Released with its last handle.
    platform::OwnedHandle again = store_.openSessionLock(chain_);
    EXPECT_TRUE(again.valid());
}

// ---------------------------------------------------------------------------------------------
// Crash safety: the process stops at each file operation of a store write in turn; afterwards
// every record reads back wholly old or wholly new, and no leftover is read as a record.

class SelfUpdateStoreCrashTest : public SelfUpdateStoreTest {
  protected:
    // Runs `write` through a fault layer that crashes at operation 1, 2, ... until a run
    // completes; after each crash `check` inspects the directory with the real file layer.
    void crashAtEveryOperation(const std::function<void(SelfUpdateStore&, DirectoryChain&)>& prepare,
                               const std::function<void(SelfUpdateStore&, DirectoryChain&)>& write,
                               const std::function<void(bool completed)>& check) {
        // Each pass crashes one operation later; the first pass that finishes without a crash ends
        // the loop.
        for (std::uint64_t failAt = 1;; ++failAt) {
            SCOPED_TRACE("crash at operation " + std::to_string(failAt));
            // The old chain is dropped before removal, since on Windows it holds the directory.
            chain_ = DirectoryChain();  // an open chain holds the directory (on Windows)
            fs::remove_all(self_);
            chain_ = store_.openDirectoryChain(u16(self_), true);
            // Preparation uses the real store, so only the write under test can be interrupted.
            prepare(store_, chain_);

            testing::FaultFileOps faults;
            SelfUpdateStore faulty(faults);
            DirectoryChain faultyChain = faulty.openDirectoryChain(u16(self_), false);
            // Opening the faulty chain already counted operations, so the crash point is set
            // relative to that count.
            faults.arm(testing::FaultFileOps::Mode::Crash, faults.count() + failAt);
            bool completed = true;
            // A crash surfaces as a PatchError from the write; any other exception fails the test.
            try {
                write(faulty, faultyChain);
            } catch (const PatchError&) {
                completed = false;
            }
            // The write must complete exactly when no crash fired, so a crash is never swallowed.
            EXPECT_EQ(completed, !faults.crashed());
            check(completed);
            if (completed)
                break;
            // The bound keeps a write that never finishes from looping forever.
            ASSERT_LT(failAt, 100u) << "the write never completed";
        }
    }
};

TEST_F(SelfUpdateStoreCrashTest, ReplacingARecordLeavesTheOldOrTheNew) {
    crashAtEveryOperation(
        [&](SelfUpdateStore& store, DirectoryChain& chain) {
            store.writeSignedRecord(chain.directory(), u"committed.record", first_.manifest,
                                    first_.signature);
        },
        [&](SelfUpdateStore& store, DirectoryChain& chain) {
            store.writeSignedRecord(chain.directory(), u"committed.record", second_.manifest,
                                    second_.signature);
        },
        [&](bool completed) {
            SignedUpdaterRecord out;
            // The record exists before and after the write, so at every crash point it must still
            // read as valid.
            ASSERT_TRUE(store_.readSignedRecordIfPresent(self(), u"committed.record", out));
            if (completed) {
                EXPECT_EQ(out.manifestBytes, second_.manifest);
            } else {
                EXPECT_TRUE(out.manifestBytes == first_.manifest ||
                            out.manifestBytes == second_.manifest);
            }
            // An interrupted write must not leave a state that the next read quarantines.
            EXPECT_FALSE(fs::exists(self_ / "committed.record.invalid"));
        });
}

TEST_F(SelfUpdateStoreCrashTest, AFirstRecordIsWhollyThereOrAbsent) {
    crashAtEveryOperation(
        [](SelfUpdateStore&, DirectoryChain&) {},
        [&](SelfUpdateStore& store, DirectoryChain& chain) {
            store.writeSignedRecord(chain.directory(), u"failed.record", second_.manifest,
                                    second_.signature);
            store.writeStateText(chain.directory(), u"pending", u"0123456789ABCDEF0123456789ABCDEF");
        },
        [&](bool) {
            SignedUpdaterRecord out;
            // An interrupted first write may leave no record, but any record present is whole.
            if (store_.readSignedRecordIfPresent(self(), u"failed.record", out)) {
                EXPECT_EQ(out.manifestBytes, second_.manifest);
            }
            EXPECT_FALSE(fs::exists(self_ / "failed.record.invalid"));
            // The pointer is written after the record: never without it.
            if (fs::exists(self_ / "pending")) {
                EXPECT_EQ(readFile(self_ / "pending"), "0123456789ABCDEF0123456789ABCDEF");
                EXPECT_TRUE(fs::exists(self_ / "failed.record"));
            }
            // Temporary files are the only leftovers, and nothing reads them.
            for (const std::string& name : names()) {
                EXPECT_TRUE(name == "failed.record" || name == "pending" ||
                            name.ends_with(".tmp"))
                    << name;
            }
        });
}

TEST_F(SelfUpdateStoreCrashTest, NewFilesAndTheFailureLog) {
    const std::string oldLog = "earlier line\r\n";
    crashAtEveryOperation(
        [&](SelfUpdateStore&, DirectoryChain&) { writeFile(self_ / "failure.log", oldLog); },
        [&](SelfUpdateStore& store, DirectoryChain& chain) {
            store.writeNewFile(chain.directory(), u"next.exe", "new updater bytes");
            store.appendFailureLog(chain.directory(), "new line");
        },
        [&](bool completed) {
            const std::string log = readFile(self_ / "failure.log");
            // The append either happened wholly or not at all, even when the crash came in the new
            // file write before it.
            EXPECT_TRUE(log == oldLog || log == oldLog + "new line\r\n") << log;
            if (completed) {
                EXPECT_EQ(log, oldLog + "new line\r\n");
                EXPECT_EQ(readFile(self_ / "next.exe"), "new updater bytes");
            }
        });
}

TEST_F(SelfUpdateStoreCrashTest, QuarantineKeepsTheCorruptRecordUnderOneOfItsNames) {
    std::string corrupt = recordBytes(first_);
    // One byte past the header is changed, so the record has a valid length but fails its
    // signature.
    corrupt[200] = static_cast<char>(corrupt[200] ^ 0x40);
    crashAtEveryOperation(
        [&](SelfUpdateStore&, DirectoryChain&) { writeFile(self_ / "committed.record", corrupt); },
        [&](SelfUpdateStore& store, DirectoryChain& chain) {
            SignedUpdaterRecord out;
            EXPECT_FALSE(store.readSignedRecordIfPresent(chain.directory(), u"committed.record", out));
        },
        [&](bool completed) {
            const bool atName = fs::exists(self_ / "committed.record");
            const bool quarantined = fs::exists(self_ / "committed.record.invalid");
            // Exactly one of the two names holds the corrupt bytes, whichever operation stopped.
            EXPECT_NE(atName, quarantined);
            EXPECT_EQ(readFile(self_ / (atName ? "committed.record" : "committed.record.invalid")),
                      corrupt);
            // Whatever stopped, the corrupt record is never read as a record.
            SignedUpdaterRecord out;
            // Even where the crash left the corrupt file under its name, the next read still
            // quarantines it and reports absence.
            EXPECT_FALSE(store_.readSignedRecordIfPresent(self(), u"committed.record", out));
            if (completed) {
                // Only a completed quarantine is sure to have logged its line.
                EXPECT_EQ(readFile(self_ / "failure.log"), kQuarantineLine);
            }
        });
}

}  // namespace
}  // namespace dorevodar

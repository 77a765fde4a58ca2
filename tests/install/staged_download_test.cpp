// Staged downloads: the staging-file sink and its write failures on real files, and whole
// fetches through the request engine against the loopback TLS server.
#include "net/staged_download.h"
#include "integrity/sha256.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/patch_error.h"
#include "core/text.h"
#include "support/forwarding_file_ops.h"
#include "support/test_support.h"
#include "support/test_support_os.h"
#include "support/tls_test_server.h"

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using testing::patchErrorOf;
using testing::readFile;
using testing::TempDir;
using testing::utf8;
using testing::writeFile;

constexpr char kOversized[] = "CDN 文件超过签名清单规定的大小。";
constexpr char kLengthMismatch[] = "下载文件长度与签名清单不一致。";
constexpr char kDiskFull[] = "磁盘空间不足，请释放游戏所在磁盘的空间后重试。";
constexpr char kNotWritable[] = "无法写入下载暂存文件，请检查目录权限和文件占用情况。";
constexpr char kNoDirectory[] = "无法创建下载暂存目录，请检查目录权限。";

// Converts a filesystem path to the engine's UTF-16 form by way of its narrow string. The
// conversion result is unwrapped with value(), so a path that does not convert throws here instead
// of reaching the code under test.
std::u16string u16(const fs::path& path) {
    return utf8ToUtf16(path.string()).value();
}

// Runs `call` and returns "<message>|<diagnostic code>" of the PatchError it throws.
template <typename Call>
std::string codedErrorOf(Call&& call) {
    // The PatchError handler comes first, so if PatchError derives from std::exception its
    // diagnostic code is still reported. Any other exception, or none at all, gives a string that
    // can never equal a coded() value, so the EXPECT_EQ shows what actually happened.
    try {
        call();
    } catch (const PatchError& error) {
        return std::string(error.what()) + "|" + utf8(error.diagnosticCode);
    } catch (const std::exception& error) {
        return std::string("<other exception> ") + error.what();
    }
    return "<no exception>";
}
// Builds the string codedErrorOf returns for a PatchError. The empty default code gives
// "message|", the form expected of errors that carry no diagnostic code, as in
// MemoryObjectOverTheLimitFailsWithoutCode.
std::string coded(const char* message, const char* code = "") {
    return std::string(message) + "|" + code;
}

// Adapts a string block to writeToStaging's raw pointer and unsigned length. `total` is the
// running byte count after this block, not the block size: "hello" then "world" pass 5 and then
// 10.
void write(StagingTarget& target, std::string_view block, std::uint64_t total) {
    writeToStaging(target, reinterpret_cast<const unsigned char*>(block.data()),
                   static_cast<unsigned int>(block.size()), total);
}

// A small tmpfs mounted for one test; needs the right to mount (root in a container).
class Tmpfs {
  public:
    // Creates the mount point and shells out to mount. The path is single-quoted and stderr is
    // discarded. mounted_ is true only when the command exits with 0, which lets tests skip where
    // mounting is not permitted.
    Tmpfs(const fs::path& where, const char* options) : where_(where) {
        fs::create_directories(where_);
        const std::string command = "mount -t tmpfs -o " + std::string(options) + " tmpfs '" +
                                    where_.string() + "' 2>/dev/null";
        mounted_ = std::system(command.c_str()) == 0;
    }
    // Unmounts only a successful mount. A local Tmpfs is destroyed before the fixture's TempDir,
    // so the tree is unmounted before it is removed.
    ~Tmpfs() {
        if (mounted_)
            std::system(("umount '" + where_.string() + "'").c_str());
    }
    bool mounted() const { return mounted_; }

  private:
    fs::path where_;
    bool mounted_ = false;
};

// ---------------------------------------------------------------------------------------------
// The staging file

class StagingFileTest : public ::testing::Test {
  protected:
    // The progress callback appends to `lines`. `expected` is read at the moment of this call, so
    // a test that changes it, as ZeroLengthObjectGivesAnEmptyFile does, must do so before calling
    // target().
    StagingTarget target(const fs::path& path) {
        return StagingTarget{
            expected, {}, [this](const Progress& line) { lines.push_back(line); }, u16(path)};
    }

    // A fresh temporary directory for each test. Every staging path below lives under it.
    TempDir dir;
    std::uint64_t expected = 10;
    std::vector<Progress> lines;
};

TEST_F(StagingFileTest, ExactSizeIsWrittenFlushedAndReported) {
    // Neither "staging" nor "release-7" exists yet, so opening must create two directory levels.
    const fs::path file = dir.path() / "staging" / "release-7" / "data.pak.part";
    StagingTarget staging = target(file);
    openStagingFile(staging);  // creates both missing directories
    write(staging, "hello", 5);
    write(staging, "world", 10);  // equal to the expected size: accepted
    finishStagingFile(staging, 10);
    staging.file->close();
    EXPECT_EQ(readFile(file), "helloworld");
    // There is one Progress line per accepted write. `done` carries the running total (5, then 10)
    // and `item` carries the staging file's name, not the full path.
    ASSERT_EQ(lines.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(utf8(lines[i].stage), "正在下载");
        EXPECT_EQ(utf8(lines[i].item), "data.pak.part");
        EXPECT_EQ(lines[i].done, 5u * (i + 1));
        EXPECT_EQ(lines[i].total, 10u);
    }
}

TEST_F(StagingFileTest, OneByteMoreIsRefusedBeforeItIsWritten) {
    const fs::path file = dir.path() / "a.part";
    StagingTarget staging = target(file);
    openStagingFile(staging);
    // The next block would bring the total to 6 + 5 = 11, one byte over the expected 10.
    write(staging, "123456", 6);
    EXPECT_EQ(codedErrorOf([&] { write(staging, "78901", 11); }), coded(kOversized, "DL-I001"));
    staging.file->close();
    // Only the first block is in the file, and no second progress line was sent, so the check runs
    // before anything is written or reported.
    EXPECT_EQ(readFile(file), "123456");
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(StagingFileTest, OneByteLessFailsAfterTheFlush) {
    const fs::path file = dir.path() / "a.part";
    StagingTarget staging = target(file);
    openStagingFile(staging);
    // Nine of ten bytes are written. The write itself passes, because only exceeding the size is
    // checked per block.
    write(staging, "123456789", 9);
    EXPECT_EQ(codedErrorOf([&] { finishStagingFile(staging, 9); }),
              coded(kLengthMismatch, "DL-I001"));
    staging.file->close();
    EXPECT_EQ(readFile(file), "123456789");  // left for the next attempt or the clean-up
}

TEST_F(StagingFileTest, ZeroLengthObjectGivesAnEmptyFile) {
    // This must be set before target() copies it into the StagingTarget.
    expected = 0;
    const fs::path file = dir.path() / "empty.part";
    StagingTarget staging = target(file);
    openStagingFile(staging);
    finishStagingFile(staging, 0);
    staging.file->close();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    // After a zero-length object, even a one-byte write exceeds the expected size of 0.
    EXPECT_EQ(codedErrorOf([&] { write(staging, "x", 1); }), coded(kOversized, "DL-I001"));
}

// What an attempt makes of the bytes an earlier attempt or run left in the staging file, and of
// the blocks the server then sends.
TEST_F(StagingFileTest, KeptBytesAreContinuedOnlyWhenTheyCanBeAPrefix) {
    // Each case gives the file's contents before opening, the position openStagingFile should
    // settle on, and the blocks the server then sends, each with the running total after it.
    struct Case {
        const char* name;
        std::string before;  // the file's bytes before the attempt
        std::uint64_t position;  // where the attempt goes on
        std::vector<std::pair<std::string, std::uint64_t>> blocks;  // block, running total
    };
    // Traced against an expected size of 10. A 36-byte leftover and a 10-byte leftover both give
    // position 0, so only bytes shorter than the object are kept. "0123" gives position 4, and the
    // blocks totalling 7 and then 10 continue it. "abcd" also gives position 4, because the kept
    // bytes' content is not checked. Its first block, however, is 6 bytes with a running total of
    // 6, so it starts at byte 0, and the file is rewritten from the start.
    const std::vector<Case> cases = {
        {"longer than the object: dropped", "an older and longer partial download", 0,
         {{"0123456789", 10}}},
        {"as long as the object: dropped", "9876543210", 0, {{"01234", 5}, {"56789", 10}}},
        {"a prefix: continued", "0123", 4, {{"456", 7}, {"789", 10}}},
        {"a prefix, then the whole object sent: started over", "abcd", 4,
         {{"012345", 6}, {"6789", 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / "a.part";
        writeFile(file, c.before);
        StagingTarget staging = target(file);
        openStagingFile(staging);
        // The kept-byte length decides the position, so "abcd" is continued at 4 just like "0123".
        EXPECT_EQ(staging.position, c.position);
        for (const auto& [block, total] : c.blocks)
            write(staging, block, total);
        // The digest covers the whole file, kept bytes included.
        EXPECT_EQ(finishStagingFile(staging, 10), sha256OfBuffer("0123456789"));
        // The file's handle is closed before it is read back and before the next case rewrites the
        // same path.
        staging.file->close();
        EXPECT_EQ(readFile(file), "0123456789");
    }
}

TEST_F(StagingFileTest, BlockThatDoesNotContinueTheFileIsRefused) {
    const fs::path file = dir.path() / "a.part";
    // The file is four bytes long, so the attempt continues at position 4.
    writeFile(file, "0123");
    StagingTarget staging = target(file);
    openStagingFile(staging);
    // Bytes 6 and 7 while the file ends after byte 3.
    EXPECT_EQ(codedErrorOf([&] { write(staging, "67", 8); }), coded(kLengthMismatch, "DL-I001"));
    staging.file->close();
    // A refused block leaves the kept bytes as they were.
    EXPECT_EQ(readFile(file), "0123");
}

TEST_F(StagingFileTest, UnusableStagingPlacesAreNotWritable) {
    // "plain" is a file, so nothing can be created beneath it.
    writeFile(dir.path() / "plain", "a file where a directory is needed");
    fs::create_directories(dir.path() / "taken.part");
    // The symbolic link's target. Its content is checked afterwards to show that opening through
    // the link wrote nothing into it.
    writeFile(dir.path() / "victim", "must stay");
    const bool linked =
        testing::createSymbolicLink(dir.path() / "victim", dir.path() / "link.part", false);
    struct Case {
        const char* name;
        fs::path path;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"parent is a file", dir.path() / "plain" / "sub" / "a.part",
         coded(kNoDirectory, "DL-D002")},
        {"staging path is a directory", dir.path() / "taken.part", coded(kNotWritable, "DL-D002")},
    };
    // The link case runs only when the system actually made the link.
    if (linked)
        cases.push_back({"staging path is a symbolic link", dir.path() / "link.part",
                         coded(kNotWritable, "DL-D002")});
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        StagingTarget staging = target(test.path);
        EXPECT_EQ(codedErrorOf([&] { openStagingFile(staging); }), test.expected);
    }
    // The link case refused the path without writing through it to its target.
    EXPECT_EQ(readFile(dir.path() / "victim"), "must stay");
    // The skip comes after the loop, so the other cases have already run and been checked.
    if (!linked)
        GTEST_SKIP() << "the other cases passed; the symbolic link case did not run: this system "
                        "makes no symbolic links for us (Wine: CreateSymbolicLinkW makes nothing; "
                        "Windows: no privilege or developer mode)";
}

// throwWriteFailure turns a raw system error into a PatchError. Disk-full codes map to DL-D001 and
// every other listed cause, including a plain I/O error, maps to DL-D002 with the not-writable
// message.
TEST_F(StagingFileTest, WriteFailuresAreCodedByCause) {
    struct Case {
        platform::SystemError error;
        std::string expected;
    };
    // The system's own codes: errno values on POSIX, Win32 error codes on Windows.
#ifdef _WIN32
    const Case cases[] = {
        {112, coded(kDiskFull, "DL-D001")},     // ERROR_DISK_FULL
        {39, coded(kDiskFull, "DL-D001")},      // ERROR_HANDLE_DISK_FULL
        {5, coded(kNotWritable, "DL-D002")},    // ERROR_ACCESS_DENIED
        {19, coded(kNotWritable, "DL-D002")},   // ERROR_WRITE_PROTECT
        {platform::ioErrorCode(), coded(kNotWritable, "DL-D002")},
    };
#else
    // std::errc values are cast to their numeric errno values, which is the form
    // platform::SystemError takes on POSIX.
    const Case cases[] = {
        {static_cast<platform::SystemError>(std::errc::no_space_on_device),
         coded(kDiskFull, "DL-D001")},
        {static_cast<platform::SystemError>(std::errc::permission_denied),
         coded(kNotWritable, "DL-D002")},
        {static_cast<platform::SystemError>(std::errc::read_only_file_system),
         coded(kNotWritable, "DL-D002")},
        {static_cast<platform::SystemError>(std::errc::io_error), coded(kNotWritable, "DL-D002")},
    };
#endif
    for (const Case& test : cases) {
        // The trace prints the numeric code, so a failing case can be told apart.
        SCOPED_TRACE(test.error);
        EXPECT_EQ(codedErrorOf([&] { throwWriteFailure(test.error); }), test.expected);
    }
}

// A file layer whose disk is always full: every write of a staging file is refused with the
// platform's disk-full code.
class FullDiskFileOps final : public testing::ForwardingFileOps {
  public:
#ifdef _WIN32
    static constexpr platform::SystemError kDiskFullCode = 112;  // ERROR_DISK_FULL
#else
    static constexpr platform::SystemError kDiskFullCode = ENOSPC;
#endif
    // Opening goes through to the inner file layer, so open errors and the created file are real.
    // Only a successfully opened handle is wrapped, and an error is returned unchanged with `out`
    // left untouched.
    platform::SystemError openWrite(std::u16string_view path, platform::WriteMode mode,
                                    bool program,
                                    std::unique_ptr<platform::WriteHandle>& out) override {
        std::unique_ptr<platform::WriteHandle> real;
        const platform::SystemError error = inner().openWrite(path, mode, program, real);
        if (error == 0)
            out = std::make_unique<Full>(std::move(real));
        return error;
    }

  private:
    // The wrapper refuses every write with kDiskFullCode and writes nothing. sync, close, status,
    // size and truncate go to the real handle, so opening, sizing and closing the staging file
    // behave normally.
    class Full final : public platform::WriteHandle {
      public:
        explicit Full(std::unique_ptr<platform::WriteHandle> real) : real_(std::move(real)) {}
        platform::SystemError write(const void*, std::size_t) override { return kDiskFullCode; }
        platform::SystemError sync() override { return real_->sync(); }
        platform::SystemError close() override { return real_->close(); }
        platform::SystemError status(platform::FileStatus& out) override {
            return real_->status(out);
        }
        platform::SystemError size(std::uint64_t& bytes) override { return real_->size(bytes); }
        platform::SystemError truncate() override { return real_->truncate(); }

      private:
        std::unique_ptr<platform::WriteHandle> real_;
    };
};

TEST_F(StagingFileTest, DiskThatIsAlwaysFullGivesDiskFull) {
    FullDiskFileOps full;
    // 1 MiB is far above the 4096-byte write, so the size check cannot be what fails. Only the
    // file layer can.
    expected = 1 << 20;
    // The trailing aggregate fields hand the StagingTarget the disk-full file layer in place of
    // the default one.
    StagingTarget staging{
        expected, {}, [this](const Progress& line) { lines.push_back(line); },
        u16(dir.path() / "a.part"), {}, 0, full};
    openStagingFile(staging);
    EXPECT_EQ(codedErrorOf([&] { write(staging, std::string(4096, 'x'), 4096); }),
              coded(kDiskFull, "DL-D001"));
    // A refused write sends no progress line.
    EXPECT_TRUE(lines.empty());
    staging.file->close();
}

TEST_F(StagingFileTest, FillingASmallDiskGivesDiskFull) {
    // A 64 KiB tmpfs. Mounting needs privileges, hence the skip below.
    Tmpfs disk(dir.path() / "small", "size=64k");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // The disk fills near the third 24 KiB block, at a running total around 72 KiB. That is far
    // below 1 MiB, so the oversize check is not what stops the writes.
    expected = 1 << 20;
    StagingTarget staging = target(dir.path() / "small" / "big.part");
    openStagingFile(staging);
    // 24 KiB blocks: the block that meets the end of the disk is taken in part first.
    const std::string block(24 * 1024, 'x');
    std::uint64_t total = 0;
    // The loop only bounds the attempt. If the disk never filled, the 43rd block (total 1,056,768
    // > 1,048,576) would raise the oversize error, and the assertion would still fail.
    const std::string result = codedErrorOf([&] {
        for (int i = 0; i < 64; ++i) {
            total += block.size();
            write(staging, block, total);
        }
    });
    EXPECT_EQ(result, coded(kDiskFull, "DL-D001"));
    staging.file->close();
}

TEST_F(StagingFileTest, ReadOnlyDirectoryIsNotWritable) {
    const fs::path place = dir.path() / "readonly";
    fs::create_directories(place);
    // The owner may read and enter the directory but not create entries in it.
    fs::permissions(place, fs::perms::owner_read | fs::perms::owner_exec);
    // If the probe file can still be created, permission bits do not bind this process (for
    // example, when running as root). A read-only tmpfs mounted over the directory then has to
    // provide the refusal.
    const bool permissionsHold = !std::ofstream(place / "probe").is_open();
    std::optional<Tmpfs> readOnlyDisk;
    if (!permissionsHold) {  // privileged: only a read-only file system stops a write
        // Write access is restored before the probe is removed, and before the mount hides the
        // directory's contents.
        fs::permissions(place, fs::perms::owner_all);
        fs::remove(place / "probe");
        readOnlyDisk.emplace(place, "ro,size=64k");
        if (!readOnlyDisk->mounted())
            GTEST_SKIP() << "privileged, and cannot mount read-only";
    }
    StagingTarget staging = target(place / "a.part");
    // The file cannot be created directly in the directory, which gives the not-writable message.
    // A missing subdirectory that cannot be created gives the no-directory message instead, with
    // the same DL-D002 code.
    EXPECT_EQ(codedErrorOf([&] { openStagingFile(staging); }), coded(kNotWritable, "DL-D002"));
    StagingTarget nested = target(place / "sub" / "a.part");
    EXPECT_EQ(codedErrorOf([&] { openStagingFile(nested); }), coded(kNoDirectory, "DL-D002"));
    // Unmounting and restoring write access come last, so TempDir can delete the tree. Failed
    // EXPECTs do not return early, so both steps always run.
    readOnlyDisk.reset();
    fs::permissions(place, fs::perms::owner_all);
}

// ---------------------------------------------------------------------------------------------
// Whole fetches over real TLS

using testing::okResponse;
using testing::ScriptedResponse;
using testing::ServerKind;
using testing::statusResponse;
using testing::TlsTestServer;

constexpr ConnectionMode kIpv4Only = ConnectionMode::Ipv4;  // the libcurl IPv4 transport
constexpr ConnectionMode kAuto = ConnectionMode::Auto;     // the system transport

// Byte i is 'a' + (i * 7 % 26): 'a', 'h', 'o', … The pattern repeats every 26 bytes, so bytes
// written at a wrong offset usually change the file and its digest.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + i * 7 % 26);
    return bytes;
}

class FetchFixture : public ::testing::Test {
  protected:
    // The server is one instance shared by every test. Resetting it drops responses and recorded
    // requests left over from earlier tests.
    void SetUp() override {
        server.reset();
        staging = dir.path() / "staging" / "r1" / "object.bin.part";
    }

    // Only localhost may be fetched. The short backoffs keep the retry tests fast. Each diagnostic
    // report the engine emits is collected in `reports` for the assertions.
    RequestEngine engine(ConnectionMode mode) {
        RequestEngineConfig c;
        c.allowedHosts = {u"localhost"};
        c.mode = mode;
#ifdef _WIN32
        // The Windows build trusts the Root store, where the test run's Wine prefix holds the
        // test CA; it takes no extra CA file.
        c.extraCaFile.clear();
#else
        c.extraCaFile = server.caFile();
#endif
        c.firstBackoffMs = 20;
        c.laterBackoffMs = 40;
        c.diagnosticSink = [this](const std::u16string& report) { reports.push_back(report); };
        return RequestEngine(std::move(c));
    }

    // Fetches /object.bin with no progress callback and reports the outcome in codedErrorOf's
    // "message|code" form.
    std::string fetchFileError(ConnectionMode mode, std::uint64_t size) {
        RequestEngine e = engine(mode);
        return codedErrorOf([&] {
            e.fetchToFile(server.url("/object.bin"), u16(staging), size, nullptr, nullptr);
        });
    }

    // A reference to the process-wide server, not a copy. Scripts set in one test stay there until
    // reset.
    TlsTestServer& server = TlsTestServer::shared();
    TempDir dir;
    fs::path staging;
    std::vector<std::u16string> reports;
};

class FetchTest : public FetchFixture, public ::testing::WithParamInterface<ConnectionMode> {};

TEST_P(FetchTest, FileOfTheExpectedSizeIsStaged) {
    const std::string body = pattern(300000);  // more than one transport buffer
    server.script({okResponse(body)});
    RequestEngine e = engine(GetParam());
    std::vector<Progress> lines;
    const Sha256Digest digest = e.fetchToFile(
        server.url("/object.bin"), u16(staging), body.size(),
        [&](const Progress& line) { lines.push_back(line); }, nullptr);
    EXPECT_EQ(readFile(staging), body);
    // Hashed while written: the digest of exactly the staged bytes.
    EXPECT_EQ(digest, sha256OfBuffer(body));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(utf8(lines.back().item), "object.bin.part");
    EXPECT_EQ(lines.back().done, body.size());
    EXPECT_EQ(lines.back().total, body.size());
    // A clean fetch produces exactly one report, the received outcome.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(u"诊断编号：DL-RECEIVED"), std::u16string::npos);
}

TEST_P(FetchTest, ZeroLengthFileIsStaged) {
    server.script({okResponse("")});
    RequestEngine e = engine(GetParam());
    e.fetchToFile(server.url("/empty.bin"), u16(staging), 0, nullptr, nullptr);
    ASSERT_TRUE(fs::exists(staging));
    EXPECT_EQ(fs::file_size(staging), 0u);
}

TEST_P(FetchTest, MemoryFetchReturnsTheBody) {
    server.script({okResponse("{\"release\":1}", "application/json")});
    RequestEngine e = engine(GetParam());
    const std::vector<unsigned char> bytes =
        e.fetchToMemory(server.url("/manifest.json"), 1024, nullptr);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "{\"release\":1}");
}

TEST_P(FetchTest, BrokenFirstAttemptIsRetriedFromTheFirstByte) {
    if (GetParam() == kAuto && testing::runningUnderWine()) {
        GTEST_SKIP() << "Wine's WinHTTP reports a connection reset while reading the body as "
                        "10054 (DL-U001, not retried), where Windows gives 12030 (DL-N004)";
    }
    const std::string body = pattern(4000);
    ScriptedResponse broken;
    // The head declares 4000 bytes, but only 1500 arrive before the pause and the connection
    // reset.
    broken.send("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + body.substr(0, 1500))
        .pause(50)
        .reset();
    // The second scripted answer is a 200 carrying the whole object, so the 1500 bytes staged by
    // the broken attempt must end up replaced, not continued.
    server.script({broken, okResponse(body)});
    RequestEngine e = engine(GetParam());
    const Sha256Digest digest =
        e.fetchToFile(server.url("/object.bin"), u16(staging), body.size(), nullptr, nullptr);
    EXPECT_EQ(readFile(staging), body);
    // The bytes of the broken attempt are not part of the digest.
    EXPECT_EQ(digest, sha256OfBuffer(body));
    // One report for the failed attempt, which allows a backoff retry, and one for the successful
    // retry.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find(u"处理结果：允许临时故障退避重试"), std::u16string::npos);
}

// The Range header of a recorded request, empty when it had none.
std::string rangeOf(const testing::RecordedRequest& request) {
    // The leading CRLF anchors the match to the start of a header line. The match is
    // case-sensitive, so a header spelled differently reads as absent.
    const std::size_t at = request.head.find("\r\nRange: ");
    if (at == std::string::npos)
        return {};
    // 9 is the length of "\r\nRange: ".
    const std::size_t start = at + 9;
    return request.head.substr(start, request.head.find("\r\n", start) - start);
}

TEST_P(FetchTest, BodyCutMidwayIsContinuedWithARangeRequest) {
    if (GetParam() == kAuto && testing::runningUnderWine()) {
        GTEST_SKIP() << "Wine's WinHTTP reports a connection reset while reading the body as "
                        "10054 (DL-U001, not retried), where Windows gives 12030 (DL-N004)";
    }
    const std::string body = pattern(4000);
    ScriptedResponse broken;
    broken.send("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + body.substr(0, 1500))
        .pause(50)
        .reset();
    // The retry is answered with a 206 for bytes 1500–3999 of 4000, exactly the part the broken
    // attempt did not deliver.
    server.script({broken, statusResponse(206, {"Content-Range: bytes 1500-3999/4000"},
                                          body.substr(1500))});
    RequestEngine e = engine(GetParam());
    const Sha256Digest digest =
        e.fetchToFile(server.url("/object.bin"), u16(staging), body.size(), nullptr, nullptr);
    EXPECT_EQ(readFile(staging), body);
    EXPECT_EQ(digest, sha256OfBuffer(body));
    const std::vector<testing::RecordedRequest> seen = server.takeRequests();
    ASSERT_EQ(seen.size(), 2u);
    // The first request asks for the whole object. The second resumes at 1500, the count of bytes
    // already staged.
    EXPECT_EQ(rangeOf(seen[0]), "");
    EXPECT_EQ(rangeOf(seen[1]), "bytes=1500-");
    ASSERT_EQ(reports.size(), 2u);
    // The second report is the one for the successful continuation.
    EXPECT_NE(reports[1].find(u"诊断编号：DL-RECEIVED"), std::u16string::npos);
}

// A staged prefix left by an earlier run is continued; whatever the server sends instead of its
// rest makes the object start over, and the file and digest are still exactly the object.
TEST_P(FetchTest, AnswerThatIsNotTheRestStartsTheObjectOver) {
    if (GetParam() == kAuto && testing::runningUnderWine()) {
        GTEST_SKIP() << "Wine's WinHTTP keeps one pool of kept-alive connections for the whole "
                        "process: the next case's new engine is handed the connection the server "
                        "closed after the last case and fails with 12152, where Windows keeps a "
                        "pool per session";
    }
    const std::string body = pattern(4000);
    struct Case {
        const char* name;
        std::vector<ScriptedResponse> responses;
        std::vector<std::string> ranges;  // the Range headers the server sees
    };
    // The 1000 kept bytes lead every case to ask for "bytes=1000-". A 200 with the whole object is
    // used directly, so only one request is made. A 206 starting at 0, or one describing a
    // 5000-byte object, is not the rest of this object, so a second request without Range fetches
    // it whole.
    const std::vector<Case> cases = {
        {"range ignored: 200 with the whole object", {okResponse(body)}, {"bytes=1000-"}},
        {"206 from another offset",
         {statusResponse(206, {"Content-Range: bytes 0-3999/4000"}, body), okResponse(body)},
         {"bytes=1000-", ""}},
        {"206 of an object of another size",
         {statusResponse(206, {"Content-Range: bytes 1000-4999/5000"}, pattern(4000)),
          okResponse(body)},
         {"bytes=1000-", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shared server keeps scripts and recorded requests between cases, so each case starts
        // from a reset.
        server.reset();
        fs::create_directories(staging.parent_path());
        // The '#' bytes are kept only because of their length. The final file and digest equal the
        // body only if every one of them was replaced.
        writeFile(staging, std::string(1000, '#'));  // not the object's first bytes
        server.script(c.responses);
        RequestEngine e = engine(GetParam());
        const Sha256Digest digest =
            e.fetchToFile(server.url("/object.bin"), u16(staging), body.size(), nullptr, nullptr);
        EXPECT_EQ(readFile(staging), body);
        EXPECT_EQ(digest, sha256OfBuffer(body));
        std::vector<std::string> ranges;
        for (const testing::RecordedRequest& request : server.takeRequests())
            ranges.push_back(rangeOf(request));
        EXPECT_EQ(ranges, c.ranges);
    }
}

TEST_P(FetchTest, StagedFileOfTheFullSizeNeedsNoRequest) {
    const std::string body = pattern(4000);
    fs::create_directories(staging.parent_path());
    // The staged file already has the full expected size.
    writeFile(staging, body);
    RequestEngine e = engine(GetParam());
    EXPECT_EQ(e.fetchToFile(server.url("/object.bin"), u16(staging), body.size(), nullptr, nullptr),
              sha256OfBuffer(body));
    // With the whole object already staged, the digest is computed from the file alone, with no
    // request and no report.
    EXPECT_TRUE(server.takeRequests().empty());
    EXPECT_TRUE(reports.empty());
}

TEST_P(FetchTest, HttpStatusEndsAsHttpStatusError) {
    // The default answer serves the 404 page to any request.
    server.setDefault(statusResponse(404, {"Content-Type: text/html"}, "<html>gone</html>"));
    RequestEngine e = engine(GetParam());
    try {
        e.fetchToMemory(server.url("/manifest.json.sig"), 1024, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const HttpStatusError& error) {
        EXPECT_EQ(error.status, 404u);
    }
    // The status failure produces one report, which carries the DL-H404 code and the object
    // category.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(u"诊断编号：DL-H404"), std::u16string::npos);
    EXPECT_NE(reports[0].find(u"对象类别：签名"), std::u16string::npos);
}

TEST_P(FetchTest, WriteFailureStopsTheFetchWithItsCode) {
    server.setDefault(okResponse("0123456789"));
    // A directory sits at the staging file's own path, so opening the file fails.
    fs::create_directories(staging);  // a directory where the staging file belongs
    EXPECT_EQ(fetchFileError(GetParam(), 10), coded(kNotWritable, "DL-D002"));
    // A write failure is a PatchError, not a network outcome, so no report is made.
    EXPECT_TRUE(reports.empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, FetchTest, ::testing::Values(kIpv4Only, kAuto),
                         [](const ::testing::TestParamInfo<ConnectionMode>& info) {
                             // Gives the two instantiations readable test names.
                             return info.param == kIpv4Only ? "Ipv4Only" : "Auto";
                         });

// The declared-length checks of the system transport's attempts (the IPv4 transport makes its
// own, tested with it).
using SystemFetchTest = FetchFixture;

TEST_F(SystemFetchTest, DeclaredLengthOtherThanExpectedTouchesNoFile) {
    // The declared Content-Length of 11 differs from the expected 10.
    server.script({okResponse("01234567890")});
    EXPECT_EQ(fetchFileError(kAuto, 10),
              coded("CDN 文件长度与签名清单不一致，已阻止安装。", "DL-I001"));
    // The length is refused before the staging directories are even created.
    EXPECT_FALSE(fs::exists(staging.parent_path()));
    EXPECT_TRUE(reports.empty());  // a PatchError is not a network outcome
}

TEST_F(SystemFetchTest, UndeclaredBodyLongerThanExpectedIsCutOff) {
    ScriptedResponse undeclared;
    // There is no declared length. Ten bytes arrive, then, after the pause, an eleventh.
    undeclared.send(testing::httpHead(200) + "0123456789").pause(100).send("X");
    server.script({undeclared});
    EXPECT_EQ(fetchFileError(kAuto, 10), coded(kOversized, "DL-I001"));
    // The eleventh byte is refused and the ten before it stay staged.
    EXPECT_EQ(readFile(staging), "0123456789");
}

TEST_F(SystemFetchTest, UndeclaredBodyShorterThanExpectedFails) {
    ScriptedResponse undeclared;
    // The body ends after 9 of the expected 10 bytes, so the failure comes from the final length
    // check.
    undeclared.send(testing::httpHead(200) + "012345678");
    server.script({undeclared});
    EXPECT_EQ(fetchFileError(kAuto, 10), coded(kLengthMismatch, "DL-I001"));
    EXPECT_EQ(readFile(staging), "012345678");
}

TEST_F(SystemFetchTest, MemoryObjectOverTheLimitFailsWithoutCode) {
    RequestEngine e = engine(kAuto);
    // 1025 bytes against a limit of 1024 is refused when the length is declared and, below, when
    // it is not. The error carries no diagnostic code.
    server.script({okResponse(std::string(1025, 'x'))});
    EXPECT_EQ(
        codedErrorOf([&] { e.fetchToMemory(server.url("/manifest.json.sig"), 1024, nullptr); }),
        coded("CDN 对象超过允许大小。"));

    ScriptedResponse undeclared;
    undeclared.send(testing::httpHead(200) + std::string(1025, 'x'));
    server.script({undeclared});
    EXPECT_EQ(codedErrorOf([&] { e.fetchToMemory(server.url("/manifest.json"), 1024, nullptr); }),
              coded("CDN 对象超过允许大小。"));

    server.script({okResponse(std::string(1024, 'x'))});
    // Exactly 1024 bytes passes, so the memory limit is inclusive.
    EXPECT_EQ(e.fetchToMemory(server.url("/updater/manifest.json"), 1024, nullptr).size(), 1024u);
}

}  // namespace
}  // namespace dorevodar

/*
 * Tests the program log and the per-installation network log: timestamp format, record layout,
 * rotation once a log reaches the threshold, and writes that fail without throwing. LogTest points
 * the local application data folder at a temporary directory and restores TZ afterwards, so every
 * log lands under dir_ and no test sees another's files. The path helpers give where each log and
 * each rotated generation sits, and tests arrange those files directly before calling writeMainLog
 * or writeNetworkLog. startsWithTimestamp and textsOf strip the 20-character timestamp so
 * program-log records can be compared as plain text.
 */
#include "log/rotating_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "net/connection_mode.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using testing::patchErrorOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// 1024 * 1024 bytes: a log this size or larger is rotated before the next write, while one byte
// less is still appended to.
constexpr std::size_t kThreshold = 1048576;

// Goes through std::u16string so the UTF-16 text is converted to the native path encoding, which
// matters for non-ASCII settings directories.
fs::path pathOf(std::u16string_view text) {
    return fs::path(std::u16string(text));
}

// A local application data folder the system cannot give: a file where the folder belongs
// (XDG_DATA_HOME), or on Windows, where the system may hand out an existing file's path as the
// folder, a folder below a file, which cannot be created.
fs::path unusableAppData(const fs::path& dir) {
    // An empty regular file that stands where a folder is needed.
    writeFile(dir / "plain", "");
#ifdef _WIN32
    return dir / "plain" / "folder";
#else
    return dir / "plain";
#endif
}

// A directory that no rename can replace, because something is inside it.
void makeBlockingDirectory(const fs::path& path) {
    fs::create_directories(path);
    // The file inside keeps the directory non-empty, so neither a remove nor a rename onto this
    // path can succeed.
    writeFile(path / "keep", "x");
}

class LogTest : public ::testing::Test {
  public:  // the case tables below arrange their files through these
    // env_ records TZ so a test that sets it has the value restored afterwards; appData_ sends the
    // local application data folder to dataHome() for the whole test.
    LogTest() : env_({"TZ"}), appData_(dataHome()) {}

    fs::path dataHome() const { return dir_.path() / "data"; }
    // The folder the main log and its generations are expected in, below the redirected data
    // folder.
    fs::path logFolder() const { return dataHome() / "Kelvory" / "Tollane"; }
    fs::path mainLog(const std::string& suffix = "") const {
        return logFolder() / ("Tollane.log" + suffix);
    }
    std::u16string install(const std::string& name) const {
        return (dir_.path() / name).u16string();
    }
    // The network log sits in the settings directory derived from the installation directory, so
    // two installations never share one.
    fs::path networkLog(const std::u16string& installDirectory,
                        const std::string& suffix = "") const {
        return pathOf(settingsDirectory(installDirectory)) / ("network.log" + suffix);
    }

    // Declared first because appData_'s initializer calls dataHome(), which reads dir_, and
    // members are built in declaration order.
    TempDir dir_;
    testing::ScopedEnvironment env_;
    testing::ScopedLocalAppData appData_;
};

// True when `text` starts with a program-log timestamp: "9999-99-99 99:99:99 ", 9 any digit.
bool startsWithTimestamp(std::string_view text) {
    // 20 characters: date, blank, time, blank, which matches what formatLogTimestamp returns.
    constexpr std::string_view kShape = "9999-99-99 99:99:99 ";
    if (text.size() < kShape.size())
        return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool ok =
            kShape[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
        if (!ok)
            return false;
    }
    return true;
}

// The text after the timestamp of every line of a program log; fails the test for a line
// without a timestamp.
std::vector<std::string> textsOf(const std::string& log) {
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        // A record always ends with LF, so text after the last LF is a failure; the loop still
        // takes it so the failure message shows it.
        EXPECT_NE(end, std::string::npos) << "last line without LF";
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(start, end - start);
        EXPECT_TRUE(startsWithTimestamp(line)) << line;
        // A line without a timestamp is kept whole so a mismatch shows the full text.
        texts.push_back(startsWithTimestamp(line) ? line.substr(20) : line);
        start = end + 1;
    }
    return texts;
}

// ---------------------------------------------------------------------------------------------
// Timestamps

TEST(LogTimestamp, IsZeroPaddedWithOneTrailingBlank) {
    EXPECT_EQ(formatLogTimestamp({2024, 3, 5, 7, 8, 9}), "2024-03-05 07:08:09 ");
    // A three-digit year is still padded to four digits.
    EXPECT_EQ(formatLogTimestamp({999, 12, 31, 23, 59, 59}), "0999-12-31 23:59:59 ");
    EXPECT_EQ(formatLogTimestamp({2024, 11, 20, 0, 0, 0}), "2024-11-20 00:00:00 ");
}

// Splits a time point into calendar date and time of day as UTC; callers add the zone offset first
// to get the expected local time.
std::string timestampAt(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto day = floor<days>(when);
    const year_month_day date(day);
    // The part of the time point past midnight, truncated to whole seconds, as the log records no
    // fraction.
    const hh_mm_ss clock(floor<seconds>(when - day));
    return formatLogTimestamp(
        {static_cast<unsigned>(static_cast<int>(date.year())), static_cast<unsigned>(date.month()),
         static_cast<unsigned>(date.day()), static_cast<unsigned>(clock.hours().count()),
         static_cast<unsigned>(clock.minutes().count()),
         static_cast<unsigned>(clock.seconds().count())});
}

TEST_F(LogTest, MainLogLinesCarryTheLocalTime) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows takes the local time zone from the system, not from TZ: a test "
                    "process cannot give itself a zone of its own";
#endif
    // A zone 13:45 east of UTC: a UTC timestamp, or one off by whole hours, cannot pass.
    env_.set("TZ", "ABC-13:45");
    // In a POSIX TZ string the sign is inverted, so "-13:45" means 13 hours 45 minutes east, the
    // offset added here.
    const auto offset = std::chrono::hours(13) + std::chrono::minutes(45);
    const auto before = std::chrono::system_clock::now();
    writeMainLog(u"起动");
    const auto after = std::chrono::system_clock::now();

    const std::string log = readFile(mainLog());
    const std::string head = log.substr(0, 20);
    // The second may tick during the write, so either the time before or the time after is
    // accepted.
    EXPECT_TRUE(head == timestampAt(before + offset) || head == timestampAt(after + offset))
        << head << " vs " << timestampAt(before + offset);
    EXPECT_EQ(log.substr(20), "起动\n");
}

// ---------------------------------------------------------------------------------------------
// Program log records

TEST_F(LogTest, MainLogAppendsOneLinePerRecord) {
    writeMainLog(u"更新器启动");
    writeMainLog(u"");
    // The text cannot be converted, so the whole record, the "ok" included, is replaced by the
    // conversion-failure message seen in the expected list.
    writeMainLog(u"ok" + std::u16string(1, static_cast<char16_t>(0xD800)));  // unpaired surrogate
    // A multi-line report: only its first line carries a timestamp.
    writeMainLog(u"失败报告\r\n第二行");

    const std::string log = readFile(mainLog());
    const std::string tail = "失败报告\r\n第二行\n";
    // The multi-line record holds a bare second line that textsOf would reject, so it is cut off
    // first, along with the 20 characters of its timestamp.
    ASSERT_TRUE(log.ends_with(tail)) << log;
    const std::string lastHead = log.substr(0, log.size() - tail.size());
    ASSERT_GE(lastHead.size(), 20u);
    EXPECT_TRUE(startsWithTimestamp(lastHead.substr(lastHead.size() - 20)));
    EXPECT_EQ(textsOf(lastHead.substr(0, lastHead.size() - 20)),
              (std::vector<std::string>{"更新器启动", "", "日志文字转换失败"}));
}

TEST_F(LogTest, NetworkLogsAreKeptPerInstallation) {
    writeMainLog(u"a");
    writeNetworkLog(install("one"), u"from one");
    writeNetworkLog(install("two"), u"from two");
    writeMainLog(u"b");
    EXPECT_EQ(textsOf(readFile(mainLog())), (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(networkLog(install("one")), networkLog(install("two")));
    // Network entries carry no timestamp; each ends with CRLF and is followed by an empty CRLF
    // line.
    EXPECT_EQ(readFile(networkLog(install("one"))), "from one\r\n\r\n");
    EXPECT_EQ(readFile(networkLog(install("two"))), "from two\r\n\r\n");
}

// ---------------------------------------------------------------------------------------------
// Program log rotation

TEST_F(LogTest, MainLogRotatesFromExactlyOneMebibyte) {
    fs::create_directories(logFolder());
    const std::string below(kThreshold - 1, 'x');
    // Written directly, bypassing the log code, so the size is exactly one byte below the
    // threshold.
    writeFile(mainLog(), below);
    writeMainLog(u"still here");
    EXPECT_FALSE(fs::exists(mainLog(".1")));
    const std::string grown = readFile(mainLog());
    // The size check happens before appending, so a record that crosses the threshold is still
    // written in full to the current file.
    ASSERT_GT(grown.size(), kThreshold);  // may grow past the threshold by one record
    EXPECT_EQ(grown.substr(0, below.size()), below);
    EXPECT_EQ(textsOf(grown.substr(below.size())), std::vector<std::string>{"still here"});

    const std::string full(kThreshold, 'y');
    // Exactly at the threshold: this time the write rotates first, so the full content becomes .1
    // and the new record starts a fresh file.
    writeFile(mainLog(), full);
    writeMainLog(u"fresh");
    EXPECT_EQ(readFile(mainLog(".1")), full);
    EXPECT_EQ(textsOf(readFile(mainLog())), std::vector<std::string>{"fresh"});
}

TEST_F(LogTest, MainLogRotationShiftsEveryGeneration) {
    fs::create_directories(logFolder());
    writeFile(mainLog(), std::string(kThreshold, 'c'));
    for (const char* n : {"1", "2", "3", "4"})
        writeFile(mainLog(std::string(".") + n), std::string("generation ") + n);

    // Each generation moves up by one: .1 to .2, .2 to .3, .3 to .4, and the old .4 is dropped
    // rather than becoming .5.
    writeMainLog(u"new");
    EXPECT_EQ(textsOf(readFile(mainLog())), std::vector<std::string>{"new"});
    EXPECT_EQ(readFile(mainLog(".1")), std::string(kThreshold, 'c'));
    EXPECT_EQ(readFile(mainLog(".2")), "generation 1");
    EXPECT_EQ(readFile(mainLog(".3")), "generation 2");
    EXPECT_EQ(readFile(mainLog(".4")), "generation 3");
    EXPECT_FALSE(fs::exists(mainLog(".5")));
}

TEST_F(LogTest, MainLogRotationWithAGapMovesOnlyWhatExists) {
    fs::create_directories(logFolder());
    // .1 and .3 are absent: .2 moves to .3, the current file becomes .1, and no empty generation
    // is created for the gap.
    writeFile(mainLog(), std::string(kThreshold + 10, 'c'));
    writeFile(mainLog(".2"), "two");

    writeMainLog(u"new");
    EXPECT_EQ(readFile(mainLog(".1")), std::string(kThreshold + 10, 'c'));
    EXPECT_FALSE(fs::exists(mainLog(".2")));
    EXPECT_EQ(readFile(mainLog(".3")), "two");
    EXPECT_FALSE(fs::exists(mainLog(".4")));
}

TEST_F(LogTest, MainLogKeepsWritingWhenRotationFails) {
    fs::create_directories(logFolder());
    const std::string full(kThreshold, 'c');
    writeFile(mainLog(), full);
    // Generations that are non-empty directories can be neither deleted nor replaced.
    for (const char* n : {".1", ".2", ".3", ".4"})
        makeBlockingDirectory(mainLog(n));

    // The failed rotation is swallowed and the record is appended to the oversized log instead.
    EXPECT_NO_THROW(writeMainLog(u"appended anyway"));
    const std::string log = readFile(mainLog());
    EXPECT_EQ(log.substr(0, full.size()), full);
    EXPECT_EQ(textsOf(log.substr(full.size())), std::vector<std::string>{"appended anyway"});
    EXPECT_TRUE(fs::is_directory(mainLog(".1")));
}

TEST_F(LogTest, MainLogAbsorbsFileSystemFailures) {
    struct Case {
        const char* name;
        void (*arrange)(LogTest&);
    };
    // Captureless lambdas convert to the plain function pointer in Case.
    const Case cases[] = {
        {"no application data folder",
         [](LogTest& t) { t.appData_.set(unusableAppData(t.dir_.path())); }},
        {"folder not creatable",
         [](LogTest& t) {
             fs::create_directories(t.dataHome());
             // A file named like the company folder makes creating the log folder below it fail.
             writeFile(t.dataHome() / "Kelvory", "a file");
         }},
        {"log is a directory", [](LogTest& t) { makeBlockingDirectory(t.mainLog()); }},
#ifndef _WIN32  // symbolic links need a privilege on Windows
        {"log cannot be opened",
         [](LogTest& t) {
             fs::create_directories(t.logFolder());
             // A dangling link whose target's parent is absent: opening it for writing fails, and
             // the log code must not create the missing folder.
             fs::create_symlink(t.dir_.path() / "missing" / "x", t.mainLog());
         }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so the data folder and the "plain" file are removed and the
        // app data folder reset before each arrangement.
        fs::remove_all(dataHome());
        fs::remove_all(dir_.path() / "plain");
        appData_.set(dataHome());
        c.arrange(*this);
        EXPECT_NO_THROW(writeMainLog(u"lost"));
        EXPECT_FALSE(fs::is_regular_file(mainLog()));
        // Checks that no write went through the dangling link's target path.
        EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
        EXPECT_FALSE(fs::exists(mainLog(".1")));
        // In the directory case the directory and its content survive untouched.
        if (fs::is_directory(mainLog())) {
            EXPECT_TRUE(fs::exists(mainLog() / "keep"));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Network log

TEST_F(LogTest, NetworkLogSeparatesEntriesWithAnEmptyLine) {
    const std::u16string game = install("game");
    writeNetworkLog(game, u"第一次尝试\r\n耗时=12 ms");
    // A lone low surrogate is replaced by the conversion-failure text, followed by the usual empty
    // line.
    writeNetworkLog(game, std::u16string(1, static_cast<char16_t>(0xDC00)));
    EXPECT_EQ(readFile(networkLog(game)),
              "第一次尝试\r\n耗时=12 ms\r\n\r\n日志文字转换失败\r\n\r\n");
    // The settings directory is created for the log; the installation itself is not.
    EXPECT_FALSE(fs::exists(dir_.path() / "game"));
}

TEST_F(LogTest, NetworkLogRotatesFromExactlyOneMebibyte) {
    const std::u16string game = install("game");
    writeNetworkLog(game, u"first");
    const std::string below(kThreshold - 1, 'x');
    writeFile(networkLog(game), below);
    writeNetworkLog(game, u"kept");
    EXPECT_FALSE(fs::exists(networkLog(game, ".1")));
    // One byte below the threshold, the entry is appended without rotation.
    EXPECT_EQ(readFile(networkLog(game)), below + "kept\r\n\r\n");

    // At the threshold with both generations present: .2 is dropped, .1 moves to .2.
    const std::string full(kThreshold, 'y');
    writeFile(networkLog(game), full);
    writeFile(networkLog(game, ".1"), "older");
    writeFile(networkLog(game, ".2"), "oldest");
    // The network log keeps two generations: "oldest" in .2 is dropped, "older" moves to .2, and
    // the full log becomes .1.
    writeNetworkLog(game, u"fresh");
    EXPECT_EQ(readFile(networkLog(game)), "fresh\r\n\r\n");
    EXPECT_EQ(readFile(networkLog(game, ".1")), full);
    EXPECT_EQ(readFile(networkLog(game, ".2")), "older");
    EXPECT_FALSE(fs::exists(networkLog(game, ".3")));
}

TEST_F(LogTest, NetworkLogWithUnreadableSizeIsRotatedAsIfFull) {
    const std::u16string game = install("game");
    writeNetworkLog(game, u"first");
    fs::remove(networkLog(game));
    // A directory has no file size, and the test checks that the log code then rotates as if the
    // log were full.
    makeBlockingDirectory(networkLog(game));  // exists, but has no file size

    writeNetworkLog(game, u"after");
#ifdef _WIN32
    // The Windows file layer renames plain files only: the directory cannot be rotated away, so
    // the entry is dropped and the directory is left as it was.
    EXPECT_TRUE(fs::exists(networkLog(game) / "keep"));
    EXPECT_FALSE(fs::exists(networkLog(game, ".1")));
#else
    EXPECT_EQ(readFile(networkLog(game)), "after\r\n\r\n");
    EXPECT_TRUE(fs::exists(networkLog(game, ".1") / "keep"));
#endif
}

TEST_F(LogTest, NetworkLogDropsTheEntryWhenTheFinalRenameFails) {
    const std::u16string game = install("game");
    writeNetworkLog(game, u"first");
    const std::string full(kThreshold, 'z');
    writeFile(networkLog(game), full);
    // Both slots blocked: .1 cannot move onto .2, so the current log cannot become .1 and the
    // entry is lost.
    makeBlockingDirectory(networkLog(game, ".1"));
    makeBlockingDirectory(networkLog(game, ".2"));

    EXPECT_NO_THROW(writeNetworkLog(game, u"lost"));
    EXPECT_EQ(readFile(networkLog(game)), full);

    // Once the obstacle is gone, the next entry rotates as usual.
    fs::remove_all(networkLog(game, ".1"));
    writeNetworkLog(game, u"back");
    EXPECT_EQ(readFile(networkLog(game)), "back\r\n\r\n");
    EXPECT_EQ(readFile(networkLog(game, ".1")), full);
}

TEST_F(LogTest, NetworkLogDropsAnEntryItCannotOpen) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need a privilege on Windows";
#endif
    const std::u16string game = install("game");
    writeNetworkLog(game, u"first");
    fs::remove(networkLog(game));
    // Same dangling-link arrangement as for the main log: the open fails and the entry is dropped
    // without throwing.
    fs::create_symlink(dir_.path() / "missing" / "x", networkLog(game));
    EXPECT_NO_THROW(writeNetworkLog(game, u"lost"));
    EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

TEST_F(LogTest, NetworkLogReportsAMissingSettingsDirectory) {
    appData_.set(unusableAppData(dir_.path()));
    // Unlike the program log, the network log reports a settings directory it cannot locate as a
    // patch error.
    EXPECT_EQ(patchErrorOf([&] { writeNetworkLog(install("game"), u"x"); }),
              "无法定位本程序设置目录。");
}

TEST_F(LogTest, NetworkLogReportsASettingsDirectoryItCannotCreate) {
    fs::create_directories(dataHome() / "Kelvory");
    // A file in place of the settings folder makes create_directories fail with the underlying
    // filesystem_error, not a patch error.
    writeFile(dataHome() / "Kelvory" / "Tollane", "a file where the folder belongs");
    const std::u16string game = install("game");
    try {
        writeNetworkLog(game, u"x");
        // Reached only if the write returned normally.
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos)
            << error.what();
        EXPECT_EQ(error.path1(), pathOf(settingsDirectory(game)));
#ifdef _WIN32
        constexpr int kBelowAFile = 3;  // ERROR_PATH_NOT_FOUND
#else
        constexpr int kBelowAFile = ENOTDIR;
#endif
        // Compared under system_category, as create_directories reports the operating system's own
        // error value.
        EXPECT_EQ(error.code(), std::error_code(kBelowAFile, std::system_category()));
    }
}

}  // namespace
}  // namespace dorevodar

/*
 * Tests choosing a connection mode, storing it in a per-installation settings file, and passing it
 * on as a short text context. Mode names and labels are checked first. Then come the data folder
 * taken from XDG_DATA_HOME or HOME, the strict UTF-8 environment helpers, and the hashed settings
 * directory. Loading the settings file never throws: every failure falls back to direct mode with
 * `remember` false and one of two notices. Saving writes one line or deletes the file.
 * `SettingsTest` points XDG_DATA_HOME at a fresh temporary folder so no test touches the user's
 * real data folder.
 */
#include "net/connection_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/patch_error.h"
#include "core/text.h"
#include "platform/environment.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using testing::patchErrorOf;
using testing::readFile;
using testing::TempDir;
using testing::utf8;
using testing::writeFile;

// Notice for a path that cannot even be opened; the tests give it for paths with an unpaired
// surrogate or an embedded NUL.
constexpr char16_t kCannotRead[] = u"无法读取连接设置，本次使用默认直连。";
// Notice for a file that exists but is not a plain file or does not match the exact format.
constexpr char16_t kInvalid[] = u"连接设置无效或无法读取，本次使用默认直连。";

// `value()` throws `std::bad_optional_access` when the path is not valid UTF-8, so a bad temporary
// path fails the test loudly.
std::u16string u16(const fs::path& path) {
    return utf8ToUtf16(path.string()).value();
}

// Every test that touches settings gets its own data folder, never the user's.
class SettingsTest : public ::testing::Test {
  protected:
    // `dir_` is declared before `env_`, so it is already constructed when the body uses its path,
    // and it is destroyed after `env_`.
    SettingsTest() : env_({"XDG_DATA_HOME", "HOME"}) {
        env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    }
    // Same path the constructor puts into XDG_DATA_HOME. The constructor does not create it;
    // `localAppDataFolder` creates it when asked.
    fs::path dataHome() const { return dir_.path() / "data"; }

    TempDir dir_;
    testing::ScopedEnvironment env_;
};

// `directory_iterator` gives no fixed order. Callers compare the result only against one-element
// lists.
std::vector<std::string> entriesOf(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// ---------------------------------------------------------------------------------------------
// Names and labels

TEST(ConnectionModeTest, NamesAndLabelsOfTheFourModes) {
    struct Case {
        ConnectionMode mode;
        std::u16string name;
        std::u16string listLabel;
        std::u16string reportLabel;
    };
    // The enum order matches the `expected` array used in the save test: Direct, System, Auto,
    // Ipv4.
    const Case cases[] = {
        {ConnectionMode::Direct, u"direct", u"直连：IPv4 优先，失败自动切换（默认）", u"直连：IPv4 优先，失败自动切换"},
        {ConnectionMode::System, u"system", u"跟随系统代理", u"跟随系统代理（地址由系统或代理选择）"},
        {ConnectionMode::Auto, u"auto", u"直连：系统自动选择 IPv4/IPv6", u"直连：系统自动选择 IPv4/IPv6"},
        {ConnectionMode::Ipv4, u"ipv4", u"直连：仅 IPv4", u"直连：仅 IPv4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(connectionModeName(c.mode), c.name);
        EXPECT_EQ(connectionModeFromName(c.name), c.mode);
        EXPECT_EQ(connectionModeListLabel(c.mode), c.listLabel);
        EXPECT_EQ(connectionModeLabel(c.mode), c.reportLabel);
    }
}

// For values outside the enum, the name lookup throws, while the two label functions fall back to
// different texts: the default direct label and the system-proxy report label.
TEST(ConnectionModeTest, IndexAboveThree) {
    for (std::uint32_t raw : {4u, 5u, std::numeric_limits<std::uint32_t>::max()}) {
        const auto mode = static_cast<ConnectionMode>(raw);
        SCOPED_TRACE(mode);
        EXPECT_EQ(patchErrorOf([&] { connectionModeName(mode); }), "连接方式无效。");
        EXPECT_EQ(connectionModeListLabel(mode), u"直连：IPv4 优先，失败自动切换（默认）");
        EXPECT_EQ(connectionModeLabel(mode), u"跟随系统代理（地址由系统或代理选择）");
    }
}

// Parsing accepts only the exact lower-case names; case changes, surrounding whitespace, prefixes
// and extensions all give no value.
TEST(ConnectionModeTest, NamesMatchWholeAndCaseSensitive) {
    for (std::u16string name : {u"", u"Direct", u"IPV4", u"direct ", u" direct", u"direct\n",
                                u"direc", u"directx", u"auto:"}) {
        EXPECT_FALSE(connectionModeFromName(name).has_value()) << utf8(name);
    }
}

// ---------------------------------------------------------------------------------------------
// Local application data folder and environment

TEST_F(SettingsTest, DataFolderIsXdgDataHomeCreatedWithParents) {
    const fs::path deep = dir_.path() / "x" / "y" / "share";
    // The trailing slash is dropped in the returned folder, and missing parent folders are
    // created.
    env_.set("XDG_DATA_HOME", deep.string() + "/");
    EXPECT_EQ(platform::localAppDataFolder(), u16(deep));
    EXPECT_TRUE(fs::is_directory(deep));
}

TEST_F(SettingsTest, DataFolderFallsBackToHomeForUnsetOrRelativeXdg) {
    env_.set("HOME", dir_.path().string());
    // An unset, empty or relative XDG_DATA_HOME all fall back to ".local/share" under HOME.
    for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/share"}) {
        SCOPED_TRACE(xdg ? xdg : "<unset>");
        if (xdg) {
            env_.set("XDG_DATA_HOME", xdg);
        } else {
            env_.set("XDG_DATA_HOME", std::nullopt);
        }
        EXPECT_EQ(platform::localAppDataFolder(), u16(dir_.path() / ".local" / "share"));
    }
    EXPECT_TRUE(fs::is_directory(dir_.path() / ".local" / "share"));
}

TEST_F(SettingsTest, DataFolderThatCannotBeCreated) {
    writeFile(dir_.path() / "plain", "x");
    // A plain file stands where a parent folder would go, so the data folder cannot be created.
    // `settingsDirectory` then throws instead of returning a path.
    env_.set("XDG_DATA_HOME", (dir_.path() / "plain" / "share").string());
    EXPECT_FALSE(platform::localAppDataFolder().has_value());
    EXPECT_EQ(patchErrorOf([] { settingsDirectory(u"/opt/games/zarn"); }),
              "无法定位本程序设置目录。");
}

// Values round-trip between UTF-16 and strict UTF-8. An invalid byte sequence reads as no value,
// just like an unset variable.
TEST(EnvironmentTest, ValuesAreStrictUtf8) {
    testing::ScopedEnvironment env{"TOLLANE_TEST_VARIABLE"};
    const std::u16string chinese = u"连接:123:auto";
    ASSERT_TRUE(platform::setEnvironmentVariable("TOLLANE_TEST_VARIABLE", chinese));
    EXPECT_EQ(platform::environmentVariable("TOLLANE_TEST_VARIABLE"), chinese);
    EXPECT_STREQ(std::getenv("TOLLANE_TEST_VARIABLE"), "连接:123:auto");

    ASSERT_TRUE(platform::setEnvironmentVariable("TOLLANE_TEST_VARIABLE", u""));
    EXPECT_EQ(platform::environmentVariable("TOLLANE_TEST_VARIABLE"), u"");

    env.set("TOLLANE_TEST_VARIABLE", "bad \xC3\x28 byte");
    EXPECT_FALSE(platform::environmentVariable("TOLLANE_TEST_VARIABLE").has_value());

    env.set("TOLLANE_TEST_VARIABLE", std::nullopt);
    EXPECT_FALSE(platform::environmentVariable("TOLLANE_TEST_VARIABLE").has_value());

    // Setting fails, without changing the environment, for a value with an unpaired surrogate or
    // an embedded NUL, and for a name that is empty or contains '='.
    const std::u16string unpaired(1, static_cast<char16_t>(0xD800));
    EXPECT_FALSE(platform::setEnvironmentVariable("TOLLANE_TEST_VARIABLE", unpaired));
    EXPECT_FALSE(
        platform::setEnvironmentVariable("TOLLANE_TEST_VARIABLE", std::u16string_view(u"a\0b", 3)));
    EXPECT_FALSE(platform::setEnvironmentVariable("TOLLANE=TEST", u"x"));
    EXPECT_FALSE(platform::setEnvironmentVariable("", u"x"));
    // The variable was unset before the failed calls, and it is still absent afterwards.
    EXPECT_EQ(std::getenv("TOLLANE_TEST_VARIABLE"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// settingsDirectory

TEST_F(SettingsTest, SettingsDirectoryIsNamedByTheInstallDirectory) {
    // SHA-256 of the UTF-16LE text "\OPT\GAMES\ZARN": a stable name keeps the user's settings
    // and network log across updater versions.
    const std::u16string expected =
        u16(dataHome() / "Kelvory" / "Tollane") +
        u"/C8DA18D22EA44E6EF623BC797342D260FAF1880FCD79C0D8538357E5B0349BB4";
    // Every spelling reduces to the same text: ASCII letters folded to upper case, separators
    // turned into backslashes, "." and empty segments dropped, ".." resolved, and ".." above the
    // root ignored.
    for (std::u16string spelling :
         {u"/opt/Games/Zarn", u"/OPT/GAMES/ZARN", u"/opt/games/zarn/", u"/opt/./Games//Zarn",
          u"/opt/Games/x/../Zarn", u"/opt/Games/Zarn/.", u"\\opt\\Games\\Zarn",
          u"/../opt/Games/Zarn"}) {
        EXPECT_EQ(settingsDirectory(spelling), expected) << utf8(spelling);
    }
    // The root on its own gives a different digest name of the same 64-digit form.
    EXPECT_EQ(settingsDirectory(u"/"),
              u16(dataHome() / "Kelvory" / "Tollane") +
                  u"/1472D0645F552820B5472B91341C2D9A118C8A96F4A72758D6AEEB14C10A1107");
    // Nothing below the data folder is created by asking for the name.
    EXPECT_TRUE(fs::is_directory(dataHome()));
    // Computing the name creates nothing below the data folder; creating the folders is left to
    // saving.
    EXPECT_FALSE(fs::exists(dataHome() / "Kelvory"));
}

TEST_F(SettingsTest, DifferentInstallationsGetDifferentDirectories) {
    // A trailing space, an extra segment, and a non-ASCII letter in either case all change the
    // directory name.
    const std::u16string base = settingsDirectory(u"/opt/Games/Zarn");
    // Only ASCII letters are folded; other letters keep their case.
    for (std::u16string other : {u"/opt/Games/Zarn2", u"/opt/Games", u"/opt/Games/Zarn/sub",
                                 u"/opt/Games/Zarn /", u"/opt/Games/ZARNÉ", u"/opt/Games/ZARNé"}) {
        EXPECT_NE(settingsDirectory(other), base) << utf8(other);
    }
    EXPECT_NE(settingsDirectory(u"/opt/Games/ZARNÉ"), settingsDirectory(u"/opt/Games/ZARNé"));
}

// Relative paths are resolved against the current directory before being normalised, so "." and
// "sub/.." name the same directory as the current path.
TEST_F(SettingsTest, RelativeInstallDirectoryIsMadeAbsolute) {
    const std::u16string cwd = u16(fs::current_path());
    EXPECT_EQ(settingsDirectory(u"."), settingsDirectory(cwd));
    EXPECT_EQ(settingsDirectory(u"sub/.."), settingsDirectory(cwd));
    EXPECT_EQ(settingsDirectory(u"game"), settingsDirectory(cwd + u"/game"));
}

// Both the empty path and a path holding an unpaired surrogate throw
// `std::filesystem::filesystem_error`, and its message mentions "absolute".
TEST_F(SettingsTest, InstallDirectoryThatCannotBeMadeAbsolute) {
    const std::u16string unpaired = u"/opt/" + std::u16string(1, static_cast<char16_t>(0xDC00));
    for (const std::u16string& path : {std::u16string(), unpaired}) {
        try {
            settingsDirectory(path);
            ADD_FAILURE() << "no exception for " << path.size() << " units";
        } catch (const fs::filesystem_error& error) {
            EXPECT_NE(std::string(error.what()).find("absolute"), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// loadNetworkSettings

TEST_F(SettingsTest, LoadsFileContents) {
    struct Case {
        std::string bytes;
        ConnectionMode mode;
        bool remember;
        std::u16string notice;
    };
    // The "v1 " prefix plus 60 or 61 letters and a newline come to exactly 64 and 65 bytes. Both
    // are refused, so an accepted file must be shorter than 64 bytes.
    const std::string sixtyFour = "v1 " + std::string(60, 'a') + "\n";
    const std::string sixtyFive = "v1 " + std::string(61, 'a') + "\n";
    ASSERT_EQ(sixtyFour.size(), 64u);
    ASSERT_EQ(sixtyFive.size(), 65u);
    // Only "v1 ", one lower-case mode name and a single "\n" is accepted. A CR, a BOM, a NUL,
    // extra or different whitespace, a missing or doubled newline, or another version all give
    // direct mode, no `remember`, and `kInvalid`.
    const Case cases[] = {
        {"v1 direct\n", ConnectionMode::Direct, true, u""},
        {"v1 system\n", ConnectionMode::System, true, u""},
        {"v1 auto\n", ConnectionMode::Auto, true, u""},
        {"v1 ipv4\n", ConnectionMode::Ipv4, true, u""},
        {"v1 direct\r\n", ConnectionMode::Direct, false, kInvalid},
        {"v1 IPV4\n", ConnectionMode::Direct, false, kInvalid},
        {"v1 ipv4", ConnectionMode::Direct, false, kInvalid},
        {"v1 ipv4\n\n", ConnectionMode::Direct, false, kInvalid},
        {"v1 ipv4 \n", ConnectionMode::Direct, false, kInvalid},
        {"v1  ipv4\n", ConnectionMode::Direct, false, kInvalid},
        {"v1\tipv4\n", ConnectionMode::Direct, false, kInvalid},
        {"V1 ipv4\n", ConnectionMode::Direct, false, kInvalid},
        {"v2 ipv4\n", ConnectionMode::Direct, false, kInvalid},
        {"\xEF\xBB\xBFv1 ipv4\n", ConnectionMode::Direct, false, kInvalid},
        {std::string("v1 ipv4\0\n", 9), ConnectionMode::Direct, false, kInvalid},
        {"v1 \xE9\n", ConnectionMode::Direct, false, kInvalid},
        {"v1 x\n", ConnectionMode::Direct, false, kInvalid},
        {"v1 \n", ConnectionMode::Direct, false, kInvalid},
        {"v1\n", ConnectionMode::Direct, false, kInvalid},
        {"", ConnectionMode::Direct, false, kInvalid},
        {sixtyFour, ConnectionMode::Direct, false, kInvalid},
        {sixtyFive, ConnectionMode::Direct, false, kInvalid},
        {"v1 ipv4\n" + std::string(57, 'x'), ConnectionMode::Direct, false, kInvalid},
    };
    const fs::path file = dir_.path() / "network-settings.txt";
    for (const Case& c : cases) {
        // Non-UTF-8 contents cannot be converted for the trace, so `<binary>` labels them instead.
        SCOPED_TRACE(testing::utf8(utf8ToUtf16(c.bytes).value_or(u"<binary>")));
        writeFile(file, c.bytes);
        const NetworkSettings settings = loadNetworkSettings(u16(file));
        EXPECT_EQ(settings.mode, c.mode);
        EXPECT_EQ(settings.remember, c.remember);
        EXPECT_EQ(settings.notice, c.notice);
    }
}

// A missing file, a missing folder, and a parent that is a plain file all count as "no settings":
// defaults with an empty notice rather than a warning.
TEST_F(SettingsTest, MissingFileGivesDefaultsWithoutNotice) {
    writeFile(dir_.path() / "plain", "x");
    for (const fs::path& path :
         {dir_.path() / "network-settings.txt", dir_.path() / "absent" / "network-settings.txt",
          dir_.path() / "plain" / "network-settings.txt"}) {
        SCOPED_TRACE(path.string());
        const NetworkSettings settings = loadNetworkSettings(u16(path));
        EXPECT_EQ(settings.mode, ConnectionMode::Direct);
        EXPECT_FALSE(settings.remember);
        EXPECT_EQ(settings.notice, u"");
    }
}

// A symlink is refused even when it points to a valid file, as are a dangling link, a directory
// and a FIFO. The final check shows that the same contents load fine when read directly.
TEST_F(SettingsTest, SomethingOtherThanAPlainFileIsRefused) {
    const fs::path target = dir_.path() / "target.txt";
    writeFile(target, "v1 ipv4\n");
    const fs::path link = dir_.path() / "link.txt";
    fs::create_symlink(target, link);
    const fs::path dangling = dir_.path() / "dangling.txt";
    fs::create_symlink(dir_.path() / "nowhere.txt", dangling);
    const fs::path directory = dir_.path() / "directory.txt";
    fs::create_directory(directory);
    const fs::path fifo = dir_.path() / "fifo.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    for (const fs::path& path : {link, dangling, directory, fifo}) {
        SCOPED_TRACE(path.filename().string());
        const NetworkSettings settings = loadNetworkSettings(u16(path));
        EXPECT_EQ(settings.mode, ConnectionMode::Direct);
        EXPECT_FALSE(settings.remember);
        EXPECT_EQ(settings.notice, kInvalid);
    }
    EXPECT_EQ(loadNetworkSettings(u16(target)).mode, ConnectionMode::Ipv4);
}

TEST_F(SettingsTest, FileThatCannotBeOpenedForAnotherReason) {
    // A path the file system cannot even be asked about.
    const std::u16string unpaired =
        dir_.u16() + u"/" + std::u16string(1, static_cast<char16_t>(0xD800));
    // The second path has an embedded NUL, which gives it an explicit length of 4 units.
    for (const std::u16string& path : {unpaired, dir_.u16() + std::u16string(u"/a\0b", 4)}) {
        const NetworkSettings settings = loadNetworkSettings(path);
        EXPECT_EQ(settings.mode, ConnectionMode::Direct);
        EXPECT_FALSE(settings.remember);
        EXPECT_EQ(settings.notice, kCannotRead);
    }
}

// ---------------------------------------------------------------------------------------------
// saveNetworkSettings

TEST_F(SettingsTest, SaveWritesTheFileAndItLoadsBack) {
    // The directory is computed but not created, so the first save must create it along with its
    // parents.
    const std::u16string directory = settingsDirectory(u"/opt/games/zarn");
    const std::u16string file = directory + u"/network-settings.txt";
    const fs::path native = utf16ToUtf8(file).value();
    const char* expected[] = {"v1 direct\n", "v1 system\n", "v1 auto\n", "v1 ipv4\n"};
    for (ConnectionMode mode : {ConnectionMode::Ipv4, ConnectionMode::Direct, ConnectionMode::Auto,
                                ConnectionMode::System}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(saveNetworkSettings(file, mode, true));
        // The cast indexes `expected` by the enum value; this relies on the order Direct, System,
        // Auto, Ipv4.
        EXPECT_EQ(readFile(native), expected[static_cast<std::uint32_t>(mode)]);
        const NetworkSettings settings = loadNetworkSettings(file);
        EXPECT_EQ(settings.mode, mode);
        EXPECT_TRUE(settings.remember);
        EXPECT_EQ(settings.notice, u"");
        // Only the settings file remains after each save, so any temporary file used while writing
        // is gone.
        EXPECT_EQ(entriesOf(native.parent_path()),
                  std::vector<std::string>{"network-settings.txt"});
    }
}

// Saving with `remember` false deletes the file instead of writing it.
TEST_F(SettingsTest, ClearingRememberDeletesTheFile) {
    const fs::path file = dir_.path() / "network-settings.txt";
    writeFile(file, "v1 auto\n");
    EXPECT_TRUE(saveNetworkSettings(u16(file), ConnectionMode::Auto, false));
    EXPECT_FALSE(fs::exists(file));
    // Nothing to delete counts as success, also when the folder is missing.
    EXPECT_TRUE(saveNetworkSettings(u16(file), ConnectionMode::Auto, false));
    EXPECT_TRUE(
        saveNetworkSettings(u16(dir_.path() / "absent" / "network-settings.txt"), ConnectionMode::Direct, false));
    // Deleting never creates the folder it would delete from.
    EXPECT_FALSE(fs::exists(dir_.path() / "absent"));
}

TEST_F(SettingsTest, SaveFailures) {
    // A directory in the file's place can be neither deleted nor replaced.
    const fs::path directory = dir_.path() / "network-settings.txt";
    fs::create_directory(directory);
    writeFile(directory / "inside", "x");
    // A directory in the file's place makes both deleting (`remember` false) and writing
    // (`remember` true) fail, and the directory is left untouched.
    EXPECT_FALSE(saveNetworkSettings(u16(directory), ConnectionMode::Direct, false));
    EXPECT_FALSE(saveNetworkSettings(u16(directory), ConnectionMode::Ipv4, true));
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_EQ(entriesOf(dir_.path()), std::vector<std::string>{"network-settings.txt"})
        << "the temporary file must be removed";

    // The settings folder cannot be created below a plain file.
    writeFile(dir_.path() / "plain", "x");
    EXPECT_FALSE(
        saveNetworkSettings(u16(dir_.path() / "plain" / "sub" / "network-settings.txt"), ConnectionMode::System, true));
    // No text exists for an invalid mode.
    EXPECT_FALSE(saveNetworkSettings(u16(dir_.path() / "other.txt"), static_cast<ConnectionMode>(4), true));
    EXPECT_FALSE(fs::exists(dir_.path() / "other.txt"));
}

// The link is replaced by a plain file holding the new line, while the file it pointed to keeps
// its contents.
TEST_F(SettingsTest, SaveReplacesALinkInsteadOfWritingThroughIt) {
    const fs::path target = dir_.path() / "elsewhere.txt";
    writeFile(target, "precious");
    const fs::path file = dir_.path() / "network-settings.txt";
    fs::create_symlink(target, file);
    ASSERT_TRUE(saveNetworkSettings(u16(file), ConnectionMode::System, true));
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(readFile(file), "v1 system\n");
    EXPECT_EQ(readFile(target), "precious");
}

// ---------------------------------------------------------------------------------------------
// Network context

TEST(NetworkContextTest, Format) {
    struct Case {
        NetworkContext context;
        std::u16string text;
    };
    // The text is the mode name and the decimal tick joined by ':', with ":auto" added only when
    // `ipv4Failed` is set. Each text must parse back to the same three fields.
    const Case cases[] = {
        {{ConnectionMode::System, 0, false}, u"system:0"},
        {{ConnectionMode::Direct, 123456789, true}, u"direct:123456789:auto"},
        {{ConnectionMode::Auto, 5, false}, u"auto:5"},
        {{ConnectionMode::Ipv4, std::numeric_limits<std::uint64_t>::max(), true}, u"ipv4:18446744073709551615:auto"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatNetworkContext(c.context), c.text);
        const auto parsed = parseNetworkContext(c.text);
        ASSERT_TRUE(parsed.has_value()) << utf8(c.text);
        EXPECT_EQ(parsed->mode, c.context.mode);
        EXPECT_EQ(parsed->notBeforeTick, c.context.notBeforeTick);
        EXPECT_EQ(parsed->ipv4Failed, c.context.ipv4Failed);
    }
    // Formatting a mode outside the enum throws the same sentence as the name lookup.
    EXPECT_EQ(patchErrorOf([] { formatNetworkContext({static_cast<ConnectionMode>(4), 0, false}); }), "连接方式无效。");
}

TEST(NetworkContextTest, ParseAccepts) {
    struct Case {
        std::u16string text;
        ConnectionMode mode;
        std::uint64_t tick;
        bool ipv4Failed;
    };
    // Leading zeros are accepted, and the full `uint64_t` range is accepted.
    const Case cases[] = {
        {u"auto:0", ConnectionMode::Auto, 0, false},
        {u"direct:5:auto", ConnectionMode::Direct, 5, true},
        {u"ipv4:007", ConnectionMode::Ipv4, 7, false},
        {u"auto:1:auto", ConnectionMode::Auto, 1, true},
        {u"system:18446744073709551615", ConnectionMode::System, std::numeric_limits<std::uint64_t>::max(), false},
        // 40 units: the longest text read.
        {u"direct:" + std::u16string(32, u'0') + u"1", ConnectionMode::Direct, 1, false},
        {u"direct:" + std::u16string(27, u'0') + u"9:auto", ConnectionMode::Direct, 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.text));
        const auto parsed = parseNetworkContext(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->mode, c.mode);
        EXPECT_EQ(parsed->notBeforeTick, c.tick);
        EXPECT_EQ(parsed->ipv4Failed, c.ipv4Failed);
    }
}

TEST(NetworkContextTest, ParseRefuses) {
    // Refused: a missing or empty tick, a sign, spaces, a hex or full-width digit, a value above
    // `uint64_t` max, an unknown or wrongly cased mode, and any suffix other than exactly ":auto".
    const std::u16string refused[] = {
        u"direct",
        u"direct:",
        u"direct:1:AUTO",
        u"direct:1:auto:x",
        u"direct:-1",
        u"Direct:1",
        u"system:18446744073709551616",
        u"system:99999999999999999999",
        u"",
        u":",
        u":1",
        u"direct::auto",
        u"direct:1:",
        u"direct:1:auto ",
        u"direct:+1",
        u"direct: 1",
        u"direct:1 ",
        u"direct:0x10",
        u"direct:１",
        u"direct:1:ipv4",
        u"none:1",
        // 41 units although the value would fit.
        u"direct:" + std::u16string(33, u'0') + u"1",
        u"direct:" + std::u16string(28, u'0') + u"9:auto",
    };
    for (const std::u16string& text : refused) {
        EXPECT_FALSE(parseNetworkContext(text).has_value()) << utf8(text);
    }
}

}  // namespace
}  // namespace dorevodar

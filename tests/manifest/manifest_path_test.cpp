#include "manifest/manifest_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/patch_error.h"
#include "core/text.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using testing::patchErrorOf;
using testing::TempDir;
using testing::utf8;

constexpr const char* kEmptyOrTooLong = "清单路径为空或过长。";
constexpr const char* kRootedOrStream = "清单路径不得是绝对路径、UNC 路径或 ADS。";
constexpr const char* kDotSegment = "清单路径包含空段、点段或上级目录。";
constexpr const char* kReservedName = "清单路径包含 Windows 保留名称或尾随点/空格。";
constexpr const char* kIllegalCharacter = "清单路径包含 Windows 非法字符。";
constexpr const char* kCannotNormalise = "无法规范化文件路径。";
constexpr const char* kOutsideBase = "清单目标路径超出安装目录。";
constexpr const char* kCannotCheckParent = "无法检查目标目录属性。";
constexpr const char* kParentIsLink = "更新目标父目录不得是重解析点。";

std::u16string u16(const fs::path& path) {
    return path.u16string();
}

// A path written with "/" in this system's form: every "/" becomes the system's separator.
std::u16string separated(std::u16string_view path) {
    std::u16string result(path);
    std::replace(result.begin(), result.end(), u'/', platform::kPathSeparator);
    return result;
}

// A path written the POSIX way in this system's form: separated(), and on Windows a path from
// the root (one leading separator) starts at the current directory's drive, as the system
// completes it.
std::u16string native(std::u16string_view path) {
    std::u16string result = separated(path);
#ifdef _WIN32
    if (result.starts_with(u"\\") && !result.starts_with(u"\\\\"))
        result = fs::current_path().root_name().u16string() + result;
#endif
    return result;
}

// Unpaired surrogates: a POSIX path has no form for them (names are UTF-8), where Windows names
// are UTF-16 and take them.
#ifdef _WIN32
constexpr bool kSurrogatesHaveNoNativeForm = false;
#else
constexpr bool kSurrogatesHaveNoNativeForm = true;
#endif

// ---------------------------------------------------------------------------------------------
// normalizeManifestPath

TEST(NormalizeManifestPathTest, AcceptsRelativePathsAndUsesBackslashes) {
    struct Case {
        std::u16string input;
        std::u16string expected;
    };
    const Case cases[] = {
        {u"data/maps/a.map", u"data\\maps\\a.map"},
        {u"data\\maps\\a.map", u"data\\maps\\a.map"},
        {u"data/maps\\a.map", u"data\\maps\\a.map"},
        {u"Zarn.exe", u"Zarn.exe"},
        {u"a.b", u"a.b"},
        {u".hidden/x", u".hidden\\x"},
        {u"COM0/CONSOLE/NUL2/lpt10/NULL", u"COM0\\CONSOLE\\NUL2\\lpt10\\NULL"},
        {u"数据/地图 1/a.map", u"数据\\地图 1\\a.map"},
        {u"a..b/c", u"a..b\\c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.input));
        EXPECT_EQ(normalizeManifestPath(c.input), c.expected);
    }
}

TEST(NormalizeManifestPathTest, RefusesUnsafePathsWithTheFirstFailingRule) {
    struct Case {
        std::u16string input;
        const char* message;
    };
    const Case cases[] = {
        {u"", kEmptyOrTooLong},
        {u"/a", kRootedOrStream},
        {u"\\a", kRootedOrStream},
        {u"\\\\server\\share\\a", kRootedOrStream},
        {u"//server/share/a", kRootedOrStream},
        {u"C:a", kRootedOrStream},
        {u"C:\\Windows\\a", kRootedOrStream},
        {u"a:b", kRootedOrStream},
        {u"file.txt:stream", kRootedOrStream},
        {u"a/../b:c", kRootedOrStream},  // the colon rule comes before the segment rules
        {u"a//b", kDotSegment},
        {u"a/", kDotSegment},
        {u"a\\", kDotSegment},
        {u"./a", kDotSegment},
        {u"a/./b", kDotSegment},
        {u"a/../b", kDotSegment},
        {u"..", kDotSegment},
        {u"con", kReservedName},
        {u"Con.txt", kReservedName},
        {u"data/aux.dat", kReservedName},
        {u"lpt9", kReservedName},
        {u"COM1.log", kReservedName},
        {u"prn.tar.gz", kReservedName},
        {u"CON .txt", kReservedName},
        {u"a./b", kReservedName},
        {u"b ", kReservedName},
        {u"dir /x", kReservedName},
        {u"...", kReservedName},
        {u"a<b", kIllegalCharacter},
        {u"a>b", kIllegalCharacter},
        {u"a|b", kIllegalCharacter},
        {u"a*b", kIllegalCharacter},
        {u"a?b", kIllegalCharacter},
        {u"a\"b", kIllegalCharacter},
        {u"a\tb", kIllegalCharacter},
        {u"data/x\x1f", kIllegalCharacter},
        {std::u16string(u"a\0b", 3), kIllegalCharacter},
        // Segments are judged in order: the bad first segment decides.
        {u"a*b/../c", kIllegalCharacter},
        {u"x/a*b/con", kIllegalCharacter},
        {u"x/con/a*b", kReservedName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.input));
        EXPECT_EQ(patchErrorOf([&] { normalizeManifestPath(c.input); }), c.message);
    }
}

TEST(NormalizeManifestPathTest, LengthLimitIsCountedInUtf16Units) {
    std::u16string longest(1024, u'a');
    longest[100] = u'/';
    EXPECT_EQ(normalizeManifestPath(longest).size(), 1024u);
    EXPECT_EQ(patchErrorOf([&] { normalizeManifestPath(longest + u"a"); }), kEmptyOrTooLong);

    // 512 surrogate pairs are 1024 units, one more pair is over the limit.
    std::u16string pairs;
    for (int i = 0; i < 512; ++i)
        pairs += u"\U0001F600";
    EXPECT_EQ(normalizeManifestPath(pairs), pairs);
    EXPECT_EQ(patchErrorOf([&] { normalizeManifestPath(pairs + u"\U0001F600"); }), kEmptyOrTooLong);
}

TEST(NormalizeManifestPathTest, NormalisedFormIsAFixedPoint) {
    for (std::u16string_view input : {u"data/maps/a.map", u"a\\b/c", u"x"}) {
        const std::u16string once = normalizeManifestPath(input);
        EXPECT_EQ(normalizeManifestPath(once), once);
    }
}

// ---------------------------------------------------------------------------------------------
// isReservedDeviceName and upperAscii

TEST(IsReservedDeviceNameTest, MatchesDeviceNamesBeforeTheFirstDot) {
    struct Case {
        std::u16string segment;
        bool reserved;
    };
    const Case cases[] = {
        {u"CON", true},        {u"con", true},       {u"Prn", true},        {u"aux", true},
        {u"NUL", true},        {u"nul.txt", true},   {u"NUL.tar.gz", true}, {u"COM1", true},
        {u"com9", true},       {u"LPT1", true},      {u"lpt9.log", true},   {u"CON .txt", true},
        {u"COM0", false},      {u"LPT10", false},    {u"CONSOLE", false},   {u"NULL", false},
        {u"NUL2", false},      {u"COMA", false},     {u"COM", false},       {u"LPT", false},
        {u".con", false},      {u"a.con", false},    {u"", false},          {u"xCON", false},
        {u"COM\u00B9", false}, {u"C\u00D6N", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.segment));
        EXPECT_EQ(isReservedDeviceName(c.segment), c.reserved);
    }
}

TEST(UpperAsciiTest, ChangesOnlyAsciiLetters) {
    EXPECT_EQ(upperAscii(u"azAZ09-_.\\/"), u"AZAZ09-_.\\/");
    // Letters outside ASCII (including fullwidth a-z and the Latin-1 letters) stay as they are.
    EXPECT_EQ(upperAscii(u"\u00E4\u00DF\u00FF\uFF41\u0101z"), u"\u00E4\u00DF\u00FF\uFF41\u0101Z");
    EXPECT_EQ(upperAscii(std::u16string(u"a\0b\xD800", 4)), std::u16string(u"A\0B\xD800", 4));
    EXPECT_EQ(upperAscii(u""), u"");
}

// ---------------------------------------------------------------------------------------------
// fullNormalPath

TEST(FullNormalPathTest, NormalisesAbsolutePathsLexically) {
    struct Case {
        std::u16string input;
        std::u16string expected;  // written the POSIX way (native() gives this system's form)
    };
    const Case cases[] = {
        {u"/a/b/c", u"/a/b/c"},
        {u"/a/./b//c/../d", u"/a/b/d"},
        {u"/a/b/", u"/a/b"},
        {u"/a/b/.", u"/a/b"},
        {u"/a/b/..", u"/a"},
        {u"/..", u"/"},
        {u"/../../a", u"/a"},
        {u"/", u"/"},
#ifdef _WIN32
        // Two leading separators name a network share on Windows.
        {u"//server/share/a/../b", u"//server/share/b"},
        {u"C:/a\\.\\b/../c", u"C:/a/c"},
#else
        {u"//a///b", u"/a/b"},
#endif
        {u"\\a\\b\\..\\c", u"/a/c"},
        {u"/games/Zarn/data\\maps\\a.map", u"/games/Zarn/data/maps/a.map"},
#ifdef _WIN32
        {u"/a/...", u"/a"},  // the system's full path drops trailing dots
#else
        {u"/a/...", u"/a/..."},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.input));
        EXPECT_EQ(fullNormalPath(c.input), native(c.expected));
    }
}

TEST(FullNormalPathTest, RelativePathsStartAtTheCurrentDirectory) {
    const std::u16string cwd = u16(fs::current_path());
    EXPECT_EQ(fullNormalPath(u"x/./y"), cwd + separated(u"/x/y"));
    EXPECT_EQ(fullNormalPath(u"x\\y\\..\\z"), cwd + separated(u"/x/z"));
    EXPECT_EQ(fullNormalPath(u"."), cwd);
}

TEST(FullNormalPathTest, RefusesPathsWithoutFullForm) {
    EXPECT_EQ(patchErrorOf([] { fullNormalPath(u""); }), kCannotNormalise);
    if (kSurrogatesHaveNoNativeForm) {
        EXPECT_EQ(patchErrorOf([] { fullNormalPath(u"/a/\xD800"); }), kCannotNormalise);
        EXPECT_EQ(patchErrorOf([] { fullNormalPath(u"a\xDC00"); }), kCannotNormalise);
    }
    EXPECT_EQ(patchErrorOf([] { fullNormalPath(std::u16string(u"/a\0/b", 5)); }), kCannotNormalise);
}

// ---------------------------------------------------------------------------------------------
// checkParentsNotReparse

class CheckParentsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = temp_.path() / "Zarn";
        fs::create_directories(base_ / "real" / "sub");
        fs::create_directories(temp_.path() / "elsewhere" / "sub");
        testing::writeFile(base_ / "plain.txt", "x");
#ifdef _WIN32
        // Symbolic links need a privilege on Windows, and the standard library here makes none:
        // the cases that need a link are skipped when none can be made.
        std::error_code error;
        fs::create_directory_symlink(temp_.path() / "elsewhere", base_ / "data", error);
        if (error || !fs::is_symlink(base_ / "data", error))
            return;
#else
        fs::create_directory_symlink(temp_.path() / "elsewhere", base_ / "data");
#endif
        fs::create_directory_symlink(temp_.path() / "elsewhere", base_ / "real" / "sub" / "deep");
        fs::create_symlink(base_ / "missing-target", base_ / "dangling");
        linksMade_ = true;
    }

    TempDir temp_;
    fs::path base_;
    bool linksMade_ = false;
};

#define REQUIRE_LINKS()                                                                   \
    if (!linksMade_)                                                                      \
    GTEST_SKIP() << "no symbolic link can be made here (Windows needs a privilege)"

TEST_F(CheckParentsTest, RefusesASymbolicLinkAmongTheParents) {
    REQUIRE_LINKS();
    const std::u16string base = u16(base_);
    for (std::u16string_view path :
         {u"data\\a.bin", u"data\\sub\\a.bin", u"real\\sub\\deep\\a.bin", u"dangling\\a.bin"}) {
        SCOPED_TRACE(utf8(path));
        EXPECT_EQ(patchErrorOf([&] { checkParentsNotReparse(base, path); }), kParentIsLink);
    }
}

TEST_F(CheckParentsTest, AcceptsPlainAndMissingParentsAndTheTargetItself) {
    const std::u16string base = u16(base_);
    for (std::u16string_view path : {
             u"a.bin",
             u"data",  // the target's own entry is checked by the install transaction
             u"real\\sub\\deep", u"real\\sub\\a.bin", u"new\\dir\\a.bin", u"real\\new\\data\\a.bin",
             u"plain.txt\\a.bin",     // a file where a directory is expected is no link
             u"plain.txt\\x\\a.bin",  // and below it nothing can exist
         }) {
        SCOPED_TRACE(utf8(path));
        EXPECT_NO_THROW(checkParentsNotReparse(base, path));
    }
}

TEST_F(CheckParentsTest, TheBaseItselfMayBeALink) {
    REQUIRE_LINKS();
    fs::create_directory_symlink(base_, temp_.path() / "Linked");
    const std::u16string linked = u16(temp_.path() / "Linked");
    EXPECT_NO_THROW(checkParentsNotReparse(linked, u"real\\sub\\a.bin"));
    EXPECT_EQ(patchErrorOf([&] { checkParentsNotReparse(linked, u"data\\a.bin"); }), kParentIsLink);
    // A trailing separator or dot segments in the base do not change what is checked.
    EXPECT_EQ(
        patchErrorOf([&] { checkParentsNotReparse(u16(base_) + u"/./real/..//", u"data\\a.bin"); }),
        kParentIsLink);
}

TEST_F(CheckParentsTest, UnreadableAttributesAreRefused) {
#ifdef _WIN32
    // Windows refuses an over-long name as invalid, but Wine reports it as not found, and a name
    // without native form does not exist on Windows (names are UTF-16).
    GTEST_SKIP() << "no unreadable name that Wine refuses as Windows does";
#endif
    const std::u16string base = u16(base_);
    // A name longer than the file system allows cannot be looked up at all.
    const std::u16string tooLong = std::u16string(300, u'n') + u"\\a.bin";
    EXPECT_EQ(patchErrorOf([&] { checkParentsNotReparse(base, tooLong); }), kCannotCheckParent);
    // A name that has no native form.
    if (kSurrogatesHaveNoNativeForm) {
        EXPECT_EQ(patchErrorOf([&] { checkParentsNotReparse(base, u"x\xD800\\a.bin"); }),
                  kCannotCheckParent);
    }
}

TEST(CheckParentsBaseTest, BaseWithoutAbsoluteFormIsAFileSystemError) {
    if (kSurrogatesHaveNoNativeForm) {
        EXPECT_THROW(checkParentsNotReparse(u"/tmp/\xD800", u"a\\b"), fs::filesystem_error);
    }
    EXPECT_THROW(checkParentsNotReparse(u"", u"a\\b"), fs::filesystem_error);
}

// ---------------------------------------------------------------------------------------------
// resolveInside

TEST(ResolveInsideTest, ResolvesManifestPathsBelowTheBase) {
    TempDir temp;
    const std::u16string root = temp.u16();
    const std::u16string base = root + u"/Zarn";
    struct Case {
        std::u16string base;
        std::u16string path;
        std::u16string expected;
    };
    const Case cases[] = {
        {base, u"a.bin", base + u"/a.bin"},
        {base, u"data\\maps\\a.map", base + u"/data/maps/a.map"},
        {base + u"/", u"a.bin", base + u"/a.bin"},
        {base + u"/./x/..", u"data\\a.bin", base + u"/data/a.bin"},
        {root + u"\\Zarn", u"a.bin", base + u"/a.bin"},
        // Only ASCII letters are folded: the target keeps its own letter case.
        {base, u"..\\ZARN\\a.bin", root + u"/ZARN/a.bin"},
        {root + u"/zARn", u"..\\Zarn\\Data\\a.bin", root + u"/Zarn/Data/a.bin"},
        {u"/", u"etc\\x", u"/etc/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.base) + " + " + utf8(c.path));
        EXPECT_EQ(resolveInside(c.base, c.path), native(c.expected));
    }
}

TEST(ResolveInsideTest, RefusesTargetsOutsideTheBase) {
    TempDir temp;
    const std::u16string root = temp.u16();
    const std::u16string base = root + u"/Zarn";
    struct Case {
        std::u16string base;
        std::u16string path;
    };
    const Case cases[] = {
        {base, u"..\\other\\a.bin"},
        {base, u"..\\..\\..\\..\\..\\..\\..\\etc\\passwd"},
        {base, u"..\\Zarn2\\a.bin"},  // a sibling that shares the base's name as a prefix
        {base, u"x\\..\\.."},
        {base, u"x\\.."},  // the base directory itself is not a target inside it
        {base, u"."},
        {base, u""},
        {root + u"/z\u00C4rn", u"..\\Z\u00E4RN\\a.bin"},  // non-ASCII letters are not folded
        {root + u"/\u00E4", u"..\\\u00C4\\a.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.base) + " + " + utf8(c.path));
        EXPECT_EQ(patchErrorOf([&] { resolveInside(c.base, c.path); }), kOutsideBase);
    }
}

TEST(ResolveInsideTest, RefusesPathsWithoutFullForm) {
    EXPECT_EQ(patchErrorOf([] { resolveInside(u"", u"a.bin"); }), kCannotNormalise);
    if (!kSurrogatesHaveNoNativeForm)
        return;
    EXPECT_EQ(patchErrorOf([] { resolveInside(u"/games/Zarn", u"a\xDBFF.bin"); }),
              kCannotNormalise);
    EXPECT_EQ(patchErrorOf([] { resolveInside(u"/games/\xDC00", u"a.bin"); }), kCannotNormalise);
}

}  // namespace
}  // namespace dorevodar

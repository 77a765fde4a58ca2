/*
 * Tests that parsing a release manifest from JSON text accepts a well-formed document and refuses
 * each malformed one with a fixed Chinese sentence, which `patchErrorOf` captures. `Doc` builds a
 * valid manifest from replaceable JSON fragments. Each test changes one fragment, so the refusal
 * it expects comes from that change alone. Several tables also pin the order of checks: which
 * error wins when a document breaks more than one rule, including a repeated target path among
 * thousands of entries. `checkFileUrl` is tested separately against the URL form rules.
 */
#include "manifest/release_manifest.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "support/test_support.h"

namespace dorevodar {
namespace {

using testing::patchErrorOf;

// Sixty-four lower-case hex digits, the exact length a SHA-256 text must have; they decode to 32
// bytes of 0xAA, which the first test checks.
const std::string kDigest(64, 'a');

// Builds one replace entry whose URL is "files/" plus the same path, with size 5 and role "data".
// `extra` is spliced in just before the closing brace, so callers can add members to the entry.
std::string replaceEntry(const std::string& path, const std::string& extra = "") {
    return R"({"action":"replace","path":")" + path + R"(","url":"files/)" + path +
           R"(","size":5,"sha256":")" + kDigest + R"(","role":"data")" + extra + "}";
}

// A valid manifest whose pieces a test can swap out.
struct Doc {
    // Each member holds raw JSON text, not a value, so a test can put in a wrong type (a number
    // where a string belongs) as easily as a wrong value.
    std::string schema = "1";
    std::string releaseId = R"("r-2024.11_01")";
    std::string publishedAt = R"("2024-11-02T10:00:00Z")";
    std::string keyId = R"("zarn-integrity-r2")";
    std::string minimum = R"("1.1.5")";
    std::string launch = R"("Zarn.exe")";
    // The default list holds one replace entry for the launch executable and one delete entry with
    // a nested path, which is enough to pass the "at least one file" rule.
    std::string files =
        "[" + replaceEntry("Zarn.exe") + R"(,{"action":"delete","path":"old/x.dat"}])";
    std::string extra;

    // Joins the fragments in a fixed member order with `extra` after `files`. An unknown member
    // added through `extra` therefore stands last, after every required member.
    std::string json() const {
        return R"({"schemaVersion":)" + schema + R"(,"releaseId":)" + releaseId +
               R"(,"publishedAt":)" + publishedAt + R"(,"keyId":)" + keyId +
               R"(,"minimumUpdaterVersion":)" + minimum + R"(,"launchExecutable":)" + launch +
               R"(,"files":)" + files + extra + "}";
    }
};

TEST(ReleaseManifest, ParsesAValidManifest) {
    Doc doc;
    // Paths use forward slashes and an escaped backslash, so the test shows that both separators
    // end up as backslashes in the parsed result.
    doc.files =
        "[" + replaceEntry("data/maps/a.map") + R"(,{"action":"delete","path":"old\\x.dat"}])";
    const ReleaseManifest m = parseReleaseManifest(doc.json());
    EXPECT_EQ(m.schemaVersion, 1u);
    EXPECT_EQ(m.releaseId, u"r-2024.11_01");
    EXPECT_EQ(m.publishedAt, u"2024-11-02T10:00:00Z");
    EXPECT_EQ(m.keyId, u"zarn-integrity-r2");
    EXPECT_EQ(m.minimumUpdaterVersion, u"1.1.5");
    EXPECT_EQ(m.launchExecutable, u"Zarn.exe");
    ASSERT_EQ(m.files.size(), 2u);
    EXPECT_EQ(m.files[0].action, FileAction::Replace);
    // The forward slashes of the manifest path come out as backslashes, while the URL keeps its
    // forward slashes as written.
    EXPECT_EQ(m.files[0].path, u"data\\maps\\a.map");
    EXPECT_EQ(m.files[0].url, u"files/data/maps/a.map");
    EXPECT_EQ(m.files[0].size, 5u);
    EXPECT_EQ(m.files[0].sha256[0], 0xAA);
    EXPECT_EQ(m.files[0].role, u"data");
    EXPECT_EQ(m.files[1].action, FileAction::Delete);
    EXPECT_EQ(m.files[1].path, u"old\\x.dat");
    EXPECT_TRUE(m.files[1].url.empty());
    EXPECT_EQ(m.files[1].size, 0u);
    // A delete entry carries no URL, size or digest: those fields stay empty or zero.
    EXPECT_EQ(m.files[1].sha256, Sha256Digest{});
}

// The empty text and a text one byte over `kReleaseManifestMaxBytes` get the same sentence, so
// both ends of the size range are refused in one check.
TEST(ReleaseManifest, SizeLimits) {
    EXPECT_EQ(patchErrorOf([] { parseReleaseManifest(""); }), "清单为空或超过 16 MiB 上限。");
    // Pad a valid document with trailing whitespace to exactly the limit, then one byte more.
    std::string json = Doc().json();
    // Whitespace after the root object is still valid JSON, so resizing to exactly the limit keeps
    // the document parseable.
    json.resize(kReleaseManifestMaxBytes, ' ');
    EXPECT_EQ(parseReleaseManifest(json).files.size(), 2u);
    json.push_back(' ');
    EXPECT_EQ(patchErrorOf([&] { parseReleaseManifest(json); }), "清单为空或超过 16 MiB 上限。");
}

// One refusal case: a label for failure output, a function that breaks one part of a valid `Doc`,
// and the exact sentence expected.
struct Case {
    const char* name;
    void (*mutate)(Doc&);
    const char* message;
};

// Some cases break two things at once. The expected sentence then shows which check runs first.
const Case kRefusals[] = {
    {"unknown top-level member is refused before any field",
     [](Doc& d) {
         // The unknown member is refused even though the schema is also the wrong type. This shows
         // that member names are checked before any field value.
         d.extra = R"(,"comment":"x")";
         d.schema = "\"1\"";
     },
     "JSON 包含未知字段。"},
    {"keyId of another type", [](Doc& d) { d.keyId = "1"; }, "JSON 字段不是字符串。"},
    {"schema 2", [](Doc& d) { d.schema = "2"; }, "不支持的清单版本。"},
    {"schema as string", [](Doc& d) { d.schema = "\"1\""; }, "JSON 字段不是非负整数。"},
    {"releaseId with blank", [](Doc& d) { d.releaseId = R"("r 1")"; }, "发布编号格式无效。"},
    {"releaseId empty", [](Doc& d) { d.releaseId = R"("")"; }, "发布编号格式无效。"},
    {"releaseId 65 units", [](Doc& d) { d.releaseId = "\"" + std::string(65, 'r') + "\""; },
     "发布编号格式无效。"},
    {"publishedAt empty", [](Doc& d) { d.publishedAt = R"("")"; }, "发布时间格式无效。"},
    {"publishedAt with control", [](Doc& d) { d.publishedAt = R"("a\tb")"; }, "发布时间格式无效。"},
    {"keyId case", [](Doc& d) { d.keyId = R"("Zarn-integrity-r2")"; },
     "清单 keyId 与内嵌发布公钥不一致。"},
    {"minimum version with blank", [](Doc& d) { d.minimum = R"("1 1")"; },
     "最低更新器版本格式无效。"},
    {"minimum version 33 units", [](Doc& d) { d.minimum = "\"" + std::string(33, '1') + "\""; },
     "最低更新器版本格式无效。"},
    {"launch path refused before entries",
     [](Doc& d) {
         // An absolute-style launch path is refused before the bogus entry action is ever read.
         d.launch = R"("C:Zarn.exe")";
         d.files = R"([{"action":"bogus","path":"a"}])";
     },
     "清单路径不得是绝对路径、UNC 路径或 ADS。"},
    {"launch not Zarn.exe after all entries", [](Doc& d) { d.launch = R"("bin/Zarn.exe")"; },
     "启动程序必须固定为 Zarn.exe。"},
    {"files empty", [](Doc& d) { d.files = "[]"; }, "清单文件数量无效。"},
    {"files not an array", [](Doc& d) { d.files = "{}"; }, "JSON 字段不是数组。"},
    {"entry not an object", [](Doc& d) { d.files = "[1]"; }, "JSON 字段不是对象。"},
    {"duplicate target after normalising and upper-casing",
     [](Doc& d) {
         // "Data/a.bin" and "data\\A.BIN" become the same target once separators are unified and
         // ASCII letters are folded, even though one entry replaces and the other deletes.
         d.files =
             "[" + replaceEntry("Data/a.bin") + R"(,{"action":"delete","path":"data\\A.BIN"}])";
     },
     "清单包含重复目标路径。"},
    {"updater executable", [](Doc& d) { d.files = "[" + replaceEntry("tollane.exe") + "]"; },
     "当前清单不得更新更新器本身或内部事务目录。"},
    {"helper executable",
     [](Doc& d) { d.files = R"([{"action":"delete","path":"Tollane.Helper.exe"}])"; },
     "当前清单不得更新更新器本身或内部事务目录。"},
    {"transaction directory",
     [](Doc& d) { d.files = R"([{"action":"delete","path":".zarn-update/journal.txt"}])"; },
     "当前清单不得更新更新器本身或内部事务目录。"},
    {"transaction directory itself",
     [](Doc& d) { d.files = R"([{"action":"delete","path":".Zarn-Update"}])"; },
     "当前清单不得更新更新器本身或内部事务目录。"},
    {"size over 1 TiB",
     [](Doc& d) {
         // One byte above 1 TiB (1099511627776 bytes); the accepted-variants test shows that
         // exactly 1 TiB passes.
         d.files = R"([{"action":"replace","path":"a","url":"a","size":1099511627777,"sha256":")" +
                   kDigest + R"(","role":"r"}])";
     },
     "单个更新文件超过 1 TiB 安全上限。"},
    {"delete with role", [](Doc& d) { d.files = R"([{"action":"delete","path":"a","role":"x"}])"; },
     "删除项目只能包含 action 和 path。"},
    {"delete with unknown member",
     [](Doc& d) { d.files = R"([{"action":"delete","path":"a","note":"x"}])"; },
     "JSON 包含未知字段。"},
    {"action case", [](Doc& d) { d.files = R"([{"action":"Replace","path":"a"}])"; },
     "清单包含未知文件操作。"},
    {"replace without url", [](Doc& d) { d.files = R"([{"action":"replace","path":"a"}])"; },
     "JSON 缺少必需字段。"},
    {"bad digest text",
     [](Doc& d) {
         d.files =
             R"([{"action":"replace","path":"a","url":"a","size":1,"sha256":"ab","role":"r"}])";
     },
     "SHA-256 文本长度必须是 64。"},
    {"role empty",
     [](Doc& d) {
         // The whole quoted "data" (6 characters) is swapped for an empty string, so the role is
         // present but empty.
         d.files = "[" + replaceEntry("a", "") + "]";
         d.files.replace(d.files.find("\"data\""), 6, "\"\"");
     },
     "文件角色格式无效。"},
    {"role 33 units",
     [](Doc& d) {
         d.files = "[" + replaceEntry("a") + "]";
         d.files.replace(d.files.find("\"data\""), 6, "\"" + std::string(33, 'r') + "\"");
     },
     "文件角色格式无效。"},
    {"url with query",
     [](Doc& d) {
         d.files = "[" + replaceEntry("a") + "]";
         // Swaps the 7 characters "files/a" for the same text plus a query, so only the URL
         // changes.
         d.files.replace(d.files.find("files/a"), 7, "files/a?x=1");
     },
     "文件 URL 必须是无查询参数的 CDN 相对路径。"},
    {"bad entry path", [](Doc& d) { d.files = R"([{"action":"delete","path":"a/../b"}])"; },
     "清单路径包含空段、点段或上级目录。"},
    // The repeated target is refused where its entry stands: after everything before it, and
    // before the rest of its entry and every later entry.
    {"duplicate before a bad url in its own entry",
     [](Doc& d) {
         // `rfind` targets the second entry's URL, so the duplicate entry itself also carries a
         // bad URL. The duplicate sentence wins, which shows the path is checked against earlier
         // targets before the rest of that entry.
         d.files = "[" + replaceEntry("a") + "," + replaceEntry("A") + "]";
         d.files.replace(d.files.rfind("files/A"), 7, "files/A?x=1");
     },
     "清单包含重复目标路径。"},
    {"duplicate before extra members of its delete entry",
     [](Doc& d) {
         d.files = R"([{"action":"delete","path":"a"},{"action":"delete","path":"A","role":"r"}])";
     },
     "清单包含重复目标路径。"},
    {"duplicate before an unknown action",
     [](Doc& d) { d.files = R"([{"action":"delete","path":"a"},{"action":"move","path":"A"}])"; },
     "清单包含重复目标路径。"},
    {"duplicate before a later bad entry",
     [](Doc& d) {
         // The third entry's trailing slash would be refused as an empty segment, but the earlier
         // duplicate stops parsing first.
         d.files = R"([{"action":"delete","path":"a"},{"action":"delete","path":"A"},)"
                   R"({"action":"delete","path":"b/"}])";
     },
     "清单包含重复目标路径。"},
    {"bad url before a later duplicate",
     [](Doc& d) {
         d.files = "[" + replaceEntry("a") + R"(,{"action":"delete","path":"A"}])";
         d.files.replace(d.files.find("files/a"), 7, "files/a#x");
     },
     "文件 URL 必须是无查询参数的 CDN 相对路径。"},
    {"action type before the duplicate check",
     [](Doc& d) { d.files = R"([{"action":"delete","path":"a"},{"action":1,"path":"A"}])"; },
     "JSON 字段不是字符串。"},
    {"reserved target before the duplicate check",
     [](Doc& d) {
         d.files = R"([{"action":"delete","path":"tollane.exe"},)"
                   R"({"action":"delete","path":"TOLLANE.EXE"}])";
     },
     "当前清单不得更新更新器本身或内部事务目录。"},
    {"bad path of the would-be duplicate",
     [](Doc& d) {
         // The second path also matches "a" in name, but its trailing slash is refused by the path
         // check before any duplicate comparison.
         d.files = R"([{"action":"delete","path":"a"},{"action":"delete","path":"a/"}])";
     },
     "清单路径包含空段、点段或上级目录。"},
};

// `count` delete entries "f0" ... with the given replacements of whole entries.
std::string manyDeletes(std::size_t count,
                        std::initializer_list<std::pair<std::size_t, std::string>> replaced) {
    // Builds a JSON array of `count` delete entries with paths "dir/f0", "dir/f1", and so on.
    // Entries whose index appears in `replaced` are swapped whole for the given text.
    std::string files = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0)
            files += ',';
        std::string entry = R"({"action":"delete","path":"dir/f)" + std::to_string(i) + "\"}";
        // Several replacements may name the same index; the last one listed wins.
        for (const auto& [at, other] : replaced) {
            if (at == i)
                entry = other;
        }
        files += entry;
    }
    return files + "]";
}

// Only the 26 ASCII letters fold. Pairs that differ by the same 0x20 bit ("@" and "`", "[" and
// "{") and non-ASCII letters stay distinct targets.
TEST(ReleaseManifest, TargetsDifferingOnlyInAsciiLetterCaseRepeat) {
    // Every position of a path up to twelve units, so that the character falls into each part
    // of the comparison, once as a letter in either case and once as a pair of other characters
    // that differ in the same bit as the two cases of a letter.
    const struct {
        std::string lower;
        std::string upper;
        bool repeated;
    } pairs[] = {
        {"a", "A", true},
        {"m", "M", true},
        {"z", "Z", true},
        {"@", "`", false},
        {"[", "{", false},
        {"\u00e0", "\u00c0", false},
        {"\u8061", "\u8041", false},
    };
    for (const auto& pair : pairs) {
        for (std::size_t at = 0; at < 12; ++at) {
            // A prefix of `at` 'x' characters moves the tested character to each position from 0
            // to 11, and the trailing "y" keeps it from being the last unit.
            const std::string head(at, 'x');
            Doc doc;
            doc.files = R"([{"action":"delete","path":")" + head + pair.lower +
                        R"(y"},{"action":"delete","path":")" + head + pair.upper + R"(y"}])";
            SCOPED_TRACE(doc.files);
            if (pair.repeated) {
                EXPECT_EQ(patchErrorOf([&] { parseReleaseManifest(doc.json()); }),
                          "清单包含重复目标路径。");
            } else {
                EXPECT_EQ(parseReleaseManifest(doc.json()).files.size(), 2u);
            }
        }
    }
}

// With 5000 entries, the expected sentence shows that the first rule broken in entry order wins,
// wherever the repeat lies relative to a bad action.
TEST(ReleaseManifest, FindsTheFirstRepeatedTargetAmongManyEntries) {
    // "DIR\\F10" matches the generated "dir/f10" only after separators are unified and letters
    // folded.
    const std::string repeatOf10 = R"({"action":"delete","path":"DIR\\F10"})";
    const std::string repeatOf4000 = R"({"action":"delete","path":"dir/F4000"})";
    const std::string badAction = R"({"action":"keep","path":"other"})";
    const struct {
        std::string files;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {manyDeletes(5000, {}), nullptr},
        {manyDeletes(5000, {{3000, repeatOf10}}), "清单包含重复目标路径。"},
        {manyDeletes(5000, {{4999, repeatOf10}}), "清单包含重复目标路径。"},
        {manyDeletes(5000, {{3000, repeatOf10}, {4500, badAction}}), "清单包含重复目标路径。"},
        {manyDeletes(5000, {{3000, badAction}, {4500, repeatOf10}}), "清单包含未知文件操作。"},
        {manyDeletes(5000, {{4100, badAction}, {4200, repeatOf4000}}), "清单包含未知文件操作。"},
        {manyDeletes(5000, {{4100, repeatOf4000}, {4200, badAction}}), "清单包含重复目标路径。"},
    };
    // A null message means the 5000-entry list must parse with every entry kept.
    for (const auto& c : cases) {
        Doc doc;
        doc.files = c.files;
        if (c.message == nullptr) {
            EXPECT_EQ(parseReleaseManifest(doc.json()).files.size(), 5000u);
        } else {
            EXPECT_EQ(patchErrorOf([&] { parseReleaseManifest(doc.json()); }), c.message);
        }
    }
}

// `c.name` is streamed into the failure message so a mismatch names the case that failed.
TEST(ReleaseManifest, RefusalsCarryTheirSentence) {
    for (const Case& c : kRefusals) {
        Doc doc;
        c.mutate(doc);
        EXPECT_EQ(patchErrorOf([&] { parseReleaseManifest(doc.json()); }), c.message) << c.name;
    }
}

TEST(ReleaseManifest, MissingMemberAndWrongRoot) {
    std::string json = Doc().json();
    // Removes the keyId member together with its trailing comma, which leaves the rest of the JSON
    // well formed.
    json.replace(json.find(R"("keyId")"), std::string(R"("keyId":"zarn-integrity-r2",)").size(),
                 "");
    EXPECT_EQ(patchErrorOf([&] { parseReleaseManifest(json); }), "JSON 缺少必需字段。");
    EXPECT_EQ(patchErrorOf([] { parseReleaseManifest("[]"); }), "JSON 字段不是对象。");
    // A complete object followed by anything other than whitespace is refused as trailing data.
    EXPECT_EQ(patchErrorOf([] { parseReleaseManifest("{} x"); }), "JSON 尾部包含多余数据。");
}

// Each variant sits just inside a limit or is a case-insensitive form of a refused case, so these
// pair with the refusal table.
TEST(ReleaseManifest, AcceptedVariants) {
    const struct {
        const char* name;
        void (*mutate)(Doc&);
    } cases[] = {
        {"launch lower case", [](Doc& d) { d.launch = R"("zarn.exe")"; }},
        {"launch mixed case", [](Doc& d) { d.launch = R"("Zarn.EXE")"; }},
        {"releaseId of 64 units", [](Doc& d) { d.releaseId = "\"" + std::string(64, 'r') + "\""; }},
        {"nested updater name is ordinary",
         [](Doc& d) { d.files = "[" + replaceEntry("sub/tollane.exe") + "]"; }},
        {"size of exactly 1 TiB",
         [](Doc& d) {
             d.files =
                 R"([{"action":"replace","path":"a","url":"a","size":1099511627776,"sha256":")" +
                 kDigest + R"(","role":"r"}])";
         }},
        {"role of 32 units",
         [](Doc& d) {
             d.files = "[" + replaceEntry("a") + "]";
             d.files.replace(d.files.find("\"data\""), 6, "\"" + std::string(32, 'r') + "\"");
         }},
        {"upper-case digest",
         [](Doc& d) {
             d.files = R"([{"action":"replace","path":"a","url":"a","size":1,"sha256":")" +
                       std::string(64, 'F') + R"(","role":"r"}])";
         }},
    };
    for (const auto& c : cases) {
        Doc doc;
        c.mutate(doc);
        EXPECT_NO_THROW(parseReleaseManifest(doc.json())) << c.name;
    }
}

// A URL may be at most 2048 units and must be relative, with forward slashes only and no query or
// fragment. Its segments must not be empty, ".", or "..".
TEST(FileUrl, Rules) {
    const struct {
        std::u16string url;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {u"files/a.bin", nullptr},
        {u"a", nullptr},
        {u"files/%2e%2e/a", nullptr},  // no decoding: the CDN sees the literal segment
        {std::u16string(2048, u'a'), nullptr},
        {std::u16string(2049, u'a'), "文件 URL 必须是无查询参数的 CDN 相对路径。"},
        {u"", "文件 URL 必须是无查询参数的 CDN 相对路径。"},
        {u"/files/a.bin", "文件 URL 必须是无查询参数的 CDN 相对路径。"},
        {u"files/a.bin?x=1", "文件 URL 必须是无查询参数的 CDN 相对路径。"},
        {u"files/a.bin#f", "文件 URL 必须是无查询参数的 CDN 相对路径。"},
        {u"files\\a.bin", "文件 URL 必须是无查询参数的 CDN 相对路径。"},
        {u"C:/a", "文件 URL 必须是无查询参数的 CDN 相对路径。"},
        {u"files//a.bin", "文件 URL 包含不安全路径段。"},
        {u"files/./a.bin", "文件 URL 包含不安全路径段。"},
        {u"files/../a.bin", "文件 URL 包含不安全路径段。"},
        {u"files/", "文件 URL 包含不安全路径段。"},
        {u"files//a?x", "文件 URL 必须是无查询参数的 CDN 相对路径。"},  // form before segments
        {u"..", "文件 URL 包含不安全路径段。"},
    };
    // `testing::utf8` converts the UTF-16 URL so a failing case prints readably.
    for (const auto& c : cases) {
        if (c.message == nullptr) {
            EXPECT_NO_THROW(checkFileUrl(c.url)) << testing::utf8(c.url);
        } else {
            EXPECT_EQ(patchErrorOf([&] { checkFileUrl(c.url); }), c.message)
                << testing::utf8(c.url);
        }
    }
}

}  // namespace
}  // namespace dorevodar

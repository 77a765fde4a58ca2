/*
 * Tests the updater-version parser, the updater-manifest parser and the signature-checked entry
 * point by feeding them text built from one valid sample. ManifestDoc holds that sample as raw
 * JSON member texts, and each Mutation helper changes one piece of it. The table-driven tests
 * apply a mutation to a fresh ManifestDoc, render it with json(), and compare the thrown
 * PatchError message through patchErrorOf. Cases that break two rules at once pin down which rule
 * is checked first. The signed tests sign the exact bytes with a private key named by the build,
 * and skip when there is none.
 */
#include "selfupdate/updater_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/patch_error.h"
#include "release_keys.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

using testing::patchErrorOf;
using testing::utf8;

// ---------------------------------------------------------------------------------------------
// parseUpdaterVersion

TEST(UpdaterVersionTest, ParsesThreeSegments) {
    // One accepted text and the three parts it must yield; 65535 is the largest value accepted for
    // any part.
    struct Case {
        std::u16string text;
        UpdaterVersion expected;
    };
    const Case cases[] = {
        {u"1.1.5", {1, 1, 5}},
        {u"0.0.0", {0, 0, 0}},
        {u"65535.0.0", {65535, 0, 0}},
        {u"0.65535.10", {0, 65535, 10}},
        {u"10.200.3000", {10, 200, 3000}},
    };
    // Each part is compared on its own so that a failure names the part that differs.
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.text));
        const UpdaterVersion v = parseUpdaterVersion(c.text);
        EXPECT_EQ(v.major, c.expected.major);
        EXPECT_EQ(v.minor, c.expected.minor);
        EXPECT_EQ(v.patch, c.expected.patch);
    }
}

// Each text breaks at least one rule, and the expected message is that of the rule the parser
// meets first. For example, "70000a" is out of range before its letter is seen, while "01a" gets
// the digit message rather than the leading-zero one. A trailing dot after three parts counts as a
// fourth part, so "1.2.3." is too many parts while "1.2." has an empty part.
TEST(UpdaterVersionTest, RefusesMalformedTextWithTheFirstBrokenRule) {
    const std::string nonDigit = "更新器版本含有非数字字符。";
    const std::string range = "更新器版本分段超出范围。";
    const std::string emptyOrZero = "更新器版本包含空段或前导零。";
    const std::string threeParts = "更新器版本必须包含三段。";
    const std::string tooMany = "更新器版本段数过多。";
    // The message variables above are compared byte for byte with what the parser throws, so they
    // must match its texts exactly.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"65536.0.0", range},
        {u"1.99999.0", range},
        {u"1.2.70000", range},
        // The digit-by-digit check keeps an endless segment from overflowing.
        {u"99999999999999999999.0.0", range},
        // Out of range is found before a later stray character in the same segment.
        {u"70000a.0.0", range},
        {u"01.2.3", emptyOrZero},
        {u"1.02.3", emptyOrZero},
        {u"1.2.00", emptyOrZero},
        {u"000.1.1", emptyOrZero},
        {u"1..3", emptyOrZero},
        {u".1.2", emptyOrZero},
        {u"1.2.", emptyOrZero},
        {u"", emptyOrZero},
        {u"1.2", threeParts},
        {u"1", threeParts},
        {u"1.2.3.4", tooMany},
        {u"1.2.3.", tooMany},
        {u"1.a.3", nonDigit},
        {u"1.2.3x", nonDigit},
        {u"01a.2.3", nonDigit},
        {u"-1.2.3", nonDigit},
        {u" 1.2.3", nonDigit},
        {u"1.2.3 ", nonDigit},
        {u"\uFF11.2.3", nonDigit},  // full-width digit one
        {u"1,2,3", nonDigit},
    };
    // patchErrorOf yields the message of the PatchError the call throws, and that message is
    // compared with the case's expected text.
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(utf8(text));
        EXPECT_EQ(patchErrorOf([&] { parseUpdaterVersion(text); }), expected);
    }
}

// The order compares major, then minor, then patch. A larger later part never outweighs a smaller
// earlier one, so 1.65535.65535 stays below 2.0.0.
TEST(UpdaterVersionTest, OrdersPartByPartFromTheLeft) {
    EXPECT_LT((UpdaterVersion{1, 1, 5}), (UpdaterVersion{1, 1, 6}));
    EXPECT_LT((UpdaterVersion{1, 65535, 65535}), (UpdaterVersion{2, 0, 0}));
    EXPECT_LT((UpdaterVersion{0, 9, 9}), (UpdaterVersion{1, 0, 0}));
    // A parsed version compares equal to the same version built from its three parts.
    EXPECT_EQ((UpdaterVersion{3, 2, 1}), parseUpdaterVersion(u"3.2.1"));
}

// ---------------------------------------------------------------------------------------------
// parseUpdaterManifest

// The digest text of the sample executable (SHA-256 of "abc").
const std::string kHex = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
// The sample release id uses a hyphen and an underscore, both of which a valid id may contain.
const std::string kId = "r2024-05_b";

// A valid updater manifest whose members are raw JSON texts, so a test can change one of them.
// "{ID}" and "{HEX}" inside a value stand for the release id and the digest text.
class ManifestDoc {
  public:
    // releaseId and hex are substituted for "{ID}" and "{HEX}" only when json() renders the
    // document, so changing either field updates every place that uses it.
    std::string releaseId = kId;
    std::string hex = kHex;
    // The nine root members of a valid manifest. "file" is a placeholder that json() replaces with
    // the rendered file object.
    std::vector<std::pair<std::string, std::string>> root = {
        {"schemaVersion", "1"},
        {"kind", "\"zarn-updater\""},
        {"keyId", "\"zarn-integrity-r2\""},
        {"releaseId", "\"{ID}\""},
        {"sequence", "42"},
        {"version", "\"1.2.0\""},
        {"minimumBootstrapVersion", "\"1.0.0\""},
        {"publishedAt", "\"2024-05-01T12:30:45Z\""},
        {"file", "{FILE}"},
    };
    // The four members of the file object. The url names the release id and the digest text, so it
    // stays consistent when either is changed.
    std::vector<std::pair<std::string, std::string>> file = {
        {"path", "\"Tollane.exe\""},
        {"url", "\"releases/updater/{ID}/Tollane.{HEX}.exe\""},
        {"size", "1234"},
        {"sha256", "\"{HEX}\""},
    };

    // key: a root member, or "file.<name>" for a member of "file"; set replaces or adds.
    void set(const std::string& key, const std::string& raw) {
        // locate returns a reference into this document's own vectors, so the loop below edits the
        // document in place.
        Location at = locate(key);
        // Only the first member with the name is replaced. An unknown name is appended at the end,
        // which is how tests add extra or misspelled members.
        for (auto& member : at.members) {
            if (member.first == at.name) {
                member.second = raw;
                return;
            }
        }
        at.members.emplace_back(at.name, raw);
    }
    // Unlike set, erase removes every member with the name. Erasing a name that is absent changes
    // nothing.
    void erase(const std::string& key) {
        Location at = locate(key);
        std::erase_if(at.members, [&](const auto& member) { return member.first == at.name; });
    }

    // The file object is rendered and spliced in before the ids are substituted, so "{ID}" and
    // "{HEX}" inside file members are replaced too.
    std::string json() const {
        std::string fileText = render(file);
        std::string text = render(root);
        replaceAll(text, "{FILE}", fileText);
        replaceAll(text, "{ID}", releaseId);
        replaceAll(text, "{HEX}", hex);
        return text;
    }

  private:
    // Holds a reference to one of the two member lists plus the bare member name. It must not
    // outlive the ManifestDoc it came from.
    struct Location {
        std::vector<std::pair<std::string, std::string>>& members;
        std::string name;
    };
    // The "file." prefix is five characters, so "file.size" becomes the name "size" in the file
    // list. Any other key addresses the root list.
    Location locate(const std::string& key) {
        if (key.starts_with("file."))
            return {file, key.substr(5)};
        return {root, key};
    }
    // Values are written out unquoted and unescaped, so each raw text must already be valid JSON
    // (or deliberately invalid JSON) as given.
    static std::string render(const std::vector<std::pair<std::string, std::string>>& members) {
        std::string text = "{";
        for (const auto& [name, raw] : members) {
            // The text is longer than the opening brace only after a member has been written, so
            // the separator goes between members and never before the first. An empty list renders
            // as "{}".
            if (text.size() > 1)
                text += ",\n ";
            text += "\"" + name + "\": " + raw;
        }
        return text + "}";
    }
    // The search resumes after the inserted text, so a replacement that itself contains the
    // placeholder is not replaced again.
    static void replaceAll(std::string& text, const std::string& from, const std::string& to) {
        for (std::size_t pos = text.find(from); pos != std::string::npos;
             pos = text.find(from, pos + to.size())) {
            text.replace(pos, from.size(), to);
        }
    }
};

using Mutation = std::function<void(ManifestDoc&)>;

// Each helper captures its arguments by value, so the returned mutation stays valid after the
// temporaries it was built from are gone.
Mutation set(std::string key, std::string raw) {
    return [=](ManifestDoc& doc) { doc.set(key, raw); };
}
Mutation erase(std::string key) {
    return [=](ManifestDoc& doc) { doc.erase(key); };
}
// Applies two mutations in order, for cases that break two rules at once or rename a member by
// erasing and adding it.
Mutation both(Mutation first, Mutation second) {
    return [=](ManifestDoc& doc) {
        first(doc);
        second(doc);
    };
}
// Changes the id through releaseId, so the url built from "{ID}" changes with it and the url check
// stays satisfied.
Mutation id(std::string value) {
    return [=](ManifestDoc& doc) { doc.releaseId = value; };
}
Mutation publishedAt(std::string value) {
    return set("publishedAt", "\"" + value + "\"");
}

// Lowers ASCII letters only, which is enough for the hexadecimal digest text.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The expected bytes of the sample digest, for comparison with the parsed sha256 field.
Sha256Digest sampleDigest() {
    return {0xBA, 0x78, 0x16, 0xBF, 0x8F, 0x01, 0xCF, 0xEA, 0x41, 0x41, 0x40,
            0xDE, 0x5D, 0xAE, 0x22, 0x23, 0xB0, 0x03, 0x61, 0xA3, 0x96, 0x17,
            0x7A, 0x9C, 0xB4, 0x10, 0xFF, 0x61, 0xF2, 0x00, 0x15, 0xAD};
}

// The default document must parse, and every field must come out with its value from the member
// texts, with "{ID}" and "{HEX}" substituted into the url.
TEST(UpdaterManifestTest, ParsesEveryField) {
    const UpdaterManifest m = parseUpdaterManifest(ManifestDoc().json());
    EXPECT_EQ(utf8(m.releaseId), kId);
    EXPECT_EQ(utf8(m.publishedAt), "2024-05-01T12:30:45Z");
    EXPECT_EQ(m.sequence, 42u);
    EXPECT_EQ(m.version, (UpdaterVersion{1, 2, 0}));
    EXPECT_EQ(m.minimumBootstrapVersion, (UpdaterVersion{1, 0, 0}));
    EXPECT_EQ(utf8(m.url), "releases/updater/" + kId + "/Tollane." + kHex + ".exe");
    EXPECT_EQ(m.size, 1234u);
    EXPECT_EQ(m.sha256, sampleDigest());
}

// Each mutation puts one field exactly on an edge of its accepted range and must still parse. For
// example, 9007199254740991 is 2^53 − 1 and 67108864 is 64 × 1048576 bytes.
TEST(UpdaterManifestTest, AcceptsTheEdgesOfEveryRange) {
    struct Case {
        const char* name;
        Mutation mutate;
    };
    const Case cases[] = {
        {"release id of 64 characters", id(std::string(64, 'x'))},
        {"release id of one character", id("-")},
        {"release id with every allowed class", id("AZaz09-_")},
        {"release id that only starts like a device name", id("CONSOLE")},
        {"leap day of a leap year", publishedAt("2024-02-29T23:59:59Z")},
        {"leap day of a 400th year", publishedAt("2000-02-29T00:00:00Z")},
        {"first moment of year 1", publishedAt("0001-01-01T00:00:00Z")},
        {"last day of a 30-day month", publishedAt("2024-04-30T00:00:00Z")},
        {"last day of a 31-day month", publishedAt("2024-12-31T23:59:59Z")},
        {"largest safe sequence", set("sequence", "9007199254740991")},
        {"sequence 1", set("sequence", "1")},
        {"largest versions", both(set("version", "\"65535.65535.65535\""),
                                  set("minimumBootstrapVersion", "\"65535.65535.65535\""))},
        {"size of 64 MiB", set("file.size", "67108864")},
        {"size of one byte", set("file.size", "1")},
        {"digest in lower case, url in upper case", set("file.sha256", "\"" + lower(kHex) + "\"")},
        {"second url form", set("file.url", "\"releases/updater/{ID}/{HEX}/Tollane.exe\"")},
        {"members in another order",
         [](ManifestDoc& doc) {
             // Swapping the ends puts "file" first in the root and "sha256" first in the file
             // object, which shows that member order does not matter.
             std::swap(doc.root.front(), doc.root.back());
             std::swap(doc.file.front(), doc.file.back());
         }},
        {"escaped key and value", both(erase("kind"), set("\\u006Bind", "\"zarn-\\u0075pdater\""))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestDoc doc;
        c.mutate(doc);
        EXPECT_NO_THROW(parseUpdaterManifest(doc.json())) << doc.json();
    }
}

// The message variables are compared byte for byte with the parser's texts. The comments inside
// the table give the order in which the rules are checked.
TEST(UpdaterManifestTest, RefusesEachBrokenRuleWithItsMessage) {
    const std::string missingOrExtra = "自更新清单字段缺失或多余。";
    const std::string unknown = "自更新清单包含未知字段。";
    const std::string identity = "自更新清单协议、用途或发布身份不匹配。";
    const std::string notInteger = "JSON 字段不是非负整数。";
    const std::string notString = "JSON 字段不是字符串。";
    const std::string notObject = "JSON 字段不是对象。";
    const std::string badId = "自更新发布编号仅允许字母、数字、连字符和下划线。";
    const std::string reserved = "清单路径包含 Windows 保留名称或尾随点/空格。";
    const std::string timeFormat = "自更新发布时间必须为 UTC 秒精度格式。";
    const std::string timeInvalid = "自更新发布时间无效。";
    const std::string dateInvalid = "自更新日期无效。";
    const std::string outOfRange = "自更新日期或时间超出范围。";
    const std::string sequence = "自更新发布序号超出安全整数范围。";
    const std::string path = "自更新只允许替换固定的 Tollane.exe。";
    const std::string size = "自更新 EXE 超过允许大小或为空。";
    const std::string url = "自更新内容 URL 与发布编号或哈希不一致。";
    struct Case {
        const char* name;
        Mutation mutate;
        std::string expected;
    };
    // Where a case breaks two rules, its expected message belongs to the rule checked first. For
    // example, schema 2 wins over a mistyped kind, and a bad day wins over a letter in the hour.
    const Case cases[] = {
        // Member sets: the count decides first, the names second.
        {"a tenth member", set("extra", "1"), missingOrExtra},
        {"a missing member", erase("keyId"), missingOrExtra},
        {"kind spelled Kind", both(erase("kind"), set("Kind", "\"zarn-updater\"")), unknown},
        {"file with a fifth member", set("file.role", "\"x\""), missingOrExtra},
        {"file without sha256", erase("file.sha256"), missingOrExtra},
        {"file with Path", both(erase("file.path"), set("file.Path", "\"Tollane.exe\"")), unknown},
        // Identity, each field read only after the previous one matched.
        {"schema 2", set("schemaVersion", "2"), identity},
        {"schema 0", set("schemaVersion", "0"), identity},
        {"schema as a string", set("schemaVersion", "\"1\""), notInteger},
        {"schema 2 before a kind of the wrong type",
         both(set("schemaVersion", "2"), set("kind", "5")), identity},
        {"kind of another case", set("kind", "\"Zarn-updater\""), identity},
        {"kind as a number", set("kind", "5"), notString},
        {"other key id", set("keyId", "\"zarn-integrity-r1\""), identity},
        {"key id null", set("keyId", "null"), notString},
        // Release id.
        {"release id of 65 characters", id(std::string(65, 'x')), badId},
        {"empty release id", id(""), badId},
        {"release id with a dot", id("a.b"), badId},
        {"release id of one dot", id("."), badId},
        {"release id of two dots", id(".."), badId},
        {"release id ending in a dot", id("ab."), badId},
        {"release id with a slash", id("a/b"), badId},
        {"release id with a blank", id("a b"), badId},
        {"release id with a non-ASCII letter", id("caf\xC3\xA9"), badId},
        {"release id as a number", set("releaseId", "7"), notString},
        {"release id CON", id("CON"), reserved},
        {"release id lpt9", id("lpt9"), reserved},
        // Publication time: format, digits, date, then each time field in turn.
        {"blank in place of T", publishedAt("2024-01-01 00:00:00Z"), timeFormat},
        {"lower-case z", publishedAt("2024-01-01T00:00:00z"), timeFormat},
        {"19 characters", publishedAt("2024-01-01T00:00:00"), timeFormat},
        {"21 characters", publishedAt("2024-01-01T00:00:00ZZ"), timeFormat},
        {"fraction of a second", publishedAt("2024-01-01T00:00:00.5Z"), timeFormat},
        {"publishedAt as a number", set("publishedAt", "20240101"), notString},
        {"letter in the month", publishedAt("2024-0a-01T00:00:00Z"), timeInvalid},
        {"letter in the year", publishedAt("20x4-01-01T00:00:00Z"), timeInvalid},
        {"sign in the day", publishedAt("2024-01-+1T00:00:00Z"), timeInvalid},
        {"day digits read before the month is judged", publishedAt("2024-13-0aT00:00:00Z"),
         timeInvalid},
        {"month 13", publishedAt("2024-13-01T00:00:00Z"), dateInvalid},
        {"month 0", publishedAt("2024-00-01T00:00:00Z"), dateInvalid},
        {"year 0", publishedAt("0000-01-01T00:00:00Z"), dateInvalid},
        {"day 0", publishedAt("2024-01-00T00:00:00Z"), outOfRange},
        {"leap day of a common year", publishedAt("2023-02-29T00:00:00Z"), outOfRange},
        {"leap day of a century year", publishedAt("1900-02-29T00:00:00Z"), outOfRange},
        {"February 30 of a leap year", publishedAt("2024-02-30T00:00:00Z"), outOfRange},
        {"April 31", publishedAt("2024-04-31T00:00:00Z"), outOfRange},
        {"January 32", publishedAt("2024-01-32T00:00:00Z"), outOfRange},
        {"hour 24", publishedAt("2024-01-01T24:00:00Z"), outOfRange},
        {"minute 60", publishedAt("2024-01-01T00:60:00Z"), outOfRange},
        {"second 60", publishedAt("2024-01-01T00:00:60Z"), outOfRange},
        {"letter in the hour", publishedAt("2024-01-01T2a:00:00Z"), timeInvalid},
        {"letter in the second", publishedAt("2024-01-01T00:00:0xZ"), timeInvalid},
        {"bad day before a letter in the hour", publishedAt("2024-02-30T2a:00:00Z"), outOfRange},
        {"bad hour before a letter in the minute", publishedAt("2024-01-01T24:0a:00Z"), outOfRange},
        {"bad minute before a letter in the second", publishedAt("2024-01-01T23:60:0aZ"),
         outOfRange},
        // Sequence.
        {"sequence 0", set("sequence", "0"), sequence},
        {"sequence 2^53", set("sequence", "9007199254740992"), sequence},
        {"largest 64-bit sequence", set("sequence", "18446744073709551615"), sequence},
        {"sequence as a string", set("sequence", "\"42\""), notInteger},
        // Versions, version first.
        {"version of two parts", set("version", "\"1.2\""), "更新器版本必须包含三段。"},
        {"bootstrap version with a leading zero", set("minimumBootstrapVersion", "\"01.0.0\""),
         "更新器版本包含空段或前导零。"},
        {"version checked before the bootstrap version",
         both(set("version", "\"1.2.3.4\""), set("minimumBootstrapVersion", "\"x\"")),
         "更新器版本段数过多。"},
        {"version as a number", set("version", "1"), notString},
        // The file object.
        {"file as an array", set("file", "[]"), notObject},
        {"file as a string", set("file", "\"Tollane.exe\""), notObject},
        {"path in lower case", set("file.path", "\"tollane.exe\""), path},
        {"path of the game", set("file.path", "\"Zarn.exe\""), path},
        {"path in a folder", set("file.path", "\"bin/Tollane.exe\""), path},
        {"size 0", set("file.size", "0"), size},
        {"size above 64 MiB", set("file.size", "67108865"), size},
        {"size as a string", set("file.size", "\"1\""), notInteger},
        {"digest of 63 characters", set("file.sha256", "\"" + kHex.substr(1) + "\""),
         "SHA-256 文本长度必须是 64。"},
        {"digest with a g", set("file.sha256", "\"g" + kHex.substr(1) + "\""),
         "SHA-256 包含非十六进制字符。"},
        {"url with the digest in lower case",
         both(set("file.sha256", "\"" + lower(kHex) + "\""),
              set("file.url", "\"releases/updater/{ID}/Tollane." + lower(kHex) + ".exe\"")),
         url},
        {"url naming another release",
         set("file.url", "\"releases/updater/other/Tollane.{HEX}.exe\""), url},
        {"url naming another digest",
         set("file.url", "\"releases/updater/{ID}/Tollane." + std::string(64, 'A') + ".exe\""),
         url},
        {"url with a leading slash",
         set("file.url", "\"/releases/updater/{ID}/{HEX}/Tollane.exe\""), url},
        {"url with EXE in upper case",
         set("file.url", "\"releases/updater/{ID}/Tollane.{HEX}.EXE\""), url},
        {"url with a query", set("file.url", "\"releases/updater/{ID}/{HEX}/Tollane.exe?x\""), url},
        {"url with backslashes",
         set("file.url", "\"releases\\\\updater\\\\{ID}\\\\{HEX}\\\\Tollane.exe\""), url},
        {"url as a number", set("file.url", "1"), notString},
        // Later rules are not reached while an earlier one fails.
        {"path before size", both(set("file.path", "\"x.exe\""), set("file.size", "0")), path},
        {"size before digest", both(set("file.size", "0"), set("file.sha256", "\"\"")), size},
        {"digest before url", both(set("file.sha256", "\"\""), set("file.url", "\"\"")),
         "SHA-256 文本长度必须是 64。"},
        {"bootstrap version before the file",
         both(set("minimumBootstrapVersion", "\"\""), set("file", "[]")),
         "更新器版本包含空段或前导零。"},
    };
    // Each case starts from a fresh ManifestDoc. The rendered JSON is streamed with any failure so
    // the offending text can be seen.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestDoc doc;
        c.mutate(doc);
        EXPECT_EQ(patchErrorOf([&] { parseUpdaterManifest(doc.json()); }), c.expected)
            << doc.json();
    }
}

// These inputs fail before any member is looked at: the wrong top-level type, an empty object, a
// cut-off text, a leading BOM, trailing bytes, or only a blank.
TEST(UpdaterManifestTest, RefusesDocumentsThatAreNotAManifestObject) {
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "JSON 字段不是对象。"},
        {"\"manifest\"", "JSON 字段不是对象。"},
        {"{}", "自更新清单字段缺失或多余。"},
        {"{", "JSON 对象键必须是字符串。"},
        {"\xEF\xBB\xBF" + ManifestDoc().json(), "JSON 不允许 UTF-8 BOM。"},
        {ManifestDoc().json() + "x", "JSON 尾部包含多余数据。"},
        {" ", "JSON 意外结束。"},
    };
    // Only the first 20 bytes go into the trace, so long cases stay readable.
    for (const auto& [bytes, expected] : cases) {
        SCOPED_TRACE(bytes.substr(0, 20));
        EXPECT_EQ(patchErrorOf([&] { parseUpdaterManifest(bytes); }), expected);
    }
}

// The valid manifest followed by blanks up to `total` bytes.
std::string paddedManifest(std::size_t total) {
    // resize pads with blanks up to total. This relies on total being larger than the sample's
    // rendered length.
    std::string bytes = ManifestDoc().json();
    bytes.resize(total, ' ');
    return bytes;
}

// 65536 bytes (64 KiB) is accepted and one byte more is refused. The empty document gets the same
// message as an oversized one.
TEST(UpdaterManifestTest, LimitsTheDocumentTo64KiB) {
    EXPECT_EQ(parseUpdaterManifest(paddedManifest(65536)).sequence, 42u);
    const std::string sizeMessage = "自更新清单为空或超过 64 KiB。";
    EXPECT_EQ(patchErrorOf([] { parseUpdaterManifest(paddedManifest(65537)); }), sizeMessage);
    EXPECT_EQ(patchErrorOf([] { parseUpdaterManifest(""); }), sizeMessage);
}

// ---------------------------------------------------------------------------------------------
// verifyAndParseUpdaterManifest, with signatures made by this build's throwaway release key.

class SignedUpdaterManifestTest : public ::testing::Test {
  protected:
    // TOLLANE_DEV_PRIVATE_KEY comes from release_keys.h and names the private key file. When it is
    // empty, GTEST_SKIP here skips every test of this fixture.
    void SetUp() override {
        const std::string keyPath = TOLLANE_DEV_PRIVATE_KEY;
        if (keyPath.empty()) {
            GTEST_SKIP() << "this build embeds a given release key; no private key to sign with";
        }
        privatePem_ = testing::readFile(keyPath);
    }
    // Signs exactly the given bytes, so any later change to them must make verification fail.
    std::string sign(std::string_view bytes) const {
        return publisher::signDetached(privatePem_, bytes);
    }

    // Returns the refusal's message and diagnostic code.
    static std::pair<std::string, std::u16string> refusal(std::string_view bytes,
                                                          std::string_view signature) {
        // Returns as soon as a PatchError is caught. Other exception types are not caught here and
        // propagate to the test.
        try {
            verifyAndParseUpdaterManifest(bytes, signature);
        } catch (const PatchError& error) {
            return {error.what(), error.diagnosticCode};
        }
        // When nothing was thrown, the test is marked failed and an empty pair is returned, so the
        // caller's comparisons fail as well.
        ADD_FAILURE() << "accepted";
        return {};
    }

    std::string privatePem_;
};

// Both the default manifest and one padded to the 64 KiB limit pass signature checking and
// parsing.
TEST_F(SignedUpdaterManifestTest, AcceptsTheSignedBytes) {
    const std::string bytes = ManifestDoc().json();
    const UpdaterManifest m = verifyAndParseUpdaterManifest(bytes, sign(bytes));
    EXPECT_EQ(utf8(m.releaseId), kId);
    EXPECT_EQ(m.sha256, sampleDigest());

    // Padding is part of the signed bytes, so the blanks are signed along with the JSON.
    const std::string largest = paddedManifest(65536);
    EXPECT_EQ(verifyAndParseUpdaterManifest(largest, sign(largest)).sequence, 42u);
}

// Every case must get the same signature message and the code DL-I001, whether the bytes, the
// signature or the size is wrong.
TEST_F(SignedUpdaterManifestTest, RefusesEverythingButTheSignedBytesWithDlI001) {
    const std::string bytes = ManifestDoc().json();
    const std::string signature = sign(bytes);
    std::string changed = bytes;
    // In "\"sequence\": 42", the digit 4 sits 12 characters after the opening quote (a
    // 10-character quoted name, a colon and a blank). Replacing it with 3 yields a manifest that
    // parses, but no longer matches the signature.
    changed[changed.find("\"sequence\": 42") + 12] = '3';  // sequence 32: still valid
    std::string badSignature = signature;
    // Flipping the lowest bit of one character changes the signature while keeping its length.
    // This needs a signature longer than 100 characters.
    badSignature[100] = static_cast<char>(badSignature[100] ^ 0x01);
    const std::string oversized = paddedManifest(65537);

    // Besides altered bytes, the table covers an added newline, an altered, empty, shortened or
    // lengthened signature, and documents of wrong size that carry a valid signature.
    const std::pair<std::string, std::string> cases[] = {
        {changed, signature},
        {bytes + "\n", signature},
        {bytes, badSignature},
        {bytes, ""},
        {bytes, signature.substr(0, 383)},
        {bytes, signature + '\0'},
        // Size is refused before the signature is looked at, even with a valid one.
        {"", sign("")},
        {oversized, sign(oversized)},
    };
    // The trace shows the manifest size, which tells the empty and oversized cases apart from the
    // rest.
    for (const auto& [manifest, sig] : cases) {
        SCOPED_TRACE(manifest.size());
        const auto [message, code] = refusal(manifest, sig);
        EXPECT_EQ(message, "自更新清单签名无效，已阻止使用。");
        EXPECT_EQ(code, u"DL-I001");
    }
}

// A valid signature over an invalid manifest yields the parser's own identity message and an empty
// diagnostic code, unlike the signature refusals above.
TEST_F(SignedUpdaterManifestTest, SignedButInvalidManifestGetsTheParserMessageWithoutCode) {
    ManifestDoc doc;
    doc.set("schemaVersion", "2");
    const std::string bytes = doc.json();
    const auto [message, code] = refusal(bytes, sign(bytes));
    EXPECT_EQ(message, "自更新清单协议、用途或发布身份不匹配。");
    EXPECT_TRUE(code.empty());
}

}  // namespace
}  // namespace dorevodar

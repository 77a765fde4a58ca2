/*
 * Exercises the JSON reader through parseJson and the typed accessors built on its documents.
 * Parsing either yields a JsonDocument whose root JsonValue and views can be walked, or throws a
 * PatchError whose message the tests compare as an exact sentence. Small helpers build inputs
 * (repeated pieces, arrays of zeros, objects of numbered keys) and wrap parsing so a test sees
 * only the decoded text, the item count or the error message. The cases pin the order in which
 * rules are checked: the size and the UTF-8 of the whole text come before any parsing, and within
 * parsing the first broken rule decides the message. Other tests cover the limits on integer
 * range, array length and nesting depth, the ordering and lookup of object members, and views that
 * stay valid after the document is moved.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/patch_error.h"
#include "core/text.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

using testing::patchErrorOf;
using testing::utf8;

// Parses only for the error: the resulting document is discarded, and only the message captured by
// patchErrorOf is returned.
std::string errorOf(std::string_view input) {
    return patchErrorOf([&] { parseJson(input); });
}

// Concatenates count copies of piece; reserving piece.size() * count up front keeps the
// million-piece inputs of the depth test to one allocation, and a count of zero gives an empty
// string.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// `count` items "0" in one array.
std::string arrayOfZeros(std::size_t count) {
    // Writes "0," count times and then overwrites the final comma with the closing bracket, so 3
    // gives "[0,0,0]".
    std::string out = "[";
    out += repeat("0,", count);
    out.back() = ']';
    return out;
}

// `prefix` followed by `number` in decimal, as UTF-16.
std::u16string numberedKey(const char* prefix, std::uint64_t number) {
    // Matches the keys objectOfKeys writes: prefix "k" and 12 give u"k12", widened to UTF-16
    // because object lookups take UTF-16 keys.
    std::string key = prefix;
    key += std::to_string(number);
    return asciiToUtf16(key);
}

// The text of a document that is one string.
std::u16string textOf(std::string_view json) {
    // The view returned by asString points into the document, which dies at the end of this
    // function, so the text is copied into an owned u16string first.
    const JsonDocument document = parseJson(json);
    return std::u16string(asString(document));
}

std::size_t itemCount(std::string_view json) {
    // Counts only top-level items, so a nested array counts as one item; the two-array case of
    // LimitsArraysTo200000Items relies on this.
    const JsonDocument document = parseJson(json);
    return asArray(document).size();
}

// Fails the test when a field that does not belong to the value's kind holds anything.
void expectOnlyOwnFields(const JsonValue& value) {
    // Each check passes either because the value is of that kind or because the field belonging to
    // another kind still holds its empty, zero or false default, so data leaking into a foreign
    // field is caught.
    EXPECT_TRUE(value.kind() == JsonKind::Object || value.members().empty());
    EXPECT_TRUE(value.kind() == JsonKind::Array || value.items().empty());
    EXPECT_TRUE(value.kind() == JsonKind::String || value.text().empty());
    EXPECT_TRUE(value.kind() == JsonKind::Number || value.number() == 0u);
    EXPECT_TRUE(value.kind() == JsonKind::Boolean || !value.flag());
}

// One input together with the exact sentence parseJson must throw for it; the message is compared
// as a C string with the caught error text.
struct FailureCase {
    std::string_view input;
    const char* message;
};

// Each input breaks one rule, or several where its comment says which check wins. For example,
// "[1," ends inside an array and reports the end-of-input sentence rather than the punctuation
// one, and "{\"a\":1,\"a\":-1}" reports the bad value because that value is read before the keys
// are compared.
TEST(JsonReaderTest, RefusesEachBrokenRuleWithItsOwnSentence) {
    const FailureCase cases[] = {
        // Text preparation.
        {"", "JSON 意外结束。"},
        {" \t\r\n", "JSON 意外结束。"},
        {"[", "JSON 意外结束。"},
        {"[1,", "JSON 意外结束。"},
        {"{\"a\":", "JSON 意外结束。"},
        {"\xEF\xBB\xBF{}", "JSON 不允许 UTF-8 BOM。"},
        {"\xEF\xBB\xBF", "JSON 不允许 UTF-8 BOM。"},
        {"\"\xC0\xAF\"", "JSON 不是有效的 UTF-8。"},          // overlong '/'
        {"\"\xE0\x80\xAF\"", "JSON 不是有效的 UTF-8。"},      // overlong, three bytes
        {"\"\xED\xA0\x80\"", "JSON 不是有效的 UTF-8。"},      // encoded surrogate U+D800
        {"\"\xF4\x90\x80\x80\"", "JSON 不是有效的 UTF-8。"},  // U+110000
        {"\"\xE4\xB8\"", "JSON 不是有效的 UTF-8。"},          // truncated
        {"\"\xE4\xB8", "JSON 不是有效的 UTF-8。"},            // truncated at the very end
        {"\x80", "JSON 不是有效的 UTF-8。"},                  // stray continuation byte
        {"\xFF", "JSON 不是有效的 UTF-8。"},
        {"]\xFF", "JSON 不是有效的 UTF-8。"},  // the whole text is checked before parsing
        // Values.
        {"-1", "JSON 包含不支持的值。"},
        {"+1", "JSON 包含不支持的值。"},
        {".5", "JSON 包含不支持的值。"},
        {"]", "JSON 包含不支持的值。"},
        {"}", "JSON 包含不支持的值。"},
        {"'a'", "JSON 包含不支持的值。"},
        {"\f1", "JSON 包含不支持的值。"},  // form feed is not whitespace
        {"\xC2\xA0"
         "1",
         "JSON 包含不支持的值。"},  // nor is U+00A0
        {"[1,]", "JSON 包含不支持的值。"},
        {"[,1]", "JSON 包含不支持的值。"},
        {"{\"a\":}", "JSON 包含不支持的值。"},
        {"{\"a\":1,\"a\":-1}", "JSON 包含不支持的值。"},  // the value is read before the key clash
        // Literals.
        {"tru", "JSON 字面值无效。"},
        {"fals", "JSON 字面值无效。"},
        {"nul", "JSON 字面值无效。"},
        {"tRue", "JSON 字面值无效。"},
        {"[nulL]", "JSON 字面值无效。"},
        {"f", "JSON 字面值无效。"},
        {"truex", "JSON 尾部包含多余数据。"},
        {"nullnull", "JSON 尾部包含多余数据。"},
        // Numbers.
        {"00", "JSON 数字不允许前导零。"},
        {"01", "JSON 数字不允许前导零。"},
        {"[1,007]", "JSON 数字不允许前导零。"},
        {"1.0", "JSON 清单不允许浮点数。"},
        {"1e5", "JSON 清单不允许浮点数。"},
        {"1E5", "JSON 清单不允许浮点数。"},
        {"0.5", "JSON 清单不允许浮点数。"},
        {"0e1", "JSON 清单不允许浮点数。"},
        {"[12.", "JSON 清单不允许浮点数。"},
        {"18446744073709551616", "JSON 整数超出 64 位范围。"},
        {"18446744073709551620", "JSON 整数超出 64 位范围。"},
        {"99999999999999999999", "JSON 整数超出 64 位范围。"},
        {"184467440737095516150", "JSON 整数超出 64 位范围。"},
        {"18446744073709551616.5", "JSON 整数超出 64 位范围。"},  // overflow comes first
        {"0x10", "JSON 尾部包含多余数据。"},
        {"1 2", "JSON 尾部包含多余数据。"},
        // Punctuation.
        {"[1", "JSON 标点不完整。"},
        {"[1 2]", "JSON 标点不完整。"},
        {"[1;2]", "JSON 标点不完整。"},
        {"[1x]", "JSON 标点不完整。"},
        {"{\"a\":1", "JSON 标点不完整。"},
        {"{\"a\" 1}", "JSON 标点不完整。"},
        {"{\"a\"", "JSON 标点不完整。"},
        {"{\"a\"=1}", "JSON 标点不完整。"},
        {"{\"a\":1 \"b\":2}", "JSON 标点不完整。"},
        {"{\"a\":1]", "JSON 标点不完整。"},
        {"[1}", "JSON 标点不完整。"},
        // Object keys.
        {"{", "JSON 对象键必须是字符串。"},
        {"{\"a\":1,}", "JSON 对象键必须是字符串。"},
        {"{1:2}", "JSON 对象键必须是字符串。"},
        {"{a:1}", "JSON 对象键必须是字符串。"},
        {"{\"a\":1,", "JSON 对象键必须是字符串。"},
        {"{\"a\":1,\"a\":2}", "JSON 对象包含重复键。"},
        {"{\"a\":1,\"\\u0061\":2}", "JSON 对象包含重复键。"},
        {"{\"b\":1,\"a\":[],\"b\":{}}", "JSON 对象包含重复键。"},
        {"{\"\":1,\"\":1}", "JSON 对象包含重复键。"},
        {"[{\"a\":1},{\"a\":{\"x\":1,\"x\":2}}]", "JSON 对象包含重复键。"},
        // Trailing data.
        {"{} x", "JSON 尾部包含多余数据。"},
        {"{}}", "JSON 尾部包含多余数据。"},
        {"[]]", "JSON 尾部包含多余数据。"},
        {"1\f", "JSON 尾部包含多余数据。"},
        // Strings.
        {"\"", "JSON 字符串没有结束引号。"},
        {"\"abc", "JSON 字符串没有结束引号。"},
        {"{\"ab", "JSON 字符串没有结束引号。"},
        {"\"\\\"", "JSON 字符串没有结束引号。"},  // the quote is escaped
        {"\"a\tb\"", "JSON 字符串包含控制字符。"},
        {"\"a\nb\"", "JSON 字符串包含控制字符。"},
        {std::string_view("\"\0\"", 3), "JSON 字符串包含控制字符。"},
        {"{\"a\x1F\":1}", "JSON 字符串包含控制字符。"},
        {"\"\\", "JSON 转义不完整。"},
        {"\"\\x\"", "JSON 包含无效转义。"},
        {"\"\\U0041\"", "JSON 包含无效转义。"},
        {"\"\\'\"", "JSON 包含无效转义。"},
        {"\"\\0\"", "JSON 包含无效转义。"},
        {"\"\\u", "JSON Unicode 转义不完整。"},
        {"\"\\u12", "JSON Unicode 转义不完整。"},
        {"\"\\u12\"", "JSON Unicode 转义不完整。"},
        {"\"\\u12g4\"", "JSON Unicode 转义包含非十六进制字符。"},
        {"\"\\u 123\"", "JSON Unicode 转义包含非十六进制字符。"},
        {"\"\\u+123\"", "JSON Unicode 转义包含非十六进制字符。"},
        {"\"\\ude00\"", "JSON Unicode 低代理项没有对应高代理项。"},
        {"\"\\uDFFF\"", "JSON Unicode 低代理项没有对应高代理项。"},
        {"\"\\ud83d\\ude00\\ude00\"", "JSON Unicode 低代理项没有对应高代理项。"},
        {"\"\\ud83d\"", "JSON Unicode 高代理项缺少低代理项。"},
        {"\"\\ud83d", "JSON Unicode 高代理项缺少低代理项。"},
        {"\"\\ud83d\\", "JSON Unicode 高代理项缺少低代理项。"},
        {"\"\\ud83dx\"", "JSON Unicode 高代理项缺少低代理项。"},
        {"\"\\ud83d\\n\"", "JSON Unicode 高代理项缺少低代理项。"},
        {"\"\\uDBFF\\U0041\"", "JSON Unicode 高代理项缺少低代理项。"},
        {"\"\\ud83d\\u0041\"", "JSON Unicode 代理项配对无效。"},
        {"\"\\ud83d\\ud83d\"", "JSON Unicode 代理项配对无效。"},
        {"\"\\ud800\\ue000\"", "JSON Unicode 代理项配对无效。"},
        {"\"\\ud83d\\ude0", "JSON Unicode 转义不完整。"},
        {"\"\\ud83d\\udeXX\"", "JSON Unicode 转义包含非十六进制字符。"},
        // The four digits of a Unicode escape are counted in UTF-16 units, not in bytes.
        {"\"\\u1\xC3\xA9", "JSON Unicode 转义不完整。"},          // 2 units
        {"\"\\u1\xC3\xA9\xC3\xA9", "JSON Unicode 转义不完整。"},  // 3 units, 5 bytes
        {"\"\\u1\xF0\x9F\x98\x80", "JSON Unicode 转义不完整。"},  // 1 + a pair: 3 units
        {"\"\\u1\xC3\xA9\xC3\xA9\xC3\xA9", "JSON Unicode 转义包含非十六进制字符。"},
        {"\"\\u12\xF0\x9F\x98\x80", "JSON Unicode 转义包含非十六进制字符。"},  // 2 + a pair
        {"\"\\ud83d\\u1\xC3\xA9\xC3\xA9", "JSON Unicode 转义不完整。"},
    };
    // PrintToString escapes the bytes, so a failing case stays identifiable even when it holds
    // control, NUL or invalid UTF-8 bytes; the copy into std::string keeps the explicit length of
    // the string_view.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(errorOf(c.input), c.message);
    }
}

TEST(JsonReaderTest, ErrorsCarryNoDiagnosticCode) {
    // A reader failure must leave diagnosticCode empty; FAIL marks the test failed if parseJson
    // returns normally instead of throwing.
    try {
        parseJson("[1,]");
        FAIL() << "no exception";
    } catch (const PatchError& error) {
        EXPECT_TRUE(error.diagnosticCode.empty());
    }
}

// kSize is 2^31 bytes, one more than the largest signed 32-bit value, which puts the input just
// past the size limit.
TEST(JsonReaderTest, RefusesInputsLongerThanTheLimitBeforeReadingThem) {
    // The refusal happens on the size alone, so the untouched pages of this buffer are never
    // committed.
    constexpr std::size_t kSize = std::size_t{2147483647} + 1;
    // nothrow new returns null instead of throwing when the address space cannot be reserved, so
    // the test skips rather than fails; the bytes stay uninitialized, so the expected result
    // depends on the reader deciding from the length alone.
    std::unique_ptr<char[]> big(new (std::nothrow) char[kSize]);
    if (!big)
        GTEST_SKIP() << "cannot reserve 2 GiB of address space";
    EXPECT_EQ(errorOf(std::string_view(big.get(), kSize)), "JSON 文件过大。");
}

// 18446744073709551615 is the largest uint64_t. 1844674407370955161 is that maximum divided by
// ten, so a 20th digit of up to 5 still fits. The 19-digit prefix of 18446744073709551609 is
// 1844674407370955160, below that bound, so even a final 9 fits.
TEST(JsonReaderTest, ParsesNumbersAtTheirLimits) {
    const struct {
        std::string_view input;
        std::uint64_t number;
    } cases[] = {
        {"0", 0},
        {"7", 7},
        {" 10 ", 10},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551609", 18446744073709551609u},
        {"1844674407370955161", 1844674407370955161u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        const JsonDocument document = parseJson(c.input);
        // Binding a JsonDocument to a const JsonValue& goes through its conversion to the root
        // value, the same value root() returns in the other tests.
        const JsonValue& value = document;
        EXPECT_EQ(value.kind(), JsonKind::Number);
        EXPECT_EQ(asNonNegativeInteger(value), c.number);
        expectOnlyOwnFields(value);
    }
}

TEST(JsonReaderTest, ParsesLiterals) {
    // Literals may be surrounded by spaces, tabs, CR and LF, and null must also leave every
    // foreign field at its default.
    const JsonDocument yes = parseJson("true");
    EXPECT_EQ(yes.root().kind(), JsonKind::Boolean);
    EXPECT_TRUE(yes.root().flag());
    expectOnlyOwnFields(yes);

    const JsonDocument no = parseJson("\t false\r\n");
    EXPECT_EQ(no.root().kind(), JsonKind::Boolean);
    EXPECT_FALSE(no.root().flag());
    expectOnlyOwnFields(no);

    const JsonDocument nothing = parseJson("null");
    EXPECT_EQ(nothing.root().kind(), JsonKind::Null);
    expectOnlyOwnFields(nothing);

    const JsonDocument list = parseJson("[true,false,null]");
    // items() returns a JsonArray view into list, which is only read while list is still in scope.
    const JsonArray items = list.root().items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[0].flag());
    EXPECT_EQ(items[1].kind(), JsonKind::Boolean);
    EXPECT_FALSE(items[1].flag());
    EXPECT_EQ(items[2].kind(), JsonKind::Null);
}

TEST(JsonReaderTest, DecodesStrings) {
    const struct {
        std::string_view input;
        std::u16string text;
    } cases[] = {
        {R"("")", u""},
        {R"("plain text")", u"plain text"},
        {R"("\"\\\/\b\f\n\r\t")", u"\"\\/\b\f\n\r\t"},
        {R"("a\u0041\u00e9\u00E9z")", u"aA\u00e9\u00e9z"},
        {R"("\u4e2D\u6587")", u"中文"},
        {R"("\ud83d\ude00")", u"\U0001F600"},
        {R"("x\uDBFF\uDFFFy")",
         u"x\U0010FFFF"
         u"y"},
        {R"("\uffff")", u"\uffff"},
        {"\"\x7F\"", u"\x7F"},
        {"\"中文 text\"", u"中文 text"},
        {"\"\xF0\x9F\x98\x80\"", u"\U0001F600"},
        {"\"\xEF\xBB\xBF\"", u"\uFEFF"},  // a BOM inside the text is just a character
        {R"("run\nrun\u0041run")", u"run\nrunArun"},
        // Units whose bytes look like a quote, a backslash or a control character.
        {"\"\u2022\u225C\u5C00\u0122\u1F00\u8020\uFF22\u0A0D\u220A\"",
         u"\u2022\u225C\u5C00\u0122\u1F00\u8020\uFF22\u0A0D\u220A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        const JsonDocument document = parseJson(c.input);
        const JsonValue& value = document;
        EXPECT_EQ(value.kind(), JsonKind::String);
        EXPECT_EQ(asString(value), c.text);
        expectOnlyOwnFields(value);
    }

    // text() holds UTF-16 units, so a supplementary character is stored as its two surrogates,
    // high one first.
    const JsonDocument pair = parseJson(R"("\ud83d\ude00")");
    ASSERT_EQ(pair.root().text().size(), 2u);
    EXPECT_EQ(pair.root().text()[0], 0xD83D);
    EXPECT_EQ(pair.root().text()[1], 0xDE00);

    // An escaped NUL is kept as a unit inside the text, unlike a raw NUL byte, which the failure
    // cases refuse as a control character.
    const JsonDocument zero = parseJson(R"("\u0000")");
    ASSERT_EQ(zero.root().text().size(), 1u);
    EXPECT_EQ(zero.root().text()[0], u'\0');
}

TEST(JsonReaderTest, FindsQuotesEscapesAndControlsAtEveryPosition) {
    // Plain runs are skipped several units at a time; the unit that ends a run must be found
    // wherever it falls.
    for (std::size_t at = 0; at < 12; ++at) {
        SCOPED_TRACE(at);
        const std::string head(at, 'a');
        const std::u16string head16(at, u'a');
        EXPECT_EQ(textOf("\"" + head + "\""), head16);
        EXPECT_EQ(textOf("\"" + head + "\\\"bcdefgh\""), head16 + u"\"bcdefgh");
        EXPECT_EQ(textOf("\"" + head + "\\u00e9bcdefgh\""), head16 + u"\u00e9bcdefgh");
        EXPECT_EQ(textOf("\"" + head + "\xC3\xA9" + "bcdefgh\""), head16 + u"\u00e9bcdefgh");
        EXPECT_EQ(textOf("\"" + head + "\xF0\x9F\x98\x80" + "bcdefgh\""),
                  head16 + u"\U0001F600bcdefgh");
        EXPECT_EQ(errorOf("\"" + head + "\x1F" + "bcdefgh\""), "JSON 字符串包含控制字符。");
        EXPECT_EQ(errorOf("\"" + head + "\"bcdefgh\""), "JSON 尾部包含多余数据。");
        EXPECT_EQ(errorOf("\"" + head), "JSON 字符串没有结束引号。");
    }
}

// members is taken from original before original is moved into kept and destroyed at the closing
// brace. The later reads through members must therefore reach storage the move carried over. The
// final address comparison shows the value reached through kept is the very one members points to.
TEST(JsonReaderTest, ViewsLiveAsLongAsTheDocumentWhereverItMoves) {
    JsonDocument kept;
    JsonObject members;
    {
        JsonDocument original = parseJson(R"({"name":"a/b\u00e9","list":[1,"two"]})");
        members = asObject(original);
        kept = std::move(original);
    }
    EXPECT_EQ(asString(requiredField(members, u"name")), u"a/b\u00e9");
    const JsonArray list = asArray(requiredField(members, u"list"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(asString(list[1]), u"two");
    EXPECT_EQ(&requiredField(asObject(kept), u"list"), &requiredField(members, u"list"));
}

TEST(JsonReaderTest, KeepsTextsLongerThanTheirDocumentsFirstBlock) {
    // Decoded texts take twice their bytes, more than the first block of storage holds.
    for (const std::size_t length : {std::size_t{5000}, std::size_t{1} << 20}) {
        const std::string text(length, 'x');
        const std::u16string text16(length, u'x');
        EXPECT_EQ(textOf("\"" + text + "\""), text16);
        const JsonDocument document =
            parseJson("[\"" + text + "\",\"" + text + "\",\"" + text + "\\u00e9\"]");
        const JsonArray items = asArray(document);
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(asString(items[0]), text16);
        EXPECT_EQ(asString(items[1]), text16);
        const std::u16string_view last = asString(items[2]);
        ASSERT_EQ(last.size(), length + 1);
        EXPECT_EQ(last.substr(0, length), text16);
        EXPECT_EQ(last.back(), u'\u00e9');
    }
}

TEST(JsonReaderTest, BuildsNestedDocuments) {
    // Whitespace of each allowed kind sits around colons, commas and brackets, and the empty {}
    // and [ ] are members in their own right, giving five distinct keys.
    const JsonDocument top = parseJson(
        " {\n\t\"files\" : [ { \"path\": \"a/b.txt\", \"size\": 12 } , {\"path\":\"c\",\"size\":0} "
        "],"
        "\r\n \"empty\": {}, \"none\": [ ], \"name\": \"\\u4e2d\" , \"ok\": true } ");
    EXPECT_EQ(top.root().kind(), JsonKind::Object);
    expectOnlyOwnFields(top);
    const JsonObject& members = asObject(top);
    ASSERT_EQ(members.size(), 5u);

    const JsonArray& files = asArray(requiredField(members, u"files"));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(utf8(asString(requiredField(asObject(files[0]), u"path"))), "a/b.txt");
    EXPECT_EQ(asNonNegativeInteger(requiredField(asObject(files[0]), u"size")), 12u);
    EXPECT_EQ(utf8(asString(requiredField(asObject(files[1]), u"path"))), "c");
    EXPECT_EQ(asNonNegativeInteger(requiredField(asObject(files[1]), u"size")), 0u);
    for (const JsonValue& file : files)
        expectOnlyOwnFields(file);

    EXPECT_TRUE(asObject(requiredField(members, u"empty")).empty());
    EXPECT_TRUE(asArray(requiredField(members, u"none")).empty());
    EXPECT_EQ(utf8(asString(requiredField(members, u"name"))), "中");
    EXPECT_TRUE(requiredField(members, u"ok").flag());
}

TEST(JsonReaderTest, OrdersMembersByUnsignedCodeUnits) {
    // U+FFFF is one unit 0xFFFF and sorts after the surrogate pair of U+1F600 (0xD83D ...),
    // although its code point is smaller; a proper prefix sorts before its extensions.
    const JsonDocument top =
        parseJson(R"({"\uffff":6,"ab":3,"\u00e9":4,"a":2,"B":1,"\ud83d\ude00":5,"":0})");
    std::vector<std::uint64_t> order;
    for (const auto& [key, value] : asObject(top))
        order.push_back(asNonNegativeInteger(value));
    EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
}

// An object of `count` members "k0", "k1", ... holding their index, followed by `extra`.
std::string objectOfKeys(std::size_t count, std::string_view extra = {}) {
    std::string out = "{";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0)
            out += ',';
        out += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    out += extra;
    out += '}';
    return out;
}

TEST(JsonReaderTest, FindsDuplicateKeysInObjectsOfAnySize) {
    // Sizes 15, 16 and 17 probe both sides of 16, and 1 and 1000 the extremes. At each size,
    // duplicates of the first and last key must be found, and a broken value must be reported as
    // such.
    for (const std::size_t count : {1u, 2u, 15u, 16u, 17u, 40u, 1000u}) {
        SCOPED_TRACE(count);
        const JsonDocument ok = parseJson(objectOfKeys(count));
        ASSERT_EQ(asObject(ok).size(), count);
        EXPECT_EQ(asNonNegativeInteger(requiredField(asObject(ok), u"k0")), 0u);
        // count - 1 is the last key written; for 40 that is "k39".
        const std::u16string last = numberedKey("k", count - 1);
        EXPECT_EQ(asNonNegativeInteger(requiredField(asObject(ok), last)), count - 1);

        EXPECT_EQ(errorOf(objectOfKeys(count, ",\"k0\":0")), "JSON 对象包含重复键。");
        EXPECT_EQ(errorOf(objectOfKeys(count, ",\"k" + std::to_string(count - 1) + "\":[]")),
                  "JSON 对象包含重复键。");
        // Here the duplicated key's own value is broken, and the value error wins because the
        // value is read before the key clash is checked.
        EXPECT_EQ(errorOf(objectOfKeys(count, ",\"k0\":-")), "JSON 包含不支持的值。");
        // The first broken rule wins: the duplicate comes before the broken value after it.
        EXPECT_EQ(errorOf(objectOfKeys(count, ",\"k0\":1,\"z\":-")), "JSON 对象包含重复键。");
    }
}

TEST(JsonReaderTest, KeepsTheMembersOfNestedObjectsApart) {
    // Keys of an enclosing object are no duplicates of the keys inside its values, small or large,
    // and every object ends up with exactly its own members.
    const std::string inner = objectOfKeys(20);
    // The outer object holds k5, a, list, k0 and x0 to x19, 24 members in all. k5 nests the same
    // key three levels down, and k0 appears both outside and inside every inner object. Dropping
    // the final brace and appending x7 again puts a duplicate at the very end.
    std::string text = "{\"k5\":{\"k5\":{\"k5\":5}},\"a\":" + inner + ",\"list\":[" + inner + "," +
                       inner + "],\"k0\":\"outer\"";
    for (int i = 0; i < 20; ++i)
        text += ",\"x" + std::to_string(i) + "\":" + inner;
    text += "}";
    const JsonDocument top = parseJson(text);
    const JsonObject& members = asObject(top);
    ASSERT_EQ(members.size(), 24u);
    EXPECT_EQ(asString(requiredField(members, u"k0")), u"outer");
    const JsonObject& level1 = asObject(requiredField(members, u"k5"));
    ASSERT_EQ(level1.size(), 1u);
    const JsonObject& level2 = asObject(requiredField(level1, u"k5"));
    ASSERT_EQ(level2.size(), 1u);
    EXPECT_EQ(asNonNegativeInteger(requiredField(level2, u"k5")), 5u);
    // Gathers the 23 inner objects: a, the two list items and the twenty x members.
    std::vector<const JsonValue*> inners = {&requiredField(members, u"a")};
    for (const JsonValue& item : asArray(requiredField(members, u"list")))
        inners.push_back(&item);
    for (int i = 0; i < 20; ++i) {
        inners.push_back(&requiredField(members, numberedKey("x", i)));
    }
    for (const JsonValue* value : inners) {
        const JsonObject& object = asObject(*value);
        ASSERT_EQ(object.size(), 20u);
        for (std::uint64_t i = 0; i < 20; ++i) {
            EXPECT_EQ(asNonNegativeInteger(requiredField(object, numberedKey("k", i))), i);
        }
    }
    // A duplicate in the outer object after large inner ones is still found.
    EXPECT_EQ(errorOf(text.substr(0, text.size() - 1) + ",\"x7\":null}"), "JSON 对象包含重复键。");
}

TEST(JsonReaderTest, JsonObjectSortsAndFindsMembers) {
    // Each member holds its own key as its value.
    const JsonDocument texts = parseJson(R"(["b","","ab","a","\uffff","\ud83d\ude00"])");
    std::vector<JsonObject::value_type> members;
    for (const JsonValue& text : texts.root().items())
        members.push_back({text.text(), text});
    // Constructing a JsonObject from an unsorted member list orders it by unsigned code units, so
    // U+1F600, whose first unit is 0xD83D, comes before U+FFFF. Each key is a view into texts, and
    // find returns end() when the key is missing, including on an empty object.
    const JsonObject object(members);
    std::vector<std::u16string> keys;
    for (const auto& [key, value] : object) {
        EXPECT_EQ(value.text(), key);
        keys.push_back(std::u16string(key));
    }
    EXPECT_EQ(keys,
              (std::vector<std::u16string>{u"", u"a", u"ab", u"b", u"\U0001F600", u"\uffff"}));
    EXPECT_TRUE(object.contains(u"ab"));
    EXPECT_FALSE(object.contains(u"A"));
    EXPECT_EQ(object.find(u"\uffff")->value.text(), u"\uffff");
    EXPECT_EQ(object.find(u"abc"), object.end());
    EXPECT_TRUE(JsonObject().empty());
    EXPECT_EQ(JsonObject().find(u""), JsonObject().end());
}

TEST(JsonReaderTest, ObjectsWithManyKeysStayLinear) {
    // 100,000 distinct keys: a quadratic duplicate check would take minutes here.
    const JsonDocument big = parseJson(objectOfKeys(100000));
    EXPECT_EQ(asObject(big).size(), 100000u);
    EXPECT_EQ(asNonNegativeInteger(requiredField(asObject(big), u"k99999")), 99999u);
    // The clashing key is taken from the middle of the written order and appended after all the
    // others.
    EXPECT_EQ(errorOf(objectOfKeys(100000, ",\"k50000\":1")), "JSON 对象包含重复键。");
}

TEST(JsonReaderTest, LimitsArraysTo200000Items) {
    // 200000 items parse and one more is refused, so the limit includes its own bound.
    EXPECT_EQ(itemCount(arrayOfZeros(200000)), 200000u);
    EXPECT_EQ(errorOf(arrayOfZeros(200001)), "JSON 数组项目过多。");
    // The limit holds per array, not per document.
    const std::string two = "[" + arrayOfZeros(150000) + "," + arrayOfZeros(150000) + "]";
    EXPECT_EQ(itemCount(two), 2u);
    // The 200,001st item is read before the count is checked.
    std::string broken = arrayOfZeros(200000);
    // Replacing the closing bracket with a comma and appending "-]" makes the 200,001st item an
    // unsupported value, and that error is reported instead of the count error.
    broken.back() = ',';
    broken += "-]";
    EXPECT_EQ(errorOf(broken), "JSON 包含不支持的值。");
}

TEST(JsonReaderTest, LimitsNestingTo64LevelsBelowTheTop) {
    // 64 arrays around a number put the number at depth 64.
    const JsonDocument deep = parseJson(repeat("[", 64) + "7" + repeat("]", 64));
    // Walks down the 64 single-item arrays to the number, checking that each level holds exactly
    // one item.
    const JsonValue* inner = &deep.root();
    for (int level = 0; level < 64; ++level) {
        ASSERT_EQ(inner->items().size(), 1u);
        inner = &inner->items()[0];
    }
    EXPECT_EQ(asNonNegativeInteger(*inner), 7u);

    EXPECT_EQ(errorOf(repeat("[", 65) + "7" + repeat("]", 65)), "JSON 嵌套层级过深。");
    // The innermost empty array sits at depth 64 and holds nothing deeper.
    EXPECT_NO_THROW(parseJson(repeat("[", 65) + repeat("]", 65)));
    EXPECT_EQ(errorOf(repeat("[", 66) + repeat("]", 66)), "JSON 嵌套层级过深。");
    // Objects count the same way, and the depth check comes before the end-of-text check.
    EXPECT_NO_THROW(parseJson(repeat("{\"a\":", 64) + "\"x\"" + repeat("}", 64)));
    EXPECT_EQ(errorOf(repeat("{\"a\":", 65) + "\"x\"" + repeat("}", 65)), "JSON 嵌套层级过深。");
    // 64 open brackets run out of text without crossing the depth limit, so end-of-input is
    // reported; 65 cross it at the 65th bracket, before the end is reached.
    EXPECT_EQ(errorOf(repeat("[", 64)), "JSON 意外结束。");
    EXPECT_EQ(errorOf(repeat("[", 65)), "JSON 嵌套层级过深。");
    // Hostile depth is cut off long before the stack is at risk.
    EXPECT_EQ(errorOf(repeat("[", 1000000)), "JSON 嵌套层级过深。");
    EXPECT_EQ(errorOf(repeat("{\"\":", 1000000)), "JSON 嵌套层级过深。");
}

TEST(JsonReaderTest, KeepsEveryItemOfALargeManifest) {
    const int kCount = 3000;
    std::string text = "{\"files\":[";
    for (int i = 0; i < kCount; ++i) {
        if (i != 0)
            text += ',';
        // Each size is i * 1000003 computed in unsigned long long; the largest, 2999 * 1000003 =
        // 2,999,008,997, is past the signed 32-bit range. Each note begins with an escape, so
        // decoded and plain units are mixed.
        text += "{\"path\":\"dir/file" + std::to_string(i) +
                ".bin\",\"size\":" + std::to_string(i * 1000003ull) + ",\"note\":\"\\u00e9" +
                std::to_string(i) + "\"}";
    }
    text += "]}";
    const JsonDocument top = parseJson(text);
    const JsonArray& kept = asArray(requiredField(asObject(top), u"files"));
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(kCount));
    // ASSERT stops at the first wrong entry, so one corrupted item does not flood the output with
    // failures.
    for (int i = 0; i < kCount; ++i) {
        const JsonObject& file = asObject(kept[i]);
        ASSERT_EQ(file.size(), 3u);
        ASSERT_EQ(utf8(asString(requiredField(file, u"path"))),
                  "dir/file" + std::to_string(i) + ".bin");
        ASSERT_EQ(asNonNegativeInteger(requiredField(file, u"size")), i * 1000003ull);
        ASSERT_EQ(utf8(asString(requiredField(file, u"note"))), "é" + std::to_string(i));
    }
}

TEST(JsonReaderTest, TypedAccessorsRefuseOtherKinds) {
    // One document per kind; SCOPED_TRACE prints the numeric value of the kind for a failing case.
    const JsonDocument values[] = {parseJson("{}"), parseJson("[]"),   parseJson("\"5\""),
                                   parseJson("5"),  parseJson("true"), parseJson("null")};
    const char* const notObject = "JSON 字段不是对象。";
    const char* const notArray = "JSON 字段不是数组。";
    const char* const notString = "JSON 字段不是字符串。";
    const char* const notNumber = "JSON 字段不是非负整数。";
    // Each accessor must accept exactly its own kind and throw its own sentence for all five other
    // kinds.
    for (const JsonValue& value : values) {
        SCOPED_TRACE(static_cast<int>(value.kind()));
        if (value.kind() == JsonKind::Object) {
            EXPECT_NO_THROW(asObject(value));
        } else {
            EXPECT_EQ(patchErrorOf([&] { asObject(value); }), notObject);
        }
        if (value.kind() == JsonKind::Array) {
            EXPECT_NO_THROW(asArray(value));
        } else {
            EXPECT_EQ(patchErrorOf([&] { asArray(value); }), notArray);
        }
        if (value.kind() == JsonKind::String) {
            EXPECT_EQ(utf8(asString(value)), "5");
        } else {
            EXPECT_EQ(patchErrorOf([&] { asString(value); }), notString);
        }
        if (value.kind() == JsonKind::Number) {
            EXPECT_EQ(asNonNegativeInteger(value), 5u);
        } else {
            EXPECT_EQ(patchErrorOf([&] { asNonNegativeInteger(value); }), notNumber);
        }
    }
}

TEST(JsonReaderTest, RequiredFieldMatchesKeysExactly) {
    const JsonDocument top = parseJson(R"({"Files":1,"file":2,"files ":3,"f\u0000":4})");
    const JsonObject& members = asObject(top);
    EXPECT_EQ(asNonNegativeInteger(requiredField(members, u"Files")), 1u);
    EXPECT_EQ(asNonNegativeInteger(requiredField(members, u"file")), 2u);
    // The view is built with an explicit length of 2 because, built from the bare literal, it
    // would end at the NUL.
    EXPECT_EQ(asNonNegativeInteger(requiredField(members, std::u16string_view(u"f\0", 2))), 4u);
    for (std::u16string_view missing : {u"files", u"FILES", u"fil", u"f", u""}) {
        SCOPED_TRACE(utf8(missing));
        EXPECT_EQ(patchErrorOf([&] { requiredField(members, missing); }), "JSON 缺少必需字段。");
    }
}

TEST(JsonReaderTest, CheckKnownFieldsRefusesAnyOtherKey) {
    // Passing means every member key appears in the allowed list; allowed names absent from the
    // object are fine, and list order does not matter. Matching is exact, so "Files" does not
    // cover "files", and an empty list refuses any object that has members.
    const JsonDocument top = parseJson(R"({"version":1,"files":[]})");
    const JsonObject& members = asObject(top);
    EXPECT_NO_THROW(checkKnownFields(members, {u"files", u"version"}));
    EXPECT_NO_THROW(checkKnownFields(members, {u"version", u"files", u"extra"}));
    EXPECT_NO_THROW(checkKnownFields(JsonObject{}, {}));
    EXPECT_EQ(patchErrorOf([&] { checkKnownFields(members, {u"files"}); }), "JSON 包含未知字段。");
    EXPECT_EQ(patchErrorOf([&] {
                  checkKnownFields(members, {u"Files", u"version"});
              }),
              "JSON 包含未知字段。");
    EXPECT_EQ(patchErrorOf([&] { checkKnownFields(members, {}); }), "JSON 包含未知字段。");
}

}  // namespace
}  // namespace dorevodar

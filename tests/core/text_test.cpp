/*
 * Tests PatchError and the UTF-8/UTF-16 conversion helpers. PatchError is checked as a
 * std::runtime_error that carries an optional UTF-16 diagnostic code, and throwSystemError as a
 * thrower of PatchError with the code appended. messageToWide and logTextToUtf8 are tested on
 * valid text and on each rejected form, where they fall back to fixed messages. The two-pass
 * measure and convert functions must get exactly the measured size and never write past the count
 * they are given. The optional-returning utf8ToUtf16 and utf16ToUtf8 are checked to agree with
 * them. Cases run from tables under SCOPED_TRACE, so a failure names its input.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/patch_error.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

using testing::patchErrorOf;

TEST(PatchErrorTest, KeepsMessageAndDiagnosticCode) {
    // This compile-time check is what lets the next test catch a PatchError as std::runtime_error.
    static_assert(std::is_base_of_v<std::runtime_error, PatchError>);

    const PatchError plain("JSON 文件过大。");
    EXPECT_STREQ(plain.what(), "JSON 文件过大。");
    // An error built from a message alone carries an empty diagnostic code.
    EXPECT_TRUE(plain.diagnosticCode.empty());

    const PatchError fromString(std::string("下载地址编码无效。"));
    EXPECT_STREQ(fromString.what(), "下载地址编码无效。");
    EXPECT_TRUE(fromString.diagnosticCode.empty());

    const PatchError coded("磁盘空间不足。", u"DL-D001");
    EXPECT_STREQ(coded.what(), "磁盘空间不足。");
    EXPECT_EQ(coded.diagnosticCode, u"DL-D001");

    const PatchError codedFromString(std::string("内容错误。"), u"DL-CONTENT");
    EXPECT_EQ(codedFromString.diagnosticCode, u"DL-CONTENT");

    PatchError copy(coded);
    EXPECT_STREQ(copy.what(), "磁盘空间不足。");
    EXPECT_EQ(copy.diagnosticCode, u"DL-D001");

    // Copy assignment replaces the code as well as the message, so it goes back to empty.
    copy = plain;
    EXPECT_STREQ(copy.what(), "JSON 文件过大。");
    EXPECT_TRUE(copy.diagnosticCode.empty());
}

TEST(PatchErrorTest, IsCaughtAsRuntimeErrorWithItsMessage) {
    try {
        throw PatchError("文件校验失败。", u"DL-I001");
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "文件校验失败。");
        // Casting back from the base reference shows the object was caught with its dynamic type
        // and its code intact.
        const auto* patch = dynamic_cast<const PatchError*>(&error);
        ASSERT_NE(patch, nullptr);
        EXPECT_EQ(patch->diagnosticCode, u"DL-I001");
    }
}

TEST(PatchErrorTest, ThrowSystemErrorAppendsTheCodeInUnsignedDecimal) {
    // The values 0x80000000 and 0xFFFFFFFF expect 2147483648 and 4294967295, so the code must be
    // printed unsigned; read as signed 32-bit values these bits would be negative.
    const struct {
        std::uint32_t code;
        const char* message;
    } cases[] = {
        {5, "替换更新器失败；系统错误码=5"},
        {0, "替换更新器失败；系统错误码=0"},
        {1234567, "替换更新器失败；系统错误码=1234567"},
        {0x80000000u, "替换更新器失败；系统错误码=2147483648"},
        {0xFFFFFFFFu, "替换更新器失败；系统错误码=4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        try {
            throwSystemError("替换更新器失败", c.code);
            // This runs only when no exception was thrown, so a silent return fails the case.
            ADD_FAILURE() << "no exception";
        } catch (const PatchError& error) {
            EXPECT_STREQ(error.what(), c.message);
            EXPECT_TRUE(error.diagnosticCode.empty());
        }
    }
    // The same message format holds when throwSystemError runs inside a callable handed to
    // patchErrorOf.
    EXPECT_EQ(patchErrorOf([] { throwSystemError("无法停止本次自更新进程", 87); }),
              "无法停止本次自更新进程；系统错误码=87");
}

TEST(TextTest, MessageToWideConvertsValidTextAndFallsBackOtherwise) {
    // Every malformed input gives this one fallback, while null and empty input give the separate
    // "unknown error" text.
    const std::u16string invalid = u"错误消息编码无效。";
    const struct {
        const char* input;
        std::u16string expected;
    } cases[] = {
        {nullptr, u"发生未知错误。"},
        {"", u"发生未知错误。"},
        {"JSON 文件过大。", u"JSON 文件过大。"},
        {"替换更新器失败；系统错误码=5", u"替换更新器失败；系统错误码=5"},
        {"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", u"\x7F\u0080\u07FF\u0800\uFFFF"},
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0010FFFF"},
        {"stops\0\xFF", u"stops"},  // read up to the terminating NUL only
        {"truncated \xE4\xB8", invalid},
        {"\xE4\xB8 truncated in the middle", invalid},
        {"\xF0\x9F\x98", invalid},
        {"\xC0\xAF", invalid},          // overlong '/'
        {"\xE0\x9F\xBF", invalid},      // overlong U+07FF
        {"\xF0\x8F\xBF\xBF", invalid},  // overlong U+FFFF
        {"\xED\xA0\x80", invalid},      // encoded high surrogate
        {"\xED\xBF\xBF", invalid},      // encoded low surrogate
        {"\xF4\x90\x80\x80", invalid},  // U+110000
        {"\xF8\x88\x80\x80\x80", invalid},
        {"\x80", invalid},
        {"\xFE", invalid},
    };
    for (const auto& c : cases) {
        // A null input gets its own label because there is no text to print.
        SCOPED_TRACE(c.input == nullptr ? "<null>" : ::testing::PrintToString(c.input));
        EXPECT_EQ(messageToWide(c.input), c.expected);
    }
}

TEST(TextTest, LogTextToUtf8ConvertsValidTextAndFallsBackOtherwise) {
    // On any unpaired or misordered surrogate, the result is this fixed text rather than partial
    // output. Empty input stays empty, unlike in messageToWide.
    const std::string failed = "日志文字转换失败";
    const struct {
        std::u16string_view input;
        std::string expected;
    } cases[] = {
        {u"", ""},
        {u"下载 ok", "下载 ok"},
        {u"\x7F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {std::u16string_view(u"a\0b", 3), std::string("a\0b", 3)},  // by length, not up to NUL
        {u"a\xD83D", failed},                                       // high surrogate at the end
        {u"\xD83D"
         u"a",
         failed},                         // high surrogate before a plain unit
        {u"\xD83D\xD83D\xDE00", failed},  // two highs, then a low
        {u"\xDE00"
         u"b",
         failed},                   // low surrogate alone
        {u"\xDE00\xD83D", failed},  // a pair in the wrong order
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::u16string(c.input)));
        EXPECT_EQ(logTextToUtf8(c.input), c.expected);
    }
}

TEST(TextTest, TwoPassConversionsMeasureThenFillExactly) {
    // "a中😀" takes 1+3+4 = 8 UTF-8 bytes and 1+1+2 = 4 UTF-16 units, the sizes the measure calls
    // below must report.
    const std::string_view utf8 = "a中\xF0\x9F\x98\x80";
    ASSERT_EQ(measureUtf8AsUtf16(utf8), 4u);
    // The fifth '#' is a sentinel that catches any write past the count of 4.
    char16_t wide[5] = {u'#', u'#', u'#', u'#', u'#'};
    EXPECT_EQ(convertUtf8ToUtf16(utf8, wide, 4), 4u);
    EXPECT_EQ(std::u16string_view(wide, 4), u"a中\U0001F600");
    EXPECT_EQ(wide[4], u'#');
    // A buffer shorter than measured is a failure, never an overrun.
    char16_t small[3] = {u'#', u'#', u'#'};
    EXPECT_EQ(convertUtf8ToUtf16(utf8, small, 3), 0u);
    // Both empty and invalid text measure 0, so 0 cannot tell them apart.
    EXPECT_EQ(measureUtf8AsUtf16(""), 0u);
    EXPECT_EQ(measureUtf8AsUtf16("ok\xC0\xAF"), 0u);

    const std::u16string_view utf16 = u"a中\U0001F600";
    ASSERT_EQ(measureUtf16AsUtf8(utf16), 8u);
    char narrow[9] = "########";
    EXPECT_EQ(convertUtf16ToUtf8(utf16, narrow, 8), 8u);
    EXPECT_EQ(std::string_view(narrow, 8), utf8);
    EXPECT_EQ(narrow[8], '\0');
    char tight[6] = "#####";
    EXPECT_EQ(convertUtf16ToUtf8(utf16, tight, 5), 0u);
    // With 5 bytes, "a" and "中" fill 4 of them, and the emoji's 4-byte form does not fit. Index 4
    // still holding '#' shows no partial sequence was written.
    EXPECT_EQ(std::string_view(tight, 5).substr(4), "#");  // the 4-byte form did not fit
    EXPECT_EQ(measureUtf16AsUtf8(u""), 0u);

    EXPECT_EQ(utf8ToUtf16(utf8).value(), utf16);
    EXPECT_EQ(utf16ToUtf8(utf16).value(), utf8);
    // Empty input gives no value, just as invalid input does.
    EXPECT_FALSE(utf8ToUtf16("").has_value());
    EXPECT_FALSE(utf8ToUtf16("\xED\xA0\x80").has_value());
    EXPECT_FALSE(utf16ToUtf8(u"\xDC00").has_value());
}

TEST(TextTest, AsciiRunsConvertAtEveryLengthAndAlignment) {
    // Runs of ASCII are handled in blocks of eight bytes; vary the run lengths around the block
    // size and put every kind of sequence right after them.
    const struct {
        std::string_view utf8;
        std::u16string_view utf16;
    } tails[] = {{"", u""},
                 {"\xC3\xA9", u"\u00e9"},
                 {"\xE4\xB8\xAD", u"\u4e2d"},
                 {"\xF0\x9F\x98\x80", u"\U0001F600"}};
    // Heads from 0 to 19 cover runs shorter than one block, runs of exactly 8 and 16, and partial
    // blocks after each.
    for (std::size_t head = 0; head <= 19; ++head) {
        for (const auto& tail : tails) {
            std::string utf8;
            std::u16string utf16;
            for (std::size_t i = 0; i < head; ++i) {
                utf8 += static_cast<char>('a' + i);
                utf16 += static_cast<char16_t>(u'a' + i);
            }
            utf8 += tail.utf8;
            utf16 += tail.utf16;
            utf8 += "0123456789";  // an ASCII run after the sequence, too
            utf16 += u"0123456789";
            SCOPED_TRACE(::testing::PrintToString(utf8));
            ASSERT_EQ(utf8ToUtf16(utf8), utf16);
            ASSERT_EQ(utf16ToUtf8(utf16), utf8);

            // One unit short of the measured length: refused, nothing written past the end.
            std::u16string buffer(utf16.size() + 1, u'#');
            // The buffer is one unit short of the measured size. The sentinels at size-1 and size
            // prove the refusal wrote nothing. The trailing digits keep the size at 10 or more, so
            // size-1 cannot underflow.
            EXPECT_EQ(convertUtf8ToUtf16(utf8, buffer.data(), utf16.size() - 1), 0u);
            EXPECT_EQ(buffer[utf16.size() - 1], u'#');
            EXPECT_EQ(buffer[utf16.size()], u'#');

            // A broken byte anywhere invalidates the whole text.
            std::string broken = utf8;
            // Index head is the tail's lead byte, or the first digit when the tail is empty.
            // Either way, one bad byte must fail the whole measurement.
            broken[head] = '\xFF';
            EXPECT_EQ(measureUtf8AsUtf16(broken), 0u);
        }
    }
}

}  // namespace
}  // namespace dorevodar

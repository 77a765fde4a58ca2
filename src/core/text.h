// Strict conversions between UTF-8 and UTF-16. Invalid input is rejected, never replaced.
//
// The two-pass functions mirror the platform's measure-then-convert contract: the measuring
// pass returns the number of output units, or 0 when the input is invalid or empty; the
// converting pass writes exactly that many units and returns the count, or 0 on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorevodar {

// UTF-8 (RFC 3629: no overlong forms, no encoded surrogates, nothing above U+10FFFF,
// no truncated sequences) to UTF-16.
std::size_t measureUtf8AsUtf16(std::string_view utf8);
std::size_t convertUtf8ToUtf16(std::string_view utf8, char16_t* out, std::size_t capacity);

// UTF-16 (an unpaired surrogate is an error) to UTF-8.
std::size_t measureUtf16AsUtf8(std::u16string_view utf16);
std::size_t convertUtf16ToUtf8(std::u16string_view utf16, char* out, std::size_t capacity);

// Both passes in one call; nullopt when either pass fails or the input is empty.
std::optional<std::u16string> utf8ToUtf16(std::string_view utf8);
std::optional<std::string> utf16ToUtf8(std::u16string_view utf16);

// Text of an exception for display: "发生未知错误。" for a null or empty message,
// "错误消息编码无效。" for invalid UTF-8. Never throws for bad input.
std::u16string messageToWide(const char* utf8);

// UTF-16 log text to UTF-8; "日志文字转换失败" when the text is not valid UTF-16.
std::string logTextToUtf8(std::u16string_view text);

// ASCII-only helpers for building texts from numbers and fixed words.
std::u16string asciiToUtf16(std::string_view ascii);
// The decimal digits of `value`, without sign or grouping.
std::u16string decimal(std::uint64_t value);

// ASCII upper case: a-z become A-Z and nothing else changes, whatever the user's locale (like
// towupper in the "C" locale).
constexpr char16_t upperAscii(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}
constexpr char upperAscii(char unit) {
    return (unit >= 'a' && unit <= 'z') ? static_cast<char>(unit - 'a' + 'A') : unit;
}
std::u16string upperAscii(std::u16string_view text);
// True when `a` and `b` are the same text once both are in ASCII upper case.
bool equalUpperAscii(std::u16string_view a, std::u16string_view b);

}  // namespace dorevodar

// Strict conversions between UTF-8 and UTF-16. Invalid input is rejected, never replaced.
//
// The two-pass functions mirror the platform's measure-then-convert contract: the measuring
// pass returns the number of output units, or 0 when the input is invalid or empty; the
// converting pass writes exactly that many units and returns the count, or 0 on failure.
#pragma once

#include <cstddef>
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

}  // namespace dorevodar

#include "core/text.h"

#include <cstdint>
#include <cstring>

namespace dorevodar {
namespace {

// Decodes one code point of UTF-8 at `pos`; returns false for any invalid or truncated form.
bool decodeUtf8(std::string_view in, std::size_t& pos, char32_t& cp) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
    const std::uint8_t b0 = byte(pos);
    if (b0 < 0x80) {
        cp = b0;
        pos += 1;
        return true;
    }
    std::size_t length;
    char32_t minimum;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        cp = b0 & 0x1F;
        minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        cp = b0 & 0x0F;
        minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        cp = b0 & 0x07;
        minimum = 0x10000;
    } else {
        return false;
    }
    if (in.size() - pos < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    pos += length;
    return true;
}

// Walks the UTF-8 input, calling `emit` per UTF-16 unit; returns the unit count or 0.
template <typename Emit>
std::size_t walkUtf8(std::string_view in, Emit emit) {
    std::size_t pos = 0;
    std::size_t units = 0;
    while (pos < in.size()) {
        const unsigned char c = static_cast<unsigned char>(in[pos]);
        if (c < 0x80) {  // fast path for ASCII runs
            if (!emit(units, static_cast<char16_t>(c))) return 0;
            ++units;
            ++pos;
            continue;
        }
        char32_t cp = 0;
        if (!decodeUtf8(in, pos, cp)) return 0;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            if (!emit(units, static_cast<char16_t>(0xD800 + (cp >> 10)))) return 0;
            if (!emit(units + 1, static_cast<char16_t>(0xDC00 + (cp & 0x3FF)))) return 0;
            units += 2;
        } else {
            if (!emit(units, static_cast<char16_t>(cp))) return 0;
            ++units;
        }
    }
    return units;
}

template <typename Emit>
std::size_t walkUtf16(std::u16string_view in, Emit emit) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return 0;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return 0;
        }
        char buf[4];
        std::size_t n;
        if (cp < 0x80) {
            buf[0] = static_cast<char>(cp);
            n = 1;
        } else if (cp < 0x800) {
            buf[0] = static_cast<char>(0xC0 | (cp >> 6));
            buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp < 0x10000) {
            buf[0] = static_cast<char>(0xE0 | (cp >> 12));
            buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            buf[0] = static_cast<char>(0xF0 | (cp >> 18));
            buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 4;
        }
        if (!emit(bytes, buf, n)) return 0;
        bytes += n;
    }
    return bytes;
}

}  // namespace

std::size_t measureUtf8AsUtf16(std::string_view utf8) {
    return walkUtf8(utf8, [](std::size_t, char16_t) { return true; });
}

std::size_t convertUtf8ToUtf16(std::string_view utf8, char16_t* out, std::size_t capacity) {
    return walkUtf8(utf8, [&](std::size_t at, char16_t unit) {
        if (at >= capacity) return false;
        out[at] = unit;
        return true;
    });
}

std::size_t measureUtf16AsUtf8(std::u16string_view utf16) {
    return walkUtf16(utf16, [](std::size_t, const char*, std::size_t) { return true; });
}

std::size_t convertUtf16ToUtf8(std::u16string_view utf16, char* out, std::size_t capacity) {
    return walkUtf16(utf16, [&](std::size_t at, const char* bytes, std::size_t n) {
        if (capacity - at < n || at > capacity) return false;
        std::memcpy(out + at, bytes, n);
        return true;
    });
}

std::optional<std::u16string> utf8ToUtf16(std::string_view utf8) {
    const std::size_t length = measureUtf8AsUtf16(utf8);
    if (length == 0) return std::nullopt;
    std::u16string result(length, u'\0');
    if (convertUtf8ToUtf16(utf8, result.data(), result.size()) != length) return std::nullopt;
    return result;
}

std::optional<std::string> utf16ToUtf8(std::u16string_view utf16) {
    const std::size_t length = measureUtf16AsUtf8(utf16);
    if (length == 0) return std::nullopt;
    std::string result(length, '\0');
    if (convertUtf16ToUtf8(utf16, result.data(), result.size()) != length) return std::nullopt;
    return result;
}

std::u16string messageToWide(const char* utf8) {
    if (utf8 == nullptr || *utf8 == '\0') return u"发生未知错误。";
    auto converted = utf8ToUtf16(std::string_view(utf8));
    if (!converted) return u"错误消息编码无效。";
    return std::move(*converted);
}

std::string logTextToUtf8(std::u16string_view text) {
    if (text.empty()) return {};
    auto converted = utf16ToUtf8(text);
    if (!converted) return "日志文字转换失败";
    return std::move(*converted);
}

std::u16string asciiToUtf16(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

}  // namespace dorevodar

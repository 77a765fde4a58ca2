/*
 * Converts text between UTF-8 and UTF-16, rejecting any invalid input instead of replacing it, and
 * adds a few ASCII helpers. walkUtf8 decodes the input and hands the result to a sink:
 * CountingSink only counts output units, while WritingSink writes them into a caller's buffer and
 * refuses to go past its capacity. Runs of ASCII go to the sink's ascii method, which handles
 * eight bytes at a time, and every other code point is decoded by decodeUtf8 and given out as one
 * or two units. walkUtf16 does the reverse through an emit callback. The optional-returning
 * wrappers measure first, allocate exactly that length, convert, and check that the two counts
 * agree.
 */
#include "core/text.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace dorevodar {
namespace {

// Decodes one code point of UTF-8 at `pos`; returns false for any invalid or truncated form.
bool decodeUtf8(std::string_view in, std::size_t& pos, char32_t& cp) {
    // The byte is read as unsigned so that bytes of 0x80 and above compare as their real values;
    // the caller keeps pos below in.size().
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
    const std::uint8_t b0 = byte(pos);
    if (b0 < 0x80) {
        cp = b0;
        pos += 1;
        return true;
    }
    std::size_t length;
    char32_t minimum;
    // The lead byte sets the sequence length, and cp starts with its payload bits. A stray
    // continuation byte (10xxxxxx) or a byte of 0xF8 or above reaches the final else and is
    // rejected.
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
    // pos is below in.size(), so this subtraction cannot wrap; a sequence cut off by the end of
    // the input fails here.
    if (in.size() - pos < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return false;
        // Example: E2 82 AC gives cp = 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C
        // = 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms fail the minimum check (C0 80 decodes to 0, which is below 0x80), as do
    // values above U+10FFFF and encoded surrogates.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    pos += length;
    return true;
}

// A word that contains any byte of 0x80 or above has that byte's top bit set under this mask.
// kNoRoom, the largest size_t, can never be a real run length.
constexpr std::uint64_t kHighBits = 0x8080808080808080u;
constexpr std::size_t kNoRoom = static_cast<std::size_t>(-1);

// Manifests and messages are mostly ASCII, so runs of ASCII are handled eight bytes at a time;
// the byte-by-byte decoder below would otherwise dominate their conversion.

// Counts output units only.
struct CountingSink {
    // Returns the length of the ASCII run at the start of `in`.
    static std::size_t ascii(std::size_t, std::string_view in) {
        std::size_t n = 0;
        // memcpy lets the word be read from an unaligned position. The loop stops at the first
        // word that contains a non-ASCII byte.
        while (in.size() - n >= 8) {
            std::uint64_t word;
            std::memcpy(&word, in.data() + n, 8);
            if ((word & kHighBits) != 0) break;
            n += 8;
        }
        while (n < in.size() && static_cast<unsigned char>(in[n]) < 0x80) ++n;
        return n;
    }
    static bool unit(std::size_t, char16_t) { return true; }
};

// Writes output units into a buffer of `capacity` units, refusing to go past its end.
struct WritingSink {
    char16_t* out;
    std::size_t capacity;

    // Copies the ASCII run at the start of `in` to position `at`, widening it in the same pass;
    // returns its length, or kNoRoom when it does not fit.
    std::size_t ascii(std::size_t at, std::string_view in) const {
        // room becomes 0 when at is already past capacity, so room - n below cannot start from a
        // wrapped value.
        const std::size_t room = at <= capacity ? capacity - at : 0;
        char16_t* to = out + at;
        std::size_t n = 0;
        // The widening trick only works on little-endian machines, where byte i of the word
        // becomes unit i. On other machines only the byte loop below runs.
        if constexpr (std::endian::native == std::endian::little) {
            while (in.size() - n >= 8 && room - n >= 8) {
                std::uint64_t word;
                std::memcpy(&word, in.data() + n, 8);
                if ((word & kHighBits) != 0) break;
                // Spread four bytes into four 16-bit lanes, twice.
                for (int half = 0; half < 2; ++half) {
                    std::uint64_t lanes = half == 0 ? (word & 0xFFFFFFFFu) : (word >> 32);
                    // Trace for "ABCD" (0x44434241): this step gives 0x0000444300004241, and the
                    // next gives 0x0044004300420041, which is the four units in memory order.
                    lanes = (lanes | (lanes << 16)) & 0x0000FFFF0000FFFFu;
                    lanes = (lanes | (lanes << 8)) & 0x00FF00FF00FF00FFu;
                    std::memcpy(to + n + 4 * half, &lanes, 8);
                }
                n += 8;
            }
        }
        // Each remaining byte is checked against room before it is written. kNoRoom makes walkUtf8
        // return 0.
        while (n < in.size() && static_cast<unsigned char>(in[n]) < 0x80) {
            if (n >= room) return kNoRoom;
            to[n] = static_cast<unsigned char>(in[n]);
            ++n;
        }
        return n;
    }
    // Refuses a unit past capacity, so the walk ends before any out-of-range write.
    bool unit(std::size_t at, char16_t u) const {
        if (at >= capacity) return false;
        out[at] = u;
        return true;
    }
};

// Walks the UTF-8 input, handing `sink` each ASCII run (`ascii(at, rest)`, which returns the
// run's length or kNoRoom) and each other UTF-16 unit (`unit(at, u)`), where `at` is the output
// position; returns the unit count, or 0 for invalid input or a sink that refused.
template <typename Sink>
std::size_t walkUtf8(std::string_view in, const Sink& sink) {
    std::size_t pos = 0;
    std::size_t units = 0;
    while (pos < in.size()) {
        // run can be 0 when the next byte is non-ASCII; decodeUtf8 then takes that byte.
        const std::size_t run = sink.ascii(units, in.substr(pos));
        if (run == kNoRoom) return 0;
        units += run;
        pos += run;
        if (pos == in.size()) break;
        char32_t cp = 0;
        if (!decodeUtf8(in, pos, cp)) return 0;
        // Example: U+1F600 minus 0x10000 is 0xF600, which gives the high unit 0xD83D and the low
        // unit 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            if (!sink.unit(units, static_cast<char16_t>(0xD800 + (cp >> 10)))) return 0;
            if (!sink.unit(units + 1, static_cast<char16_t>(0xDC00 + (cp & 0x3FF)))) return 0;
            units += 2;
        } else {
            if (!sink.unit(units, static_cast<char16_t>(cp))) return 0;
            ++units;
        }
    }
    return units;
}

// emit(at, bytes, n) gets each encoded code point and returns false to stop the walk. The result
// is the total byte count, or 0 when emit refuses or a surrogate is unpaired.
template <typename Emit>
std::size_t walkUtf16(std::u16string_view in, Emit emit) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return 0;
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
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
    return walkUtf8(utf8, CountingSink{});
}

std::size_t convertUtf8ToUtf16(std::string_view utf8, char16_t* out, std::size_t capacity) {
    return walkUtf8(utf8, WritingSink{out, capacity});
}

std::size_t measureUtf16AsUtf8(std::u16string_view utf16) {
    return walkUtf16(utf16, [](std::size_t, const char*, std::size_t) { return true; });
}

std::size_t convertUtf16ToUtf8(std::u16string_view utf16, char* out, std::size_t capacity) {
    return walkUtf16(utf16, [&](std::size_t at, const char* bytes, std::size_t n) {
        // A code point's bytes are written whole or not at all, so a refused buffer never ends
        // with part of a sequence.
        if (capacity - at < n || at > capacity) return false;
        std::memcpy(out + at, bytes, n);
        return true;
    });
}

std::optional<std::u16string> utf8ToUtf16(std::string_view utf8) {
    const std::size_t length = measureUtf8AsUtf16(utf8);
    // Empty input and invalid input both measure 0, so both become nullopt here.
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
    // A null or empty message gets a fixed text, and invalid UTF-8 gets another, so this function
    // never fails.
    if (utf8 == nullptr || *utf8 == '\0') return u"发生未知错误。";
    auto converted = utf8ToUtf16(std::string_view(utf8));
    if (!converted) return u"错误消息编码无效。";
    return std::move(*converted);
}

std::string logTextToUtf8(std::u16string_view text) {
    // Empty text is handled before conversion because utf16ToUtf8 gives nullopt for empty input,
    // which would otherwise produce the failure text.
    if (text.empty()) return {};
    auto converted = utf16ToUtf8(text);
    if (!converted) return "日志文字转换失败";
    return std::move(*converted);
}

std::u16string asciiToUtf16(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

std::u16string decimal(std::uint64_t value) {
    // Twenty digits hold the largest uint64 value. Digits are filled from the end, and do-while
    // makes 0 give "0". Example: 305 puts '5', '0' and '3' at indexes 19, 18 and 17.
    char16_t digits[20];
    std::size_t start = sizeof digits / sizeof digits[0];
    do {
        digits[--start] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    return std::u16string(digits + start, digits + sizeof digits / sizeof digits[0]);
}

std::u16string upperAscii(std::u16string_view text) {
    std::u16string result(text);
    for (char16_t& unit : result)
        unit = upperAscii(unit);
    return result;
}

bool equalUpperAscii(std::u16string_view a, std::u16string_view b) {
    // upperAscii maps each unit to exactly one unit, so texts of different lengths can never be
    // equal.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upperAscii(a[i]) != upperAscii(b[i]))
            return false;
    }
    return true;
}

}  // namespace dorevodar

// Strict JSON reader. The whole document is first proven to be valid UTF-8; the recursive-descent
// parser then walks a pointer over the UTF-8 bytes themselves, with no tokenizer and no
// converted copy of the text. Every character with a meaning in JSON is ASCII, and a valid
// multi-byte sequence holds no ASCII byte, so reading bytes takes every decision exactly as
// reading the UTF-16 text would; only string contents are converted, straight into the
// document's storage. Every rule that the input can break has its own sentence, and the first
// rule broken in reading order decides the message.
#include "core/json_reader.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "core/patch_error.h"
#include "core/text.h"

namespace dorevodar {
namespace {

// Blocks of values and members are copied from the parser's stacks into the document with
// plain copies.
static_assert(std::is_trivially_copyable_v<JsonValue>);
static_assert(std::is_trivially_copyable_v<JsonMember>);

constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxArrayItems = 200000;
constexpr std::size_t kMaxInputBytes = 2147483647;

[[noreturn]] void fail(const char* message) {
    throw PatchError(message);
}

bool isHexDigit(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hexValue(std::uint8_t c) {
    if (c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a')
        return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

bool isWhitespace(std::uint8_t c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool keyLess(const JsonMember& a, const JsonMember& b) {
    return a.key < b.key;
}

void sortMembers(JsonMember* first, JsonMember* last) {
    // Objects are mostly small (a manifest entry has two to six members), where insertion sort
    // beats the general sort.
    constexpr std::ptrdiff_t kInsertionSortUpTo = 16;
    if (last - first > kInsertionSortUpTo) {
        std::sort(first, last, keyLess);
        return;
    }
    for (JsonMember* i = first + 1; i < last; ++i) {
        if (!keyLess(*i, i[-1]))
            continue;
        const JsonMember moving = *i;
        JsonMember* j = i;
        do {
            *j = j[-1];
            --j;
        } while (j != first && keyLess(moving, j[-1]));
        *j = moving;
    }
}

}  // namespace

namespace json_detail {

// Hands out the document's storage from a few large blocks that the document keeps; nothing is
// freed one piece at a time.
class Arena {
  public:
    Arena(std::vector<std::unique_ptr<std::byte[]>>& blocks, std::size_t inputSize)
        : blocks_(blocks),
          // The first block is as large as the input: decoded texts take up to twice the
          // input's size, and a manifest's values and members about as much again, so a large
          // document lives in two or three blocks and a small one in one.
          nextBlock_(std::clamp<std::size_t>(inputSize, kMinBlock, kMaxBlock)) {}

    template <typename T>
    T* allocate(std::size_t count) {
        static_assert(std::is_trivially_destructible_v<T>);
        constexpr std::size_t kAlign = alignof(T);
        static_assert(kAlign <= alignof(std::max_align_t));
        const std::size_t bytes = count * sizeof(T);
        std::size_t offset = (used_ + kAlign - 1) & ~(kAlign - 1);
        if (offset > capacity_ || capacity_ - offset < bytes) {
            grow(bytes);
            offset = 0;
        }
        used_ = offset + bytes;
        return reinterpret_cast<T*>(current_ + offset);
    }

  private:
    static constexpr std::size_t kMinBlock = 4096;
    static constexpr std::size_t kMaxBlock = std::size_t{64} << 20;

    void grow(std::size_t atLeast) {
        const std::size_t size = std::max(nextBlock_, atLeast);
        // Not zero-filled: every byte handed out is written before it is read.
        blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
        current_ = blocks_.back().get();
        capacity_ = size;
        used_ = 0;
        nextBlock_ = std::min(nextBlock_ * 2, kMaxBlock);
    }

    std::vector<std::unique_ptr<std::byte[]>>& blocks_;
    std::byte* current_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::size_t nextBlock_;
};

// Reads the valid UTF-8 text [begin, end) into `document`.
class Parser {
  public:
    Parser(const std::uint8_t* begin, const std::uint8_t* end, JsonDocument& document)
        : pos_(begin),
          end_(end),
          arena_(document.blocks_, static_cast<std::size_t>(end - begin)),
          document_(document) {
        // Room for one array of the largest size (or as many items as the text can hold), so
        // that the stack is not copied over and over while a manifest's list of files grows.
        const auto size = static_cast<std::size_t>(end - begin);
        items_.reserve(std::min(size / 2 + 1, kMaxArrayItems + 1));
        for (ShortText& entry : shortTexts_)
            entry.size = kNoShortText;
    }

    void parseDocument() {
        skipWhitespace();
        document_.root_ = parseValue(0);
        skipWhitespace();
        if (pos_ != end_)
            fail("JSON 尾部包含多余数据。");
    }

  private:
    void skipWhitespace() {
        while (pos_ != end_ && isWhitespace(*pos_))
            ++pos_;
    }

    // Values are returned rather than filled in through a reference: a JsonValue fits in two
    // registers, and building one in memory only to copy it onto a stack right away stalls
    // the copy until the stores have landed.
    static JsonValue makeValue(JsonKind kind, std::uint32_t count, JsonValue::Payload payload,
                               bool flag = false) {
        JsonValue value;
        value.kind_ = kind;
        value.flag_ = flag;
        value.count_ = count;
        value.payload_ = payload;
        return value;
    }

    // Reads the value at the current position.
    JsonValue parseValue(int depth) {
        if (depth > kMaxDepth)
            fail("JSON 嵌套层级过深。");
        if (pos_ == end_)
            fail("JSON 意外结束。");
        JsonValue::Payload payload;
        switch (*pos_) {
            case '"': {
                ++pos_;
                std::u16string_view text;
                parseString(text);
                payload.text = text.data();
                return makeValue(JsonKind::String, static_cast<std::uint32_t>(text.size()),
                                 payload);
            }
            case '[':
                ++pos_;
                return parseArrayBody(depth);
            case '{':
                ++pos_;
                return parseObjectBody(depth);
            case 't':
                expectLiteral("true");
                return makeValue(JsonKind::Boolean, 0, payload, true);
            case 'f':
                expectLiteral("false");
                return makeValue(JsonKind::Boolean, 0, payload);
            case 'n':
                expectLiteral("null");
                return JsonValue();
            default:
                if (*pos_ >= '0' && *pos_ <= '9') {
                    payload.number = parseNumber();
                    return makeValue(JsonKind::Number, 0, payload);
                }
                fail("JSON 包含不支持的值。");
        }
    }

    // The following character is deliberately not examined: a container's punctuation check
    // or the end-of-text check reports whatever comes next.
    void expectLiteral(std::string_view literal) {
        if (static_cast<std::size_t>(end_ - pos_) < literal.size() ||
            std::memcmp(pos_, literal.data(), literal.size()) != 0) {
            fail("JSON 字面值无效。");
        }
        pos_ += literal.size();
    }

    std::uint64_t parseNumber() {
        if (*pos_ == '0' && end_ - pos_ > 1 && pos_[1] >= '0' && pos_[1] <= '9')
            fail("JSON 数字不允许前导零。");
        // Nineteen digits always fit in 64 bits; only longer numbers need the range check.
        constexpr int kUncheckedDigits = 19;
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t value = 0;
        int digits = 0;
        while (pos_ != end_ && *pos_ >= '0' && *pos_ <= '9') {
            const auto digit = static_cast<std::uint64_t>(*pos_ - '0');
            // value * 10 + digit <= kMax  <=>  value <= (kMax - digit) / 10, without overflow.
            if (digits >= kUncheckedDigits && value > (kMax - digit) / 10)
                fail("JSON 整数超出 64 位范围。");
            value = value * 10 + digit;
            ++digits;
            ++pos_;
        }
        if (pos_ != end_ && (*pos_ == '.' || *pos_ == 'e' || *pos_ == 'E'))
            fail("JSON 清单不允许浮点数。");
        return value;
    }

    // Whether the first `count` units of the remaining text exist. The text is valid UTF-8: a
    // sequence of four bytes is two UTF-16 units, any other sequence one.
    bool hasUnitsLeft(std::size_t count) const {
        std::size_t units = 0;
        for (const std::uint8_t* p = pos_; p != end_ && units < count; ++p) {
            if ((*p & 0xC0) != 0x80)
                units += *p >= 0xF0 ? 2 : 1;
        }
        return units >= count;
    }

    // Reads four hexadecimal digits of a \u escape; the position is just after the 'u'.
    char16_t parseHexQuad() {
        if (end_ - pos_ < 4 || !isHexDigit(pos_[0]) || !isHexDigit(pos_[1]) ||
            !isHexDigit(pos_[2]) || !isHexDigit(pos_[3])) {
            // The rule counts UTF-16 units: a non-ASCII character among the four is one unit
            // (or two) however many bytes it takes.
            if (!hasUnitsLeft(4))
                fail("JSON Unicode 转义不完整。");
            fail("JSON Unicode 转义包含非十六进制字符。");
        }
        const unsigned code = hexValue(pos_[0]) << 12 | hexValue(pos_[1]) << 8 |
                              hexValue(pos_[2]) << 4 | hexValue(pos_[3]);
        pos_ += 4;
        return static_cast<char16_t>(code);
    }

    // Appends the unit(s) of a \u escape to `out`; the position is just after the 'u'.
    void parseUnicodeEscape(std::u16string& out) {
        const char16_t code = parseHexQuad();
        if (code >= 0xDC00 && code <= 0xDFFF)
            fail("JSON Unicode 低代理项没有对应高代理项。");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (end_ - pos_ < 2 || pos_[0] != '\\' || pos_[1] != 'u')
                fail("JSON Unicode 高代理项缺少低代理项。");
            pos_ += 2;
            const char16_t low = parseHexQuad();
            if (low < 0xDC00 || low > 0xDFFF)
                fail("JSON Unicode 代理项配对无效。");
            out.push_back(code);
            out.push_back(low);
            return;
        }
        out.push_back(code);
    }

    // The bytes among the eight of `word` (in memory order) that end a plain run inside a
    // string: a quote, a backslash, a control character below 0x20 or the first byte of a
    // multi-byte sequence. Zero when there is none; otherwise the lowest set bit marks the
    // first one exactly (borrows only disturb the bytes above a matching one).
    static std::uint64_t stringStops(std::uint64_t word) {
        constexpr std::uint64_t kOnes = 0x0101010101010101u;
        constexpr std::uint64_t kHigh = 0x8080808080808080u;
        const std::uint64_t quote = word ^ (kOnes * '"');
        const std::uint64_t backslash = word ^ (kOnes * '\\');
        const std::uint64_t zero = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
        const std::uint64_t control = (word - kOnes * 0x20) & ~word;
        return (zero | control | word) & kHigh;
    }

    static bool isStringStop(std::uint8_t c) {
        return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
    }

    // Advances over plain string bytes: eight at a time while no stop is among them, then one
    // at a time up to the stop (or the end of the text).
    void skipPlainStringBytes() {
        if constexpr (std::endian::native == std::endian::little) {
            while (end_ - pos_ >= 8) {
                std::uint64_t word;
                std::memcpy(&word, pos_, sizeof word);
                const std::uint64_t stops = stringStops(word);
                if (stops != 0) {
                    pos_ += std::countr_zero(stops) / 8;
                    return;
                }
                pos_ += 8;
            }
        }
        while (pos_ != end_ && !isStringStop(*pos_))
            ++pos_;
    }

    // Widens the ASCII bytes [from, to) into the UTF-16 units at `out`.
    static void widen(const std::uint8_t* from, const std::uint8_t* to, char16_t* out) {
        const auto count = static_cast<std::size_t>(to - from);
        for (std::size_t i = 0; i < count; ++i)
            out[i] = from[i];
    }

    std::u16string_view store(const std::uint8_t* from, const std::uint8_t* to) {
        const auto size = static_cast<std::size_t>(to - from);
        if (size <= kShortTextBytes)
            return storeShort(from, size);
        char16_t* out = arena_.allocate<char16_t>(size);
        widen(from, to, out);
        return {out, size};
    }

    // Keys and short values such as "action" and "delete" repeat in every entry of a manifest;
    // a plain text of up to eight bytes is stored once and shared by all of its occurrences,
    // remembered in a small cache indexed by the text's bytes.
    std::u16string_view storeShort(const std::uint8_t* from, std::size_t size) {
        if (size == 0)
            return {};
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < size; ++i)
            bytes |= std::uint64_t{from[i]} << (8 * i);
        const std::size_t slot =
            static_cast<std::size_t>(((bytes ^ size) * 0x9E3779B97F4A7C15u) >> kShortTextShift);
        ShortText& entry = shortTexts_[slot];
        if (entry.size == size && entry.bytes == bytes)
            return {entry.text, size};
        char16_t* out = arena_.allocate<char16_t>(size);
        widen(from, from + size, out);
        entry = {bytes, size, out};
        return {out, size};
    }

    std::u16string_view store(std::u16string_view text) {
        if (text.empty())
            return {};
        char16_t* out = arena_.allocate<char16_t>(text.size());
        std::copy(text.begin(), text.end(), out);
        return {out, text.size()};
    }

    // Reads a string whose opening quote has been consumed into `text`, its decoded text stored
    // in the document. Most strings of a manifest are plain ASCII and are widened in one go.
    //
    // The text is written to its destination from here: handed back by value, it ended up
    // copied through a temporary, and reading it back whole before the two halves had been
    // stored stalled every member of every object.
    void parseString(std::u16string_view& text) {
        const std::uint8_t* const start = pos_;
        skipPlainStringBytes();
        if (pos_ != end_ && *pos_ == '"') {
            text = store(start, pos_);
            ++pos_;
            return;
        }
        scratch_.clear();
        appendPlain(start, pos_);
        parseStringRest();
        text = store(scratch_);
    }

    void appendPlain(const std::uint8_t* from, const std::uint8_t* to) {
        const std::size_t at = scratch_.size();
        scratch_.resize(at + static_cast<std::size_t>(to - from));
        widen(from, to, scratch_.data() + at);
    }

    // Continues a string at a stop, decoding into scratch_, up to and including its closing
    // quote.
    void parseStringRest() {
        for (;;) {
            if (pos_ == end_)
                fail("JSON 字符串没有结束引号。");
            const std::uint8_t c = *pos_;
            if (c == '"') {
                ++pos_;
                return;
            }
            if (c < 0x20)
                fail("JSON 字符串包含控制字符。");
            if (c >= 0x80) {
                appendSequence();
            } else {
                parseEscape();
            }
            const std::uint8_t* const runStart = pos_;
            skipPlainStringBytes();
            appendPlain(runStart, pos_);
        }
    }

    // Appends the UTF-16 unit(s) of the multi-byte sequence at the position, which the
    // document's validation has proven well formed.
    void appendSequence() {
        const std::uint8_t lead = *pos_;
        char32_t code;
        int length;
        if (lead < 0xE0) {
            code = lead & 0x1Fu;
            length = 2;
        } else if (lead < 0xF0) {
            code = lead & 0x0Fu;
            length = 3;
        } else {
            code = lead & 0x07u;
            length = 4;
        }
        for (int i = 1; i < length; ++i)
            code = (code << 6) | (pos_[i] & 0x3Fu);
        pos_ += length;
        if (code >= 0x10000) {
            code -= 0x10000;
            scratch_.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            scratch_.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            scratch_.push_back(static_cast<char16_t>(code));
        }
    }

    // Reads the escape at the position (a backslash) into scratch_.
    void parseEscape() {
        ++pos_;
        if (pos_ == end_)
            fail("JSON 转义不完整。");
        const std::uint8_t selector = *pos_++;
        switch (selector) {
            case '"':
            case '\\':
            case '/':
                scratch_.push_back(selector);
                break;
            case 'b':
                scratch_.push_back(u'\b');
                break;
            case 'f':
                scratch_.push_back(u'\f');
                break;
            case 'n':
                scratch_.push_back(u'\n');
                break;
            case 'r':
                scratch_.push_back(u'\r');
                break;
            case 't':
                scratch_.push_back(u'\t');
                break;
            case 'u':
                parseUnicodeEscape(scratch_);
                break;
            default:
                fail("JSON 包含无效转义。");
        }
    }

    // Reads an array whose '[' has been consumed; `depth` is the array's own depth.
    //
    // Items are collected on a stack shared by all open arrays (nested arrays push theirs above
    // and take them off again) and copied into the document as one block when the array ends.
    JsonValue parseArrayBody(int depth) {
        skipWhitespace();
        if (pos_ != end_ && *pos_ == ']') {
            ++pos_;
            return makeValue(JsonKind::Array, 0, {});
        }
        const std::size_t base = items_.size();
        for (;;) {
            // Read before it is pushed: nested arrays may reallocate items_.
            const JsonValue item = parseValue(depth + 1);
            items_.push_back(item);
            if (items_.size() - base > kMaxArrayItems)
                fail("JSON 数组项目过多。");
            skipWhitespace();
            if (pos_ == end_)
                fail("JSON 标点不完整。");
            if (*pos_ == ']') {
                ++pos_;
                break;
            }
            if (*pos_ != ',')
                fail("JSON 标点不完整。");
            ++pos_;
            skipWhitespace();
        }
        const std::size_t count = items_.size() - base;
        JsonValue* block = arena_.allocate<JsonValue>(count);
        std::copy(items_.begin() + static_cast<std::ptrdiff_t>(base), items_.end(), block);
        items_.resize(base);
        JsonValue::Payload payload;
        payload.items = block;
        return makeValue(JsonKind::Array, static_cast<std::uint32_t>(count), payload);
    }

    // Reads an object whose '{' has been consumed; `depth` is the object's own depth.
    //
    // Members are collected on a stack shared by all open objects, like the items of arrays,
    // and copied into the document in key order when the object ends.
    //
    // Duplicate keys are found by the sort that orders the block, not member by member. That
    // gives the same answer as checking each key when it is read: if reading the object fails
    // before its end, a duplicate among the members read so far came earlier in the text than
    // the failure and is reported instead of it.
    JsonValue parseObjectBody(int depth) {
        skipWhitespace();
        if (pos_ != end_ && *pos_ == '}') {
            ++pos_;
            return makeValue(JsonKind::Object, 0, {});
        }
        const std::size_t base = members_.size();
        std::size_t count = 0;
        try {
            readMembers(depth, count);
        } catch (const PatchError&) {
            if (hasDuplicateKey(base, count))
                fail("JSON 对象包含重复键。");
            throw;
        }

        JsonMember* const first = members_.data() + base;
        JsonMember* const last = first + count;
        if (!std::is_sorted(first, last, keyLess))
            sortMembers(first, last);
        if (std::adjacent_find(first, last, [](const JsonMember& a, const JsonMember& b) {
                return a.key == b.key;
            }) != last) {
            fail("JSON 对象包含重复键。");
        }
        JsonMember* block = arena_.allocate<JsonMember>(count);
        std::copy(first, last, block);
        members_.resize(base);
        JsonValue::Payload payload;
        payload.members = block;
        return makeValue(JsonKind::Object, static_cast<std::uint32_t>(count), payload);
    }

    // Reads the members of an object up to and including its '}', pushing them on members_;
    // `count` follows the number pushed, so that it is known when reading fails.
    void readMembers(int depth, std::size_t& count) {
        for (;;) {
            if (pos_ == end_ || *pos_ != '"')
                fail("JSON 对象键必须是字符串。");
            ++pos_;
            // The key goes onto the stack straight from the registers it is returned in (a
            // copy through memory would wait for the stores to land); the value follows once
            // read, as nested objects may reallocate members_ meanwhile. The member counts only
            // once its value has been read.
            const std::size_t at = members_.size();
            parseString(members_.emplace_back().key);
            skipWhitespace();
            if (pos_ == end_ || *pos_ != ':')
                fail("JSON 标点不完整。");
            ++pos_;
            skipWhitespace();
            const JsonValue value = parseValue(depth + 1);
            members_[at].value = value;
            ++count;
            skipWhitespace();
            if (pos_ == end_)
                fail("JSON 标点不完整。");
            if (*pos_ == '}') {
                ++pos_;
                return;
            }
            if (*pos_ != ',')
                fail("JSON 标点不完整。");
            ++pos_;
            skipWhitespace();
        }
    }

    // Whether two of the `count` members from members_[base] on share a key. Only used on the
    // failure path, where members of nested objects may still lie above them.
    bool hasDuplicateKey(std::size_t base, std::size_t count) const {
        std::vector<std::u16string_view> keys;
        keys.reserve(count);
        for (std::size_t i = base; i < base + count; ++i)
            keys.push_back(members_[i].key);
        std::sort(keys.begin(), keys.end());
        return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
    }

    const std::uint8_t* pos_;
    const std::uint8_t* const end_;
    Arena arena_;
    JsonDocument& document_;
    // Items of the arrays being read, innermost array last.
    std::vector<JsonValue> items_;
    // Members of the objects being read, innermost object last.
    std::vector<JsonMember> members_;
    // The text of a string with escapes or non-ASCII characters, while it is decoded.
    std::u16string scratch_;

    static constexpr std::size_t kShortTextBytes = 8;
    static constexpr int kShortTextShift = 58;  // 64 entries
    static constexpr std::size_t kNoShortText = ~std::size_t{0};
    struct ShortText {
        std::uint64_t bytes;  // the text's bytes, the first in the lowest byte
        std::size_t size;     // kNoShortText while the entry is unused
        const char16_t* text;
    };
    ShortText shortTexts_[std::size_t{1} << (64 - kShortTextShift)];
};

}  // namespace json_detail

JsonObject::JsonObject(std::span<JsonMember> members)
    : members_(members.data()), size_(members.size()) {
    if (!std::is_sorted(members.begin(), members.end(), keyLess))
        std::sort(members.begin(), members.end(), keyLess);
}

JsonDocument parseJson(std::string_view bytes) {
    if (bytes.size() > kMaxInputBytes)
        fail("JSON 文件过大。");
    JsonDocument document;
    if (!bytes.empty()) {
        // The measuring pass of the UTF-8 conversion is the validation; nothing else of the
        // conversion is needed, as strings are decoded where they stand.
        if (measureUtf8AsUtf16(bytes) == 0)
            fail("JSON 不是有效的 UTF-8。");
        if (bytes.starts_with("\xEF\xBB\xBF"))
            fail("JSON 不允许 UTF-8 BOM。");
    }
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
    json_detail::Parser parser(begin, begin + bytes.size(), document);
    parser.parseDocument();
    return document;
}

JsonObject asObject(const JsonValue& value) {
    if (value.kind() != JsonKind::Object)
        fail("JSON 字段不是对象。");
    return value.members();
}

JsonArray asArray(const JsonValue& value) {
    if (value.kind() != JsonKind::Array)
        fail("JSON 字段不是数组。");
    return value.items();
}

std::u16string_view asString(const JsonValue& value) {
    if (value.kind() != JsonKind::String)
        fail("JSON 字段不是字符串。");
    return value.text();
}

std::uint64_t asNonNegativeInteger(const JsonValue& value) {
    if (value.kind() != JsonKind::Number)
        fail("JSON 字段不是非负整数。");
    return value.number();
}

const JsonValue& requiredField(const JsonObject& members, std::u16string_view key) {
    const auto found = members.find(key);
    if (found == members.end())
        fail("JSON 缺少必需字段。");
    return found->value;
}

void checkKnownFields(const JsonObject& members,
                      std::initializer_list<std::u16string_view> allowed) {
    for (const JsonMember& member : members) {
        if (std::find(allowed.begin(), allowed.end(), member.key) == allowed.end())
            fail("JSON 包含未知字段。");
    }
}

}  // namespace dorevodar

// Strict JSON reader. The document is converted to UTF-16 once and then read in place by a
// recursive-descent parser that walks a pointer over the converted text; there is no tokenizer.
// Every rule that the input can break has its own sentence, and the first rule broken in
// reading order decides the message.
#include "core/json_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/patch_error.h"
#include "core/text.h"

namespace dorevodar {
namespace {

// Vector growth must move children rather than copy whole subtrees.
static_assert(std::is_nothrow_move_constructible_v<JsonValue>);

constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxArrayItems = 200000;
constexpr std::size_t kMaxInputBytes = 2147483647;

[[noreturn]] void fail(const char* message) {
    throw PatchError(message);
}

bool isHexDigit(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

unsigned hexValue(char16_t c) {
    if (c <= u'9')
        return static_cast<unsigned>(c - u'0');
    if (c >= u'a')
        return static_cast<unsigned>(c - u'a' + 10);
    return static_cast<unsigned>(c - u'A' + 10);
}

bool keyLess(const JsonObject::value_type& a, const JsonObject::value_type& b) {
    return a.first < b.first;
}

// Reads the UTF-16 text [begin, end). The text outlives the parser.
class Parser {
  public:
    Parser(const char16_t* begin, const char16_t* end) : pos_(begin), end_(end) {}

    JsonValue parseDocument() {
        JsonValue top;
        skipWhitespace();
        parseValue(top, 0);
        skipWhitespace();
        if (pos_ != end_)
            fail("JSON 尾部包含多余数据。");
        return top;
    }

  private:
    void skipWhitespace() {
        while (pos_ != end_ &&
               (*pos_ == u' ' || *pos_ == u'\n' || *pos_ == u'\r' || *pos_ == u'\t')) {
            ++pos_;
        }
    }

    // Fills `out` (a default JsonValue) with the value at the current position.
    void parseValue(JsonValue& out, int depth) {
        if (depth > kMaxDepth)
            fail("JSON 嵌套层级过深。");
        if (pos_ == end_)
            fail("JSON 意外结束。");
        switch (*pos_) {
            case u'"':
                ++pos_;
                out.kind = JsonKind::String;
                parseStringBody(out.text);
                return;
            case u'[':
                ++pos_;
                out.kind = JsonKind::Array;
                parseArrayBody(out.items, depth);
                return;
            case u'{':
                ++pos_;
                out.kind = JsonKind::Object;
                parseObjectBody(out.members, depth);
                return;
            case u't':
                expectLiteral(u"true");
                out.kind = JsonKind::Boolean;
                out.flag = true;
                return;
            case u'f':
                expectLiteral(u"false");
                out.kind = JsonKind::Boolean;
                return;
            case u'n':
                expectLiteral(u"null");
                out.kind = JsonKind::Null;
                return;
            default:
                if (*pos_ >= u'0' && *pos_ <= u'9') {
                    out.kind = JsonKind::Number;
                    out.number = parseNumber();
                    return;
                }
                fail("JSON 包含不支持的值。");
        }
    }

    // True when one of the four UTF-16 units packed in `word` is a quote, a backslash or a unit
    // below U+0020, the only units that end a plain run inside a string. Each test is exact
    // about whether any unit matches (borrows only disturb lanes above a matching one).
    static bool hasStringStop(std::uint64_t word) {
        constexpr std::uint64_t kOnes = 0x0001000100010001u;
        constexpr std::uint64_t kHigh = 0x8000800080008000u;
        const std::uint64_t quote = word ^ (kOnes * u'"');
        const std::uint64_t backslash = word ^ (kOnes * u'\\');
        const std::uint64_t anyZero =
            ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
        const std::uint64_t anyControl = (word - kOnes * 0x20) & ~word;
        return ((anyZero | anyControl) & kHigh) != 0;
    }

    // Advances over plain string units: four at a time while no stop is among them, then one
    // at a time up to the stop (or the end of the text).
    void skipPlainStringUnits() {
        while (end_ - pos_ >= 4) {
            std::uint64_t word;
            std::memcpy(&word, pos_, sizeof word);
            if (hasStringStop(word))
                break;
            pos_ += 4;
        }
        while (pos_ != end_ && *pos_ != u'"' && *pos_ != u'\\' && *pos_ >= 0x20)
            ++pos_;
    }

    // The following character is deliberately not examined: a container's punctuation check
    // or the end-of-text check reports whatever comes next.
    void expectLiteral(std::u16string_view literal) {
        if (static_cast<std::size_t>(end_ - pos_) < literal.size() ||
            !std::equal(literal.begin(), literal.end(), pos_)) {
            fail("JSON 字面值无效。");
        }
        pos_ += literal.size();
    }

    std::uint64_t parseNumber() {
        if (*pos_ == u'0' && pos_ + 1 != end_ && pos_[1] >= u'0' && pos_[1] <= u'9') {
            fail("JSON 数字不允许前导零。");
        }
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t value = 0;
        while (pos_ != end_ && *pos_ >= u'0' && *pos_ <= u'9') {
            const auto digit = static_cast<std::uint64_t>(*pos_ - u'0');
            // value * 10 + digit <= kMax  <=>  value <= (kMax - digit) / 10, without overflow.
            if (value > (kMax - digit) / 10)
                fail("JSON 整数超出 64 位范围。");
            value = value * 10 + digit;
            ++pos_;
        }
        if (pos_ != end_ && (*pos_ == u'.' || *pos_ == u'e' || *pos_ == u'E')) {
            fail("JSON 清单不允许浮点数。");
        }
        return value;
    }

    // Reads four hexadecimal digits of a \u escape; the position is just after the 'u'.
    char16_t parseHexQuad() {
        if (end_ - pos_ < 4)
            fail("JSON Unicode 转义不完整。");
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            if (!isHexDigit(pos_[i]))
                fail("JSON Unicode 转义包含非十六进制字符。");
            code = (code << 4) | hexValue(pos_[i]);
        }
        pos_ += 4;
        return static_cast<char16_t>(code);
    }

    // Appends the code unit(s) of a \u escape to `out`; the position is just after the 'u'.
    void parseUnicodeEscape(std::u16string& out) {
        const char16_t code = parseHexQuad();
        if (code >= 0xDC00 && code <= 0xDFFF)
            fail("JSON Unicode 低代理项没有对应高代理项。");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (end_ - pos_ < 2 || pos_[0] != u'\\' || pos_[1] != u'u') {
                fail("JSON Unicode 高代理项缺少低代理项。");
            }
            pos_ += 2;
            const char16_t low = parseHexQuad();
            if (low < 0xDC00 || low > 0xDFFF)
                fail("JSON Unicode 代理项配对无效。");
            const char16_t pair[2] = {code, low};
            out.append(pair, 2);
            return;
        }
        out.push_back(code);
    }

    // Reads a string whose opening quote has been consumed. Plain runs between escapes are
    // appended as whole ranges.
    void parseStringBody(std::u16string& out) {
        const char16_t* runStart = pos_;
        for (;;) {
            skipPlainStringUnits();
            if (pos_ == end_)
                fail("JSON 字符串没有结束引号。");
            const char16_t c = *pos_;
            if (c == u'"') {
                out.append(runStart, static_cast<std::size_t>(pos_ - runStart));
                ++pos_;
                return;
            }
            if (c < 0x20)
                fail("JSON 字符串包含控制字符。");
            // A backslash.
            out.append(runStart, static_cast<std::size_t>(pos_ - runStart));
            ++pos_;
            if (pos_ == end_)
                fail("JSON 转义不完整。");
            const char16_t selector = *pos_++;
            switch (selector) {
                case u'"':
                case u'\\':
                case u'/':
                    out.push_back(selector);
                    break;
                case u'b':
                    out.push_back(u'\b');
                    break;
                case u'f':
                    out.push_back(u'\f');
                    break;
                case u'n':
                    out.push_back(u'\n');
                    break;
                case u'r':
                    out.push_back(u'\r');
                    break;
                case u't':
                    out.push_back(u'\t');
                    break;
                case u'u':
                    parseUnicodeEscape(out);
                    break;
                default:
                    fail("JSON 包含无效转义。");
            }
            runStart = pos_;
        }
    }

    // Reads an array whose '[' has been consumed; `depth` is the array's own depth.
    void parseArrayBody(JsonArray& items, int depth) {
        skipWhitespace();
        if (pos_ != end_ && *pos_ == u']') {
            ++pos_;
            return;
        }
        for (;;) {
            // The item is built in its final place, so nothing is moved after parsing.
            parseValue(items.emplace_back(), depth + 1);
            if (items.size() > kMaxArrayItems)
                fail("JSON 数组项目过多。");
            skipWhitespace();
            if (pos_ == end_)
                fail("JSON 标点不完整。");
            if (*pos_ == u']') {
                ++pos_;
                return;
            }
            if (*pos_ != u',')
                fail("JSON 标点不完整。");
            ++pos_;
            skipWhitespace();
        }
    }

    // Reads an object whose '{' has been consumed; `depth` is the object's own depth.
    //
    // Members are collected on a stack shared by all open objects (nested objects push theirs
    // above and take them off again) and moved into one exactly sized block when the object
    // ends, so an object costs one allocation however it grows.
    //
    // Duplicate keys are found by the sort that orders the block, not member by member. That
    // gives the same answer as checking each key when it is read: if reading the object fails
    // before its end, a duplicate among the members read so far came earlier in the text than
    // the failure and is reported instead of it.
    void parseObjectBody(JsonObject& members, int depth) {
        skipWhitespace();
        if (pos_ != end_ && *pos_ == u'}') {
            ++pos_;
            return;
        }
        const std::size_t base = pending_.size();
        std::size_t count = 0;
        try {
            readMembers(depth, count);
        } catch (const PatchError&) {
            if (hasDuplicateKey(base, count))
                fail("JSON 对象包含重复键。");
            throw;
        }

        // The members are moved into the block already in key order. For the usual small
        // object, sorting a list of positions is cheaper than sorting the members themselves;
        // a large one is sorted in place, as lookups through positions would miss the cache.
        constexpr std::size_t kSortInPlaceFrom = 64;
        const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(base);
        const auto sameKey = [](const JsonObject::value_type& a, const JsonObject::value_type& b) {
            return a.first == b.first;
        };
        std::vector<JsonObject::value_type> block;
        block.reserve(count);
        if (count >= kSortInPlaceFrom || !std::is_sorted(first, pending_.end(), keyLess)) {
            if (count >= kSortInPlaceFrom) {
                std::sort(first, pending_.end(), keyLess);
                if (std::adjacent_find(first, pending_.end(), sameKey) != pending_.end()) {
                    fail("JSON 对象包含重复键。");
                }
                std::move(first, pending_.end(), std::back_inserter(block));
            } else {
                order_.clear();
                for (std::size_t i = base; i < pending_.size(); ++i)
                    order_.push_back(i);
                std::sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) {
                    return pending_[a].first < pending_[b].first;
                });
                for (std::size_t i = 1; i < order_.size(); ++i) {
                    if (pending_[order_[i - 1]].first == pending_[order_[i]].first) {
                        fail("JSON 对象包含重复键。");
                    }
                }
                for (const std::size_t i : order_)
                    block.push_back(std::move(pending_[i]));
            }
        } else {
            if (std::adjacent_find(first, pending_.end(), sameKey) != pending_.end()) {
                fail("JSON 对象包含重复键。");
            }
            std::move(first, pending_.end(), std::back_inserter(block));
        }
        pending_.erase(first, pending_.end());
        members = JsonObject(std::move(block));
    }

    // Reads the members of an object up to and including its '}', pushing them on pending_;
    // `count` follows the number pushed, so that it is known when reading fails.
    void readMembers(int depth, std::size_t& count) {
        for (;;) {
            if (pos_ == end_ || *pos_ != u'"')
                fail("JSON 对象键必须是字符串。");
            ++pos_;
            std::u16string key;
            parseStringBody(key);
            skipWhitespace();
            if (pos_ == end_ || *pos_ != u':')
                fail("JSON 标点不完整。");
            ++pos_;
            skipWhitespace();
            // The value is built outside pending_, which nested objects may reallocate.
            JsonValue value;
            parseValue(value, depth + 1);
            pending_.emplace_back(std::move(key), std::move(value));
            ++count;
            skipWhitespace();
            if (pos_ == end_)
                fail("JSON 标点不完整。");
            if (*pos_ == u'}') {
                ++pos_;
                return;
            }
            if (*pos_ != u',')
                fail("JSON 标点不完整。");
            ++pos_;
            skipWhitespace();
        }
    }

    // Whether two of the `count` members from pending_[base] on share a key. Only used on the
    // failure path, where members of nested objects may still lie above them.
    bool hasDuplicateKey(std::size_t base, std::size_t count) const {
        std::vector<std::u16string_view> keys;
        keys.reserve(count);
        for (std::size_t i = base; i < base + count; ++i)
            keys.emplace_back(pending_[i].first);
        std::sort(keys.begin(), keys.end());
        return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
    }

    const char16_t* pos_;
    const char16_t* const end_;
    // Members of the objects being read, innermost object last.
    std::vector<JsonObject::value_type> pending_;
    // Positions in pending_ of the members of the object being closed, in key order.
    std::vector<std::size_t> order_;
};

}  // namespace

JsonObject::JsonObject(std::vector<value_type> members) : members_(std::move(members)) {
    if (!std::is_sorted(members_.begin(), members_.end(), keyLess)) {
        std::sort(members_.begin(), members_.end(), keyLess);
    }
}

JsonValue parseJson(std::string_view bytes) {
    if (bytes.size() > kMaxInputBytes)
        fail("JSON 文件过大。");
    std::size_t length = 0;
    std::unique_ptr<char16_t[]> text;
    if (!bytes.empty()) {
        length = measureUtf8AsUtf16(bytes);
        if (length == 0)
            fail("JSON 不是有效的 UTF-8。");
        text = std::make_unique_for_overwrite<char16_t[]>(length);
        if (convertUtf8ToUtf16(bytes, text.get(), length) != length) {
            fail("JSON UTF-8 转换失败。");
        }
        if (text[0] == 0xFEFF)
            fail("JSON 不允许 UTF-8 BOM。");
    }
    Parser parser(text.get(), text.get() + length);
    return parser.parseDocument();
}

const JsonObject& asObject(const JsonValue& value) {
    if (value.kind != JsonKind::Object)
        fail("JSON 字段不是对象。");
    return value.members;
}

const JsonArray& asArray(const JsonValue& value) {
    if (value.kind != JsonKind::Array)
        fail("JSON 字段不是数组。");
    return value.items;
}

const std::u16string& asString(const JsonValue& value) {
    if (value.kind != JsonKind::String)
        fail("JSON 字段不是字符串。");
    return value.text;
}

std::uint64_t asNonNegativeInteger(const JsonValue& value) {
    if (value.kind != JsonKind::Number)
        fail("JSON 字段不是非负整数。");
    return value.number;
}

const JsonValue& requiredField(const JsonObject& members, std::u16string_view key) {
    const auto found = members.find(key);
    if (found == members.end())
        fail("JSON 缺少必需字段。");
    return found->second;
}

void checkKnownFields(const JsonObject& members,
                      std::initializer_list<std::u16string_view> allowed) {
    for (const auto& member : members) {
        if (std::find(allowed.begin(), allowed.end(), member.first) == allowed.end()) {
            fail("JSON 包含未知字段。");
        }
    }
}

}  // namespace dorevodar

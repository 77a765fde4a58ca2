// A deliberately plain second JSON reader for differential fuzzing: it converts the whole text to
// UTF-16 and follows the reader's rules literally, one step at a time, with an owning tree and a
// std::map per object (so a duplicate key is refused the moment it is inserted). The fuzz targets
// require the real reader to take exactly the same decisions with exactly the same messages.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/patch_error.h"
#include "core/text.h"

namespace reference {

// A single node type for every JSON kind; only the fields that match the kind are filled, and the
// rest keep their defaults.
struct Value {
    dorevodar::JsonKind kind = dorevodar::JsonKind::Null;
    // The map keeps members sorted by key, and its emplace reports a duplicate key.
    std::map<std::u16string, Value> members;
    std::vector<Value> items;
    std::u16string text;
    std::uint64_t number = 0;
    bool flag = false;
};

// at_ is a cursor into the UTF-16 text; each parsing method consumes what it reads and leaves at_
// just past it.
class Reader {
  public:
    explicit Reader(std::u16string text) : text_(std::move(text)) {}

    // For input "1 2", the first value ends at the space, whitespace is skipped, and the remaining
    // "2" triggers the trailing-data refusal.
    Value document() {
        skipWhitespace();
        Value top = value(0);
        skipWhitespace();
        if (at_ != text_.size())
            fail("JSON 尾部包含多余数据。");
        return top;
    }

  private:
    [[noreturn]] static void fail(const char* message) { throw dorevodar::PatchError(message); }

    bool atEnd() const { return at_ == text_.size(); }
    std::size_t left() const { return text_.size() - at_; }

    void skipWhitespace() {
        while (!atEnd() && (text_[at_] == u'\t' || text_[at_] == u'\n' || text_[at_] == u'\r' ||
                            text_[at_] == u' ')) {
            ++at_;
        }
    }

    // The top-level value has depth 0 and each nested item or member adds one, so 65 nested arrays
    // are accepted and the 66th opening bracket, read at depth 65, is refused.
    Value value(int depth) {
        if (depth > 64)
            fail("JSON 嵌套层级过深。");
        if (atEnd())
            fail("JSON 意外结束。");
        Value out;
        const char16_t c = text_[at_];
        if (c == u'"') {
            ++at_;
            out.kind = dorevodar::JsonKind::String;
            out.text = string();
        } else if (c == u'[') {
            ++at_;
            out.kind = dorevodar::JsonKind::Array;
            array(out, depth);
        } else if (c == u'{') {
            ++at_;
            out.kind = dorevodar::JsonKind::Object;
            object(out, depth);
        } else if (c == u't' || c == u'f' || c == u'n') {
            // substr clamps at the end of the text, so a truncated "tru" compares unequal and
            // fails instead of reading past the end.
            const std::u16string_view word = c == u't' ? u"true" : c == u'f' ? u"false" : u"null";
            if (std::u16string_view(text_).substr(at_, word.size()) != word)
                fail("JSON 字面值无效。");
            at_ += word.size();
            out.kind = c == u'n' ? dorevodar::JsonKind::Null : dorevodar::JsonKind::Boolean;
            out.flag = c == u't';
        } else if (c >= u'0' && c <= u'9') {
            out.kind = dorevodar::JsonKind::Number;
            out.number = number();
        } else {
            fail("JSON 包含不支持的值。");
        }
        return out;
    }

    std::uint64_t number() {
        // "0" alone and "0]" are accepted; "01" is refused. left() > 1 guarantees the next unit
        // exists before it is read.
        if (text_[at_] == u'0' && left() > 1 && text_[at_ + 1] >= u'0' && text_[at_ + 1] <= u'9')
            fail("JSON 数字不允许前导零。");
        std::uint64_t n = 0;
        while (!atEnd() && text_[at_] >= u'0' && text_[at_] <= u'9') {
            const std::uint64_t digit = text_[at_] - u'0';
            // n*10+digit fits exactly when n <= (max-digit)/10. With n = 1844674407370955161,
            // digit 5 passes because (max-5)/10 equals n, while digit 6 fails because (max-6)/10
            // is one less.
            if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                fail("JSON 整数超出 64 位范围。");
            n = n * 10 + digit;
            ++at_;
        }
        // A fraction or exponent right after the digits is refused here; any other following
        // character is left for the caller to judge as punctuation or trailing data.
        if (!atEnd() && (text_[at_] == u'.' || text_[at_] == u'e' || text_[at_] == u'E'))
            fail("JSON 清单不允许浮点数。");
        return n;
    }

    // Reads exactly four hex digits in either case without checking for a terminating quote; for
    // example, "00e9" yields 0xE9.
    char16_t hexQuad() {
        if (left() < 4)
            fail("JSON Unicode 转义不完整。");
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char16_t c = text_[at_ + i];
            unsigned digit;
            if (c >= u'0' && c <= u'9')
                digit = c - u'0';
            else if (c >= u'a' && c <= u'f')
                digit = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F')
                digit = c - u'A' + 10;
            else
                fail("JSON Unicode 转义包含非十六进制字符。");
            code = code * 16 + digit;
        }
        at_ += 4;
        return static_cast<char16_t>(code);
    }

    std::u16string string() {
        std::u16string out;
        for (;;) {
            if (atEnd())
                fail("JSON 字符串没有结束引号。");
            // at_ moves past the unit before it is checked, so an escape selector is read from the
            // following position.
            const char16_t c = text_[at_++];
            if (c == u'"')
                return out;
            if (c < 0x20)
                fail("JSON 字符串包含控制字符。");
            if (c != u'\\') {
                out += c;
                continue;
            }
            if (atEnd())
                fail("JSON 转义不完整。");
            const char16_t selector = text_[at_++];
            switch (selector) {
                case u'"':
                case u'\\':
                case u'/':
                    out += selector;
                    break;
                case u'b':
                    out += u'\b';
                    break;
                case u'f':
                    out += u'\f';
                    break;
                case u'n':
                    out += u'\n';
                    break;
                case u'r':
                    out += u'\r';
                    break;
                case u't':
                    out += u'\t';
                    break;
                case u'u': {
                    const char16_t code = hexQuad();
                    if (code >= 0xDC00 && code <= 0xDFFF)
                        fail("JSON Unicode 低代理项没有对应高代理项。");
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (left() < 2 || text_[at_] != u'\\' || text_[at_ + 1] != u'u')
                            fail("JSON Unicode 高代理项缺少低代理项。");
                        at_ += 2;
                        const char16_t low = hexQuad();
                        if (low < 0xDC00 || low > 0xDFFF)
                            fail("JSON Unicode 代理项配对无效。");
                        out += code;
                        out += low;
                    } else {
                        out += code;
                    }
                    break;
                }
                default:
                    fail("JSON 包含无效转义。");
            }
        }
    }

    // After a comma, value() is called directly, so "[1,]" is refused with the unsupported-value
    // message, not as punctuation.
    void array(Value& out, int depth) {
        skipWhitespace();
        if (!atEnd() && text_[at_] == u']') {
            ++at_;
            return;
        }
        for (;;) {
            out.items.push_back(value(depth + 1));
            // The count is checked after each push, so the 200001st item is the one that is
            // refused.
            if (out.items.size() > 200000)
                fail("JSON 数组项目过多。");
            skipWhitespace();
            if (atEnd())
                fail("JSON 标点不完整。");
            if (text_[at_] == u']') {
                ++at_;
                return;
            }
            if (text_[at_] != u',')
                fail("JSON 标点不完整。");
            ++at_;
            skipWhitespace();
        }
    }

    // A duplicate key is detected only after its value has been fully parsed, so an error inside
    // that value is reported first.
    void object(Value& out, int depth) {
        skipWhitespace();
        if (!atEnd() && text_[at_] == u'}') {
            ++at_;
            return;
        }
        for (;;) {
            if (atEnd() || text_[at_] != u'"')
                fail("JSON 对象键必须是字符串。");
            ++at_;
            std::u16string key = string();
            skipWhitespace();
            if (atEnd() || text_[at_] != u':')
                fail("JSON 标点不完整。");
            ++at_;
            skipWhitespace();
            Value member = value(depth + 1);
            // emplace leaves the map unchanged on a duplicate, and the refusal follows at once.
            if (!out.members.emplace(std::move(key), std::move(member)).second)
                fail("JSON 对象包含重复键。");
            skipWhitespace();
            if (atEnd())
                fail("JSON 标点不完整。");
            if (text_[at_] == u'}') {
                ++at_;
                return;
            }
            if (text_[at_] != u',')
                fail("JSON 标点不完整。");
            ++at_;
            skipWhitespace();
        }
    }

    std::u16string text_;
    std::size_t at_ = 0;
};

// Empty input skips conversion, and the reader then fails with the unexpected-end message.
inline Value parseJson(std::string_view bytes) {
    if (bytes.size() > 2147483647u)
        throw dorevodar::PatchError("JSON 文件过大。");
    std::u16string text;
    if (!bytes.empty()) {
        auto converted = dorevodar::utf8ToUtf16(bytes);
        if (!converted)
            throw dorevodar::PatchError("JSON 不是有效的 UTF-8。");
        text = std::move(*converted);
        // A leading BOM survives conversion as U+FEFF in the first unit and is refused here, not
        // by the reader.
        if (text[0] == 0xFEFF)
            throw dorevodar::PatchError("JSON 不允许 UTF-8 BOM。");
    }
    return Reader(std::move(text)).document();
}

// Whether the real reader's value equals the reference's, member by member in key order.
inline bool same(const dorevodar::JsonValue& real, const Value& expected) {
    // Every field is compared regardless of kind, so the real value's unused fields must equal the
    // reference defaults.
    if (real.kind() != expected.kind || real.text() != expected.text ||
        real.number() != expected.number || real.flag() != expected.flag ||
        real.items().size() != expected.items.size() ||
        real.members().size() != expected.members.size()) {
        return false;
    }
    for (std::size_t i = 0; i < expected.items.size(); ++i) {
        if (!same(real.items()[i], expected.items[i]))
            return false;
    }
    // Sizes are already equal, so this iterator stays in range; the real members must appear in
    // the same sorted key order.
    auto member = real.members().begin();
    for (const auto& [key, value] : expected.members) {
        if (member->key != key || !same(member->value, value))
            return false;
        ++member;
    }
    return true;
}

}  // namespace reference

// libFuzzer target for the strict JSON reader. Besides crashes and sanitizer reports it looks for
// logic faults: the reader must take the same decision with the same message as the plain
// reference reader, every accepted document must satisfy the reader's invariants, and writing the
// parsed value back out as JSON and reading it again must give the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/patch_error.h"
#include "core/text.h"
#include "reference_json.h"

namespace {

using dorevodar::JsonDocument;
using dorevodar::JsonKind;
using dorevodar::JsonValue;

constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxArrayItems = 200000;

void check(bool condition) {
    if (!condition)
        std::abort();
}

bool isValidUtf16(std::u16string_view text) {
    return text.empty() || dorevodar::measureUtf16AsUtf8(text) != 0;
}

// The value at `depth` below the top keeps to the rules of the reader.
void checkInvariants(const JsonValue& value, int depth) {
    check(depth <= kMaxDepth);
    check(value.kind() == JsonKind::Object || value.members().empty());
    check(value.kind() == JsonKind::Array || value.items().empty());
    check(value.kind() == JsonKind::String || value.text().empty());
    check(value.kind() == JsonKind::Number || value.number() == 0);
    check(value.kind() == JsonKind::Boolean || !value.flag());
    switch (value.kind()) {
        case JsonKind::Object: {
            const std::u16string_view* previous = nullptr;
            const dorevodar::JsonObject members = value.members();
            for (const auto& [key, member] : members) {
                // Strictly increasing keys: sorted by code unit and unique.
                check(previous == nullptr || *previous < key);
                check(isValidUtf16(key));
                check(members.find(key) != members.end());
                check(&members.find(key)->value == &member);
                checkInvariants(member, depth + 1);
                previous = &key;
            }
            break;
        }
        case JsonKind::Array:
            check(value.items().size() <= kMaxArrayItems);
            for (const JsonValue& item : value.items())
                checkInvariants(item, depth + 1);
            break;
        case JsonKind::String:
            check(isValidUtf16(value.text()));
            break;
        default:
            break;
    }
}

void writeEscape(char16_t unit, std::string& out) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(unit >> shift) & 0xF];
}

// Writes `text` as a JSON string; with `escapeAll`, every unit outside printable ASCII becomes a
// \u escape (surrogate pairs as two), otherwise only what must be escaped is.
void writeString(std::u16string_view text, bool escapeAll, std::string& out) {
    out += '"';
    std::size_t plainStart = 0;
    const auto flushPlain = [&](std::size_t end) {
        if (end > plainStart) {
            const auto utf8 = dorevodar::utf16ToUtf8(text.substr(plainStart, end - plainStart));
            check(utf8.has_value());
            out += *utf8;
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        const bool mustEscape = unit < 0x20 || unit == u'"' || unit == u'\\';
        if (mustEscape || (escapeAll && unit >= 0x7F)) {
            flushPlain(i);
            writeEscape(unit, out);
            plainStart = i + 1;
        }
    }
    flushPlain(text.size());
    out += '"';
}

void writeValue(const JsonValue& value, bool escapeAll, std::string& out) {
    switch (value.kind()) {
        case JsonKind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.members()) {
                if (!first)
                    out += ',';
                first = false;
                writeString(key, escapeAll, out);
                out += ':';
                writeValue(member, escapeAll, out);
            }
            out += '}';
            break;
        }
        case JsonKind::Array: {
            out += '[';
            for (std::size_t i = 0; i < value.items().size(); ++i) {
                if (i != 0)
                    out += ',';
                writeValue(value.items()[i], escapeAll, out);
            }
            out += ']';
            break;
        }
        case JsonKind::String:
            writeString(value.text(), escapeAll, out);
            break;
        case JsonKind::Number:
            out += std::to_string(value.number());
            break;
        case JsonKind::Boolean:
            out += value.flag() ? "true" : "false";
            break;
        case JsonKind::Null:
            out += "null";
            break;
    }
}

bool sameValue(const JsonValue& a, const JsonValue& b) {
    if (a.kind() != b.kind() || a.text() != b.text() || a.number() != b.number() ||
        a.flag() != b.flag() || a.items().size() != b.items().size() ||
        a.members().size() != b.members().size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.items().size(); ++i) {
        if (!sameValue(a.items()[i], b.items()[i]))
            return false;
    }
    auto other = b.members().begin();
    for (const auto& [key, member] : a.members()) {
        if (key != other->key || !sameValue(member, other->value))
            return false;
        ++other;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string expectedRefusal;
    reference::Value expected;
    try {
        expected = reference::parseJson(bytes);
    } catch (const dorevodar::PatchError& error) {
        expectedRefusal = error.what();
    }

    JsonDocument document;
    try {
        document = dorevodar::parseJson(bytes);
    } catch (const dorevodar::PatchError& error) {
        // Every refusal is one of the reader's own sentences, the one the reference chose.
        const std::string_view message = error.what();
        check(message.starts_with("JSON ") && message.ends_with("。"));
        check(error.diagnosticCode.empty());
        check(message == expectedRefusal);
        return 0;
    }
    check(expectedRefusal.empty());
    const JsonValue& value = document;
    check(reference::same(value, expected));

    // Accepted text is valid UTF-8 without a byte order mark.
    check(dorevodar::measureUtf8AsUtf16(bytes) != 0);
    check(!bytes.starts_with("\xEF\xBB\xBF"));
    checkInvariants(value, 0);

    for (const bool escapeAll : {false, true}) {
        std::string again;
        writeValue(value, escapeAll, again);
        JsonDocument reread;
        try {
            reread = dorevodar::parseJson(again);
        } catch (const dorevodar::PatchError&) {
            std::abort();
        }
        check(sameValue(value, reread.root()));
    }
    return 0;
}

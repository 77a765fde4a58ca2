// Strict JSON reader for signed manifests: a narrow subset of JSON (objects, arrays, strings,
// true/false/null, non-negative 64-bit integers), refused with a PatchError naming the rule.
//
// parseJson returns a JsonDocument, which owns every value, member and text of the document in
// a few large blocks. JsonValue, JsonObject, JsonArray and the texts are views into those
// blocks: they are cheap to copy and stay valid exactly as long as their document. A manifest
// holds hundreds of thousands of values; building and freeing them one allocation at a time
// would cost as much as reading the text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace dorevodar {

enum class JsonKind : std::uint8_t { Object, Array, String, Number, Boolean, Null };

class JsonValue;
struct JsonMember;
class JsonObject;
class JsonDocument;

// An array's items, in document order.
using JsonArray = std::span<const JsonValue>;

namespace json_detail {
class Parser;
}

// One parsed value. Only the accessor of its kind yields anything; the others give an empty or
// zero result.
class JsonValue {
  public:
    // A null value.
    constexpr JsonValue() noexcept = default;

    JsonKind kind() const noexcept { return kind_; }
    // The Boolean's value; false for every other kind.
    bool flag() const noexcept { return flag_; }
    std::uint64_t number() const noexcept {
        return kind_ == JsonKind::Number ? payload_.number : 0;
    }
    // The decoded UTF-16 text of a String.
    std::u16string_view text() const noexcept {
        return kind_ == JsonKind::String ? std::u16string_view(payload_.text, count_)
                                         : std::u16string_view();
    }
    JsonArray items() const noexcept {
        return kind_ == JsonKind::Array ? JsonArray(payload_.items, count_) : JsonArray();
    }
    JsonObject members() const noexcept;

  private:
    friend class json_detail::Parser;

    JsonKind kind_ = JsonKind::Null;
    bool flag_ = false;
    // Units of a String, items of an Array, members of an Object. The reader takes at most
    // 2,147,483,647 bytes, and no value holds more units or children than the text has bytes.
    std::uint32_t count_ = 0;
    union Payload {
        std::uint64_t number = 0;
        const char16_t* text;
        const JsonValue* items;
        const JsonMember* members;
    } payload_;
};

struct JsonMember {
    std::u16string_view key;  // decoded, escapes resolved
    JsonValue value;
};

// An object's members, ordered by key code unit by code unit as unsigned 16-bit values (a proper
// prefix sorts first); keys are unique.
class JsonObject {
  public:
    using value_type = JsonMember;
    using const_iterator = const JsonMember*;
    using iterator = const_iterator;

    constexpr JsonObject() noexcept = default;
    // members: unique keys, in any order. They are sorted in place, and the object refers to
    // them, so they must outlive it.
    explicit JsonObject(std::span<JsonMember> members);

    const_iterator begin() const noexcept { return members_; }
    const_iterator end() const noexcept { return members_ + size_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // The member stored under exactly `key`, or end().
    const_iterator find(std::u16string_view key) const noexcept {
        const const_iterator found = std::lower_bound(
            begin(), end(), key,
            [](const JsonMember& member, std::u16string_view k) { return member.key < k; });
        return found != end() && found->key == key ? found : end();
    }
    bool contains(std::u16string_view key) const noexcept { return find(key) != end(); }

  private:
    friend class JsonValue;
    friend class json_detail::Parser;

    // members: already sorted, keys unique.
    constexpr JsonObject(const JsonMember* members, std::size_t size) noexcept
        : members_(members), size_(size) {}

    const JsonMember* members_ = nullptr;
    std::size_t size_ = 0;
};

inline JsonObject JsonValue::members() const noexcept {
    return kind_ == JsonKind::Object ? JsonObject(payload_.members, count_) : JsonObject();
}

// A parsed document: its top value and the storage of everything below it. Views taken from
// it must not outlive it; for that reason a temporary document hands out none.
class JsonDocument {
  public:
    // An empty document whose top value is null.
    JsonDocument() noexcept = default;
    JsonDocument(JsonDocument&&) noexcept = default;
    JsonDocument& operator=(JsonDocument&&) noexcept = default;
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;
    ~JsonDocument() = default;

    const JsonValue& root() const& noexcept { return root_; }
    const JsonValue& root() const&& = delete;
    // So that a document can be handed to asObject and the other accessors directly.
    operator const JsonValue&() const& noexcept { return root_; }
    operator const JsonValue&() const&& = delete;

  private:
    friend class json_detail::Parser;

    JsonValue root_;
    // Moving the document moves only these pointers, so views into the blocks stay valid.
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
};

// bytes: the whole document as UTF-8. Returns the document with its top value.
JsonDocument parseJson(std::string_view bytes);

JsonObject asObject(const JsonValue& value);
JsonArray asArray(const JsonValue& value);
std::u16string_view asString(const JsonValue& value);
std::uint64_t asNonNegativeInteger(const JsonValue& value);

// The member stored under exactly `key` (case-sensitive).
const JsonValue& requiredField(const JsonObject& members, std::u16string_view key);

// Throws "JSON 包含未知字段。" at the first member, in key order, not in `allowed`.
void checkKnownFields(const JsonObject& members,
                      std::initializer_list<std::u16string_view> allowed);

}  // namespace dorevodar

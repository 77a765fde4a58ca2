// Strict JSON reader for signed manifests: a narrow subset of JSON (objects, arrays, strings,
// true/false/null, non-negative 64-bit integers), refused with a PatchError naming the rule.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorevodar {

enum class JsonKind { Object, Array, String, Number, Boolean, Null };

struct JsonValue;

// An object's members, ordered by key code unit by code unit as unsigned 16-bit values (a proper
// prefix sorts first); keys are unique. The members sit in one sorted block rather than a tree:
// a manifest holds tens of thousands of small objects, and one allocation per object instead of
// one per member is most of the cost of reading and freeing them.
class JsonObject {
  public:
    using value_type = std::pair<std::u16string, JsonValue>;
    using const_iterator = std::vector<value_type>::const_iterator;
    using iterator = const_iterator;

    // Defaulted below JsonValue: the vector's special members need the complete element type.
    JsonObject() noexcept;
    JsonObject(const JsonObject& other);
    JsonObject(JsonObject&& other) noexcept;
    JsonObject& operator=(const JsonObject& other);
    JsonObject& operator=(JsonObject&& other) noexcept;
    ~JsonObject();

    // members: keys must be unique; any order, they are sorted here.
    explicit JsonObject(std::vector<value_type> members);

    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    std::size_t size() const noexcept;
    bool empty() const noexcept;
    // The member stored under exactly `key`, or end().
    const_iterator find(std::u16string_view key) const;
    bool contains(std::u16string_view key) const;

  private:
    std::vector<value_type> members_;
};

using JsonArray = std::vector<JsonValue>;

// One parsed value; only the fields of its kind are filled, the rest stay empty or zero.
// `flag` sits next to `kind` so that no padding is wasted: a manifest holds hundreds of
// thousands of these.
struct JsonValue {
    JsonKind kind = JsonKind::Null;
    bool flag = false;
    JsonObject members;
    JsonArray items;
    std::u16string text;
    std::uint64_t number = 0;
};

inline JsonObject::JsonObject() noexcept = default;
inline JsonObject::JsonObject(const JsonObject& other) = default;
inline JsonObject::JsonObject(JsonObject&& other) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject& other) = default;
inline JsonObject& JsonObject::operator=(JsonObject&& other) noexcept = default;
inline JsonObject::~JsonObject() = default;

inline JsonObject::const_iterator JsonObject::begin() const noexcept {
    return members_.begin();
}
inline JsonObject::const_iterator JsonObject::end() const noexcept {
    return members_.end();
}
inline std::size_t JsonObject::size() const noexcept {
    return members_.size();
}
inline bool JsonObject::empty() const noexcept {
    return members_.empty();
}

inline JsonObject::const_iterator JsonObject::find(std::u16string_view key) const {
    const auto found = std::lower_bound(
        members_.begin(), members_.end(), key,
        [](const value_type& member, std::u16string_view k) { return member.first < k; });
    return found != members_.end() && found->first == key ? found : members_.end();
}

inline bool JsonObject::contains(std::u16string_view key) const {
    return find(key) != end();
}

// bytes: the whole document as UTF-8. Returns the top value.
JsonValue parseJson(std::string_view bytes);

const JsonObject& asObject(const JsonValue& value);
const JsonArray& asArray(const JsonValue& value);
const std::u16string& asString(const JsonValue& value);
std::uint64_t asNonNegativeInteger(const JsonValue& value);

// The member stored under exactly `key` (case-sensitive).
const JsonValue& requiredField(const JsonObject& members, std::u16string_view key);

// Throws "JSON 包含未知字段。" at the first member, in key order, not in `allowed`.
void checkKnownFields(const JsonObject& members,
                      std::initializer_list<std::u16string_view> allowed);

}  // namespace dorevodar

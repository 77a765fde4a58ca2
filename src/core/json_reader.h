// Strict JSON reader for signed manifests: a narrow subset of JSON (objects, arrays, strings,
// true/false/null, non-negative 64-bit integers), refused with a PatchError naming the rule.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dorevodar {

enum class JsonKind { Object, Array, String, Number, Boolean, Null };

struct JsonValue;
// Members ordered by key, code unit by code unit (a proper prefix sorts first).
using JsonObject = std::map<std::u16string, JsonValue, std::less<>>;
using JsonArray = std::vector<JsonValue>;

// One parsed value; only the fields of its kind are filled, the rest stay empty or zero.
struct JsonValue {
    JsonKind kind = JsonKind::Null;
    JsonObject members;
    JsonArray items;
    std::u16string text;
    std::uint64_t number = 0;
    bool flag = false;
};

// bytes: the whole document as UTF-8. Returns the top value.
JsonValue parseJson(std::string_view bytes);

const JsonObject& asObject(const JsonValue& value);
const JsonArray& asArray(const JsonValue& value);
const std::u16string& asString(const JsonValue& value);
std::uint64_t asNonNegativeInteger(const JsonValue& value);

// The member stored under exactly `key` (case-sensitive).
const JsonValue& requiredField(const JsonObject& members, std::u16string_view key);

// Throws "JSON 包含未知字段。" at the first member, in key order, not in `allowed`.
void checkKnownFields(const JsonObject& members, std::initializer_list<std::u16string_view> allowed);

}  // namespace dorevodar

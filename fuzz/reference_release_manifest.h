// A deliberately plain second release manifest parser for differential fuzzing, built on the
// reference JSON reader: every rule is written out literally, in the order the rules are applied,
// with plain copies and a std::set of upper-cased targets. The fuzz target requires
// parseReleaseManifest to take the same decisions, with the same messages, and to produce the
// same manifest.
#pragma once

#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "core/patch_error.h"
#include "manifest/release_manifest.h"
#include "reference_json.h"

namespace reference {

[[noreturn]] inline void refuse(const char* message) {
    throw dorevodar::PatchError(message);
}

// Upper-cases ASCII letters only; any other unit is left unchanged.
inline std::u16string upper(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return out;
}

// Takes the part before the first dot, trims its trailing spaces, and compares it without regard
// to case. "con .txt" gives "CON" and counts as a device name; "COM0" and "COM10" do not.
inline bool isDeviceName(std::u16string_view segment) {
    std::u16string_view stem = segment.substr(0, segment.find(u'.'));
    while (!stem.empty() && stem.back() == u' ')
        stem.remove_suffix(1);
    const std::u16string name = upper(stem);
    if (name == u"CON" || name == u"PRN" || name == u"AUX" || name == u"NUL")
        return true;
    return name.size() == 4 && (name.starts_with(u"COM") || name.starts_with(u"LPT")) &&
           name[3] >= u'1' && name[3] <= u'9';
}

// Refuses a leading separator or any colon, turns '/' into '\', and then checks each segment.
// "a/b.txt" becomes "a\b.txt"; "a//b" and "a/" are refused for their empty segments.
inline std::u16string normalizePath(std::u16string_view path) {
    if (path.empty() || path.size() > 1024)
        refuse("清单路径为空或过长。");
    if (path.front() == u'/' || path.front() == u'\\' || path.find(u':') != path.npos)
        refuse("清单路径不得是绝对路径、UNC 路径或 ADS。");
    std::u16string result(path);
    std::replace(result.begin(), result.end(), u'/', u'\\');
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = result.find(u'\\', start);
        const std::u16string_view segment = std::u16string_view(result).substr(
            start, end == result.npos ? result.npos : end - start);
        if (segment.empty() || segment == u"." || segment == u"..")
            refuse("清单路径包含空段、点段或上级目录。");
        if (segment.back() == u'.' || segment.back() == u' ' || isDeviceName(segment))
            refuse("清单路径包含 Windows 保留名称或尾随点/空格。");
        for (const char16_t c : segment) {
            if (c < 0x20 || std::u16string_view(u"\"*<>?|").find(c) != std::u16string_view::npos)
                refuse("清单路径包含 Windows 非法字符。");
        }
        if (end == result.npos)
            return result;
        start = end + 1;
    }
}

// Two hex digits make one byte, with the high nibble first: "0a" sets digest[0] to 0x0A because
// the '0' is multiplied by 16 when the 'a' arrives.
inline dorevodar::Sha256Digest digestOf(std::u16string_view text) {
    if (text.size() != 64)
        refuse("SHA-256 文本长度必须是 64。");
    dorevodar::Sha256Digest digest{};
    for (std::size_t i = 0; i < 64; ++i) {
        const char16_t c = text[i];
        int value;
        if (c >= u'0' && c <= u'9')
            value = c - u'0';
        else if (c >= u'a' && c <= u'f')
            value = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            value = c - u'A' + 10;
        else
            refuse("SHA-256 包含非十六进制字符。");
        digest[i / 2] = static_cast<std::uint8_t>(digest[i / 2] * 16 + value);
    }
    return digest;
}

// Refuses colons, backslashes, '?' and '#', then splits on '/'; "a//b", "a/" and "./a" are refused
// for their empty or dot pieces.
inline void checkUrl(std::u16string_view url) {
    if (url.empty() || url.size() > 2048 || url.front() == u'/' || url.front() == u'\\' ||
        url.find_first_of(u":\\?#") != url.npos) {
        refuse("文件 URL 必须是无查询参数的 CDN 相对路径。");
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = url.find(u'/', start);
        const std::u16string_view piece =
            url.substr(start, slash == url.npos ? url.npos : slash - start);
        if (piece.empty() || piece == u"." || piece == u"..")
            refuse("文件 URL 包含不安全路径段。");
        if (slash == url.npos)
            return;
        start = slash + 1;
    }
}

inline const Value& field(const Value& object, std::u16string_view key) {
    const auto found = object.members.find(std::u16string(key));
    if (found == object.members.end())
        refuse("JSON 缺少必需字段。");
    return found->second;
}

// The caller runs this before reading any field, so an unknown key is reported ahead of a missing
// or mistyped one.
inline void knownFields(const Value& object, std::initializer_list<std::u16string_view> allowed) {
    for (const auto& [key, value] : object.members) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            refuse("JSON 包含未知字段。");
    }
}

inline const Value& object(const Value& value) {
    if (value.kind != dorevodar::JsonKind::Object)
        refuse("JSON 字段不是对象。");
    return value;
}

inline const std::u16string& string(const Value& value) {
    if (value.kind != dorevodar::JsonKind::String)
        refuse("JSON 字段不是字符串。");
    return value.text;
}

inline std::uint64_t integer(const Value& value) {
    if (value.kind != dorevodar::JsonKind::Number)
        refuse("JSON 字段不是非负整数。");
    return value.number;
}

// Allows letters, digits, dot, underscore and hyphen.
inline bool identifier(std::u16string_view text, std::size_t max) {
    return !text.empty() && text.size() <= max &&
           std::all_of(text.begin(), text.end(), [](char16_t c) {
               return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
                      (c >= u'0' && c <= u'9') || c == u'.' || c == u'_' || c == u'-';
           });
}

// Checks only the length bounds and that no unit is below 0x20.
inline bool printable(std::u16string_view text, std::size_t max) {
    return !text.empty() && text.size() <= max &&
           std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= 0x20; });
}

// The order of checks decides which message is reported when several rules fail: size, JSON, root
// kind and unknown keys come first, then all field reads and types, then value rules, then files,
// and the launch name comes last.
inline dorevodar::ReleaseManifest parseReleaseManifest(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > 16777216)
        refuse("清单为空或超过 16 MiB 上限。");
    const Value document = parseJson(bytes);
    const Value& root = object(document);
    knownFields(root, {u"schemaVersion", u"releaseId", u"publishedAt", u"keyId",
                       u"minimumUpdaterVersion", u"launchExecutable", u"files"});
    dorevodar::ReleaseManifest manifest;
    manifest.schemaVersion = integer(field(root, u"schemaVersion"));
    manifest.releaseId = string(field(root, u"releaseId"));
    manifest.publishedAt = string(field(root, u"publishedAt"));
    manifest.keyId = string(field(root, u"keyId"));
    manifest.minimumUpdaterVersion = string(field(root, u"minimumUpdaterVersion"));
    // The launch path is normalized here, before the scalar value checks, but its fixed name is
    // checked only after the files.
    manifest.launchExecutable = normalizePath(string(field(root, u"launchExecutable")));
    if (manifest.schemaVersion != 1)
        refuse("不支持的清单版本。");
    if (!identifier(manifest.releaseId, 64))
        refuse("发布编号格式无效。");
    if (!printable(manifest.publishedAt, 64))
        refuse("发布时间格式无效。");
    if (manifest.keyId != u"zarn-integrity-r2")
        refuse("清单 keyId 与内嵌发布公钥不一致。");
    if (!identifier(manifest.minimumUpdaterVersion, 32))
        refuse("最低更新器版本格式无效。");
    const Value& files = field(root, u"files");
    if (files.kind != dorevodar::JsonKind::Array)
        refuse("JSON 字段不是数组。");
    if (files.items.empty() || files.items.size() > 200000)
        refuse("清单文件数量无效。");
    std::set<std::u16string> seen;
    for (const Value& entry : files.items) {
        // Called only for its check; the returned reference is discarded.
        object(entry);
        knownFields(entry, {u"action", u"path", u"url", u"size", u"sha256", u"role"});
        const std::u16string& action = string(field(entry, u"action"));
        dorevodar::ManifestFile file;
        file.path = normalizePath(string(field(entry, u"path")));
        // Reserved targets are refused before duplicates are checked, so a repeated reserved path
        // reports the reserved-name message.
        const std::u16string target = upper(file.path);
        if (target == u"TOLLANE.EXE" || target == u"TOLLANE.HELPER.EXE" ||
            target == u".ZARN-UPDATE" || target.starts_with(u".ZARN-UPDATE\\")) {
            refuse("当前清单不得更新更新器本身或内部事务目录。");
        }
        if (!seen.insert(target).second)
            refuse("清单包含重复目标路径。");
        // All four extra fields are read and type-checked before the URL, role and size rules run.
        if (action == u"replace") {
            file.action = dorevodar::FileAction::Replace;
            file.url = string(field(entry, u"url"));
            file.size = integer(field(entry, u"size"));
            file.sha256 = digestOf(string(field(entry, u"sha256")));
            file.role = string(field(entry, u"role"));
            checkUrl(file.url);
            if (!printable(file.role, 32))
                refuse("文件角色格式无效。");
            if (file.size > 1099511627776u)
                refuse("单个更新文件超过 1 TiB 安全上限。");
        } else if (action == u"delete") {
            file.action = dorevodar::FileAction::Delete;
            // Unknown keys are already refused and both action and path are present, so a size of
            // 2 means no other allowed key appears.
            if (entry.members.size() != 2)
                refuse("删除项目只能包含 action 和 path。");
        } else {
            refuse("清单包含未知文件操作。");
        }
        manifest.files.push_back(std::move(file));
    }
    if (upper(manifest.launchExecutable) != u"ZARN.EXE")
        refuse("启动程序必须固定为 Zarn.exe。");
    return manifest;
}

}  // namespace reference

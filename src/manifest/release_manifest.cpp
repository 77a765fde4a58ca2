#include "manifest/release_manifest.h"

#include <unordered_set>

#include "core/json_reader.h"
#include "core/patch_error.h"
#include "manifest/manifest_path.h"

namespace dorevodar {
namespace {

constexpr std::u16string_view kKeyId = u"zarn-integrity-r2";
constexpr std::size_t kMaxFiles = 200000;

bool isIdentifierUnit(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
           c == u'.' || c == u'_' || c == u'-';
}

bool isIdentifier(std::u16string_view text, std::size_t maxLength) {
    if (text.empty() || text.size() > maxLength)
        return false;
    for (char16_t c : text) {
        if (!isIdentifierUnit(c))
            return false;
    }
    return true;
}

// 1..maxLength units, none a control character below U+0020.
bool isPrintableText(std::u16string_view text, std::size_t maxLength) {
    if (text.empty() || text.size() > maxLength)
        return false;
    for (char16_t c : text) {
        if (c < 0x20)
            return false;
    }
    return true;
}

char16_t upperUnit(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// Hash and equality of paths as upperAscii would compare them, without building the upper-case
// copies: every entry's target goes through this set.
struct UpperAsciiHash {
    std::size_t operator()(std::u16string_view text) const noexcept {
        std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
        for (char16_t c : text)
            hash = (hash ^ upperUnit(c)) * 1099511628211ULL;
        return static_cast<std::size_t>(hash);
    }
};
struct UpperAsciiEqual {
    bool operator()(std::u16string_view a, std::u16string_view b) const noexcept {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (upperUnit(a[i]) != upperUnit(b[i]))
                return false;
        }
        return true;
    }
};

// Top-level targets that belong to the updater and its transaction state, compared ignoring
// ASCII case.
bool isReservedTarget(std::u16string_view path) {
    constexpr std::u16string_view kUpdateDir = u".ZARN-UPDATE";
    const UpperAsciiEqual same;
    if (same(path, u"TOLLANE.EXE") || same(path, u"TOLLANE.HELPER.EXE"))
        return true;
    if (same(path, kUpdateDir))
        return true;
    return path.size() > kUpdateDir.size() && same(path.substr(0, kUpdateDir.size()), kUpdateDir) &&
           path[kUpdateDir.size()] == u'\\';
}

// Moves a string member out of the parsed document, which the parser owns and discards.
std::u16string takeString(const JsonValue& value) {
    return std::move(const_cast<std::u16string&>(asString(value)));
}

}  // namespace

void checkFileUrl(std::u16string_view url) {
    const bool wellFormed = !url.empty() && url.size() <= 2048 && url.front() != u'/' &&
                            url.front() != u'\\' &&
                            url.find_first_of(u":\\?#") == std::u16string_view::npos;
    if (!wellFormed)
        throw PatchError("文件 URL 必须是无查询参数的 CDN 相对路径。");
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = url.find(u'/', start);
        const std::u16string_view piece =
            url.substr(start, slash == std::u16string_view::npos ? url.npos : slash - start);
        if (piece.empty() || piece == u"." || piece == u"..") {
            throw PatchError("文件 URL 包含不安全路径段。");
        }
        if (slash == std::u16string_view::npos)
            break;
        start = slash + 1;
    }
}

ReleaseManifest parseReleaseManifest(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kReleaseManifestMaxBytes) {
        throw PatchError("清单为空或超过 16 MiB 上限。");
    }
    JsonValue document = parseJson(bytes);
    const JsonObject& root = asObject(document);
    checkKnownFields(root, {u"schemaVersion", u"releaseId", u"publishedAt", u"keyId",
                            u"minimumUpdaterVersion", u"launchExecutable", u"files"});

    ReleaseManifest manifest;
    manifest.schemaVersion = asNonNegativeInteger(requiredField(root, u"schemaVersion"));
    manifest.releaseId = takeString(requiredField(root, u"releaseId"));
    manifest.publishedAt = takeString(requiredField(root, u"publishedAt"));
    manifest.keyId = takeString(requiredField(root, u"keyId"));
    manifest.minimumUpdaterVersion = takeString(requiredField(root, u"minimumUpdaterVersion"));
    manifest.launchExecutable =
        normalizeManifestPath(asString(requiredField(root, u"launchExecutable")));

    if (manifest.schemaVersion != 1)
        throw PatchError("不支持的清单版本。");
    if (!isIdentifier(manifest.releaseId, 64))
        throw PatchError("发布编号格式无效。");
    if (!isPrintableText(manifest.publishedAt, 64))
        throw PatchError("发布时间格式无效。");
    if (manifest.keyId != kKeyId)
        throw PatchError("清单 keyId 与内嵌发布公钥不一致。");
    if (!isIdentifier(manifest.minimumUpdaterVersion, 32)) {
        throw PatchError("最低更新器版本格式无效。");
    }

    const JsonArray& entries = asArray(requiredField(root, u"files"));
    if (entries.empty() || entries.size() > kMaxFiles)
        throw PatchError("清单文件数量无效。");

    // Views into the stored paths: the vector is reserved up front, so entries never move.
    std::unordered_set<std::u16string_view, UpperAsciiHash, UpperAsciiEqual> seen;
    seen.reserve(entries.size());
    manifest.files.reserve(entries.size());
    for (const JsonValue& entry : entries) {
        const JsonObject& members = asObject(entry);
        checkKnownFields(members, {u"action", u"path", u"url", u"size", u"sha256", u"role"});
        const std::u16string& action = asString(requiredField(members, u"action"));
        ManifestFile& file = manifest.files.emplace_back();
        file.path = normalizeManifestPath(asString(requiredField(members, u"path")));

        if (isReservedTarget(file.path)) {
            throw PatchError("当前清单不得更新更新器本身或内部事务目录。");
        }
        if (!seen.insert(file.path).second)
            throw PatchError("清单包含重复目标路径。");

        if (action == u"replace") {
            file.action = FileAction::Replace;
            file.url = takeString(requiredField(members, u"url"));
            file.size = asNonNegativeInteger(requiredField(members, u"size"));
            file.sha256 = hexToDigest(asString(requiredField(members, u"sha256")));
            file.role = takeString(requiredField(members, u"role"));
            checkFileUrl(file.url);
            if (!isPrintableText(file.role, 32))
                throw PatchError("文件角色格式无效。");
            if (file.size > kManifestFileMaxSize) {
                throw PatchError("单个更新文件超过 1 TiB 安全上限。");
            }
        } else if (action == u"delete") {
            file.action = FileAction::Delete;
            if (members.size() != 2)
                throw PatchError("删除项目只能包含 action 和 path。");
        } else {
            throw PatchError("清单包含未知文件操作。");
        }
    }

    if (upperAscii(manifest.launchExecutable) != u"ZARN.EXE") {
        throw PatchError("启动程序必须固定为 Zarn.exe。");
    }
    return manifest;
}

}  // namespace dorevodar

#include "manifest/release_manifest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/patch_error.h"
#include "core/text.h"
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

// Four UTF-16 units packed in a 64-bit word (in memory order) with the ASCII letters a-z
// upper-cased, lane by lane.
std::uint64_t upperAsciiLanes(std::uint64_t word) {
    constexpr std::uint64_t kLanes = 0x0001000100010001u;
    constexpr std::uint64_t kLow15 = 0x7FFF7FFF7FFF7FFFu;
    constexpr std::uint64_t kHigh = 0x8000800080008000u;
    // With the top bit of each lane cleared no addition carries into the next lane; a lane
    // whose unit had its top bit set holds no letter anyway.
    const std::uint64_t low = word & kLow15;
    const std::uint64_t atLeastA = low + kLanes * (0x8000 - u'a');
    const std::uint64_t aboveZ = low + kLanes * (0x8000 - u'z' - 1);
    const std::uint64_t isLower = atLeastA & ~aboveZ & ~word & kHigh;
    return word ^ (isLower >> 10);  // 0x8000 >> 10 is 0x20, the case bit
}

// A hash of `text` as upperAscii would spell it, four units at a time. Every entry's target is
// hashed, so the words go alternately to two independent chains of multiplications, which the
// processor overlaps, and are only mixed together at the end.
std::uint64_t upperAsciiHash(std::u16string_view text) {
    constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15u;
    constexpr std::uint64_t kEven = 0xBF58476D1CE4E5B9u;
    std::uint64_t even = kEven ^ text.size();
    std::uint64_t odd = kOdd;
    const char16_t* unit = text.data();
    std::size_t left = text.size();
    const auto load = [](const char16_t* from, std::size_t units) {
        std::uint64_t word = 0;
        std::memcpy(&word, from, units * sizeof(char16_t));
        return upperAsciiLanes(word);
    };
    for (; left >= 8; left -= 8, unit += 8) {
        even = (even ^ load(unit, 4)) * kEven;
        odd = (odd ^ load(unit + 4, 4)) * kOdd;
        even ^= even >> 29;
        odd ^= odd >> 32;
    }
    if (left >= 4) {
        even = (even ^ load(unit, 4)) * kEven;
        even ^= even >> 29;
        left -= 4;
        unit += 4;
    }
    if (left != 0) {
        odd = (odd ^ load(unit, left)) * kOdd;
        odd ^= odd >> 32;
    }
    std::uint64_t hash = (even ^ (odd >> 7 | odd << 57)) * 0x94D049BB133111EBu;
    return hash ^ (hash >> 31);
}

// The position of the first of `files` whose path equals, as upperAscii would compare them, the
// path of an earlier one; files.size() when there is none. hashes[i] is upperAsciiHash of
// files[i].path.
//
// One table of every target would be read at random over megabytes, missing the cache on nearly
// every entry. The targets are first spread by hash over groups small enough for a table that
// stays in the cache; each group keeps document order, so the first repeat found in a group is
// the first of that group.
std::size_t firstRepeatedTarget(const std::vector<ManifestFile>& files,
                                const std::vector<std::uint64_t>& hashes) {
    const std::size_t count = hashes.size();
    constexpr std::size_t kGroupSize = 1024;
    const int groupBits = static_cast<int>(std::bit_width(count / kGroupSize));
    const std::size_t groups = std::size_t{1} << groupBits;
    const auto groupOf = [groupBits](std::uint64_t hash) {
        return groupBits == 0 ? std::size_t{0} : static_cast<std::size_t>(hash >> (64 - groupBits));
    };

    struct Target {
        std::uint32_t tag;    // the low half of the hash
        std::uint32_t index;  // position in files
    };
    std::vector<std::size_t> starts(groups + 1, 0);
    for (const std::uint64_t hash : hashes)
        ++starts[groupOf(hash) + 1];
    for (std::size_t g = 0; g < groups; ++g)
        starts[g + 1] += starts[g];
    const auto spread = std::make_unique_for_overwrite<Target[]>(count);
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t hash = hashes[i];
        spread[next[groupOf(hash)]++] = {static_cast<std::uint32_t>(hash),
                                         static_cast<std::uint32_t>(i)};
    }

    std::size_t first = count;
    std::vector<Target> table;  // a free slot has index kFree
    constexpr std::uint32_t kFree = 0xFFFFFFFF;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t size = starts[g + 1] - starts[g];
        const std::size_t mask = std::bit_ceil(std::max<std::size_t>(size * 2, 16)) - 1;
        table.assign(mask + 1, Target{0, kFree});
        for (std::size_t k = starts[g]; k < starts[g + 1]; ++k) {
            const Target target = spread[k];
            if (target.index >= first)
                break;  // no earlier repeat can be found in this group
            for (std::size_t slot = target.tag & mask;; slot = (slot + 1) & mask) {
                Target& held = table[slot];
                if (held.index == kFree) {
                    held = target;
                    break;
                }
                if (held.tag == target.tag &&
                    equalUpperAscii(files[held.index].path, files[target.index].path)) {
                    first = target.index;
                    break;
                }
            }
            if (first == target.index)
                break;
        }
    }
    return first;
}

// Top-level targets that belong to the updater and its transaction state, compared ignoring
// ASCII case.
bool isReservedTarget(std::u16string_view path) {
    constexpr std::u16string_view kUpdater = u"TOLLANE.EXE";
    constexpr std::u16string_view kHelper = u"TOLLANE.HELPER.EXE";
    constexpr std::u16string_view kUpdateDir = u".ZARN-UPDATE";
    if (equalUpperAscii(path, kUpdater) || equalUpperAscii(path, kHelper) ||
        equalUpperAscii(path, kUpdateDir)) {
        return true;
    }
    return path.size() > kUpdateDir.size() && path[kUpdateDir.size()] == u'\\' &&
           equalUpperAscii(path.substr(0, kUpdateDir.size()), kUpdateDir);
}

// The members of one file entry, found in one walk over its keys.
struct EntryFields {
    const JsonValue* action = nullptr;
    const JsonValue* path = nullptr;
    const JsonValue* url = nullptr;
    const JsonValue* size = nullptr;
    const JsonValue* sha256 = nullptr;
    const JsonValue* role = nullptr;
};

// key: of the same length as `name`, which is compared as one block of a known size.
template <std::size_t N>
bool isKey(std::u16string_view key, const char16_t (&name)[N]) {
    return std::memcmp(key.data(), name, (N - 1) * sizeof(char16_t)) == 0;
}

// Does what checkKnownFields with the six entry keys does ("JSON 包含未知字段。" for any other
// key), and picks up the members on the way, as requiredField would find them.
EntryFields entryFields(const JsonObject& members) {
    EntryFields fields;
    for (const JsonMember& member : members) {
        const std::u16string_view key = member.key;
        const JsonValue** slot = nullptr;
        switch (key.size()) {
            case 3:
                if (isKey(key, u"url"))
                    slot = &fields.url;
                break;
            case 4:
                if (isKey(key, u"path"))
                    slot = &fields.path;
                else if (isKey(key, u"size"))
                    slot = &fields.size;
                else if (isKey(key, u"role"))
                    slot = &fields.role;
                break;
            case 6:
                if (isKey(key, u"action"))
                    slot = &fields.action;
                else if (isKey(key, u"sha256"))
                    slot = &fields.sha256;
                break;
            default:
                break;
        }
        if (slot == nullptr)
            throw PatchError("JSON 包含未知字段。");
        *slot = &member.value;
    }
    return fields;
}

// The member picked up by entryFields, as requiredField would return it.
const JsonValue& required(const JsonValue* member) {
    if (member == nullptr)
        throw PatchError("JSON 缺少必需字段。");
    return *member;
}

// Reads what follows the target of an entry, by its action.
void readEntryAction(std::u16string_view action, const EntryFields& fields, const JsonValue& entry,
                     ManifestFile& file) {
    if (action == u"replace") {
        file.action = FileAction::Replace;
        file.url = asString(required(fields.url));
        file.size = asNonNegativeInteger(required(fields.size));
        file.sha256 = hexToDigest(asString(required(fields.sha256)));
        file.role = asString(required(fields.role));
        checkFileUrl(file.url);
        if (!isPrintableText(file.role, 32))
            throw PatchError("文件角色格式无效。");
        if (file.size > kManifestFileMaxSize)
            throw PatchError("单个更新文件超过 1 TiB 安全上限。");
    } else if (action == u"delete") {
        file.action = FileAction::Delete;
        if (entry.members().size() != 2)
            throw PatchError("删除项目只能包含 action 和 path。");
    } else {
        throw PatchError("清单包含未知文件操作。");
    }
}

enum UrlUnitClass : std::uint8_t { kUrlPlain, kUrlSlash, kUrlForbidden };

// The class of every ASCII unit for checkFileUrl; units from U+0080 on are plain.
constexpr std::array<UrlUnitClass, 128> kUrlUnitClasses = [] {
    std::array<UrlUnitClass, 128> classes{};
    classes[u'/'] = kUrlSlash;
    for (const char16_t unit : {u':', u'\\', u'?', u'#'})
        classes[unit] = kUrlForbidden;
    return classes;
}();

bool isUnsafeUrlPiece(std::u16string_view piece) {
    return piece.empty() || piece == u"." || piece == u"..";
}

}  // namespace

void checkFileUrl(std::u16string_view url) {
    constexpr const char* kNotRelative = "文件 URL 必须是无查询参数的 CDN 相对路径。";
    if (url.empty() || url.size() > 2048 || url.front() == u'/' || url.front() == u'\\')
        throw PatchError(kNotRelative);
    // One pass: an unsafe piece is only remembered, since a forbidden character anywhere after
    // it still decides the message.
    bool unsafePiece = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < url.size(); ++i) {
        const char16_t unit = url[i];
        const UrlUnitClass kind = unit < kUrlUnitClasses.size() ? kUrlUnitClasses[unit] : kUrlPlain;
        if (kind == kUrlPlain)
            continue;
        if (kind == kUrlForbidden)
            throw PatchError(kNotRelative);
        unsafePiece = unsafePiece || isUnsafeUrlPiece(url.substr(start, i - start));
        start = i + 1;
    }
    if (unsafePiece || isUnsafeUrlPiece(url.substr(start)))
        throw PatchError("文件 URL 包含不安全路径段。");
}

ReleaseManifest parseReleaseManifest(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kReleaseManifestMaxBytes) {
        throw PatchError("清单为空或超过 16 MiB 上限。");
    }
    // The whole document is read before any field is judged, so a JSON error anywhere wins
    // over every rule below; the document is dropped when this function returns.
    const JsonDocument document = parseJson(bytes);
    const JsonObject root = asObject(document);
    checkKnownFields(root, {u"schemaVersion", u"releaseId", u"publishedAt", u"keyId",
                            u"minimumUpdaterVersion", u"launchExecutable", u"files"});

    ReleaseManifest manifest;
    manifest.schemaVersion = asNonNegativeInteger(requiredField(root, u"schemaVersion"));
    manifest.releaseId = asString(requiredField(root, u"releaseId"));
    manifest.publishedAt = asString(requiredField(root, u"publishedAt"));
    manifest.keyId = asString(requiredField(root, u"keyId"));
    manifest.minimumUpdaterVersion = asString(requiredField(root, u"minimumUpdaterVersion"));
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

    const JsonArray entries = asArray(requiredField(root, u"files"));
    if (entries.empty() || entries.size() > kMaxFiles)
        throw PatchError("清单文件数量无效。");

    // The entries are read in order up to the first refusal; the check for repeated targets
    // then runs over all targets read, in one pass. It stands between the reserved-target check
    // and the rest of each entry, so a repeat among the targets read wins over the refusal,
    // which came later in the entry or in a later entry.
    manifest.files.reserve(entries.size());
    std::vector<std::uint64_t> targetHashes;
    targetHashes.reserve(entries.size());
    std::exception_ptr refusal;
    for (const JsonValue& entry : entries) {
        ManifestFile& file = manifest.files.emplace_back();
        EntryFields fields;
        std::u16string_view action;
        try {
            fields = entryFields(asObject(entry));
            action = asString(required(fields.action));
            file.path = normalizeManifestPath(asString(required(fields.path)));
            if (isReservedTarget(file.path))
                throw PatchError("当前清单不得更新更新器本身或内部事务目录。");
        } catch (const PatchError&) {
            refusal = std::current_exception();
            break;
        }
        targetHashes.push_back(upperAsciiHash(file.path));
        try {
            readEntryAction(action, fields, entry, file);
        } catch (const PatchError&) {
            refusal = std::current_exception();
            break;
        }
    }
    if (firstRepeatedTarget(manifest.files, targetHashes) < targetHashes.size())
        throw PatchError("清单包含重复目标路径。");
    if (refusal)
        std::rethrow_exception(refusal);

    constexpr std::u16string_view kLaunchExecutable = u"ZARN.EXE";
    if (!equalUpperAscii(manifest.launchExecutable, kLaunchExecutable)) {
        throw PatchError("启动程序必须固定为 Zarn.exe。");
    }
    return manifest;
}

}  // namespace dorevodar

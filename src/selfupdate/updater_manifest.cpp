// Strict reading of the signed updater manifest and the release decision built on it. The
// updater and the helper both run this code on the same bytes and must reach the same verdict,
// so every rule is checked in one fixed order and the first failing rule names the message.
#include "selfupdate/updater_manifest.h"

#include <array>
#include <cstddef>

#include "core/json_reader.h"
#include "core/patch_error.h"
#include "integrity/signature.h"
#include "manifest/manifest_path.h"

namespace dorevodar {
namespace {

// parseUpdaterManifest refuses sequences above this bound and also refuses zero, so any accepted
// manifest has a sequence in 1..kMaxSequence.
constexpr std::uint64_t kMaxSequence = 9007199254740991ULL;  // 2^53 - 1
// This is the same 64 MiB as the store's kExecutableLimit; a file.size outside 1..this bound is
// refused.
constexpr std::uint64_t kMaxExecutableSize = 67108864ULL;    // 64 MiB
constexpr std::size_t kMaxReleaseIdLength = 64;
constexpr std::uint32_t kMaxVersionSegment = 65535;

// checkMemberSet requires the root object to hold exactly these nine names. Only membership and
// count matter here, not the order of the array.
constexpr std::array<std::u16string_view, 9> kRootKeys = {
    u"schemaVersion",           u"kind",        u"keyId", u"releaseId", u"sequence", u"version",
    u"minimumBootstrapVersion", u"publishedAt", u"file",
};
constexpr std::array<std::u16string_view, 4> kFileKeys = {u"path", u"url", u"size", u"sha256"};

bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// A missing or extra field changes the count, so it gets the first message. A matching count with
// an unlisted name gets the second. For example, the nine root keys with "file" renamed to "files"
// still count nine and fail as unknown.
template <std::size_t N>
void checkMemberSet(const JsonObject& members, const std::array<std::u16string_view, N>& keys) {
    if (members.size() != N) {
        throw PatchError("自更新清单字段缺失或多余。");
    }
    for (const auto& [key, value] : members) {
        bool known = false;
        for (std::u16string_view allowed : keys) {
            if (key == allowed) {
                known = true;
                break;
            }
        }
        if (!known) {
            throw PatchError("自更新清单包含未知字段。");
        }
    }
}

bool isReleaseIdChar(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || isDigit(c) || c == u'-' ||
           c == u'_';
}

// Returns the normalized form, and that form is what becomes manifest.releaseId. For example,
// "build-17_a" passes the character loop, while "rel.1" fails there because '.' is not a
// release-id character.
std::u16string checkReleaseId(std::u16string_view id) {
    const char* message = "自更新发布编号仅允许字母、数字、连字符和下划线。";
    if (id.empty() || id.size() > kMaxReleaseIdLength || id == u"." || id == u".." ||
        id.back() == u'.') {
        throw PatchError(message);
    }
    for (char16_t c : id) {
        if (!isReleaseIdChar(c)) {
            throw PatchError(message);
        }
    }
    // The character rule leaves only device names such as CON for the path rule to refuse;
    // the identifier becomes a directory and URL segment, so it must pass that rule as well.
    return normalizeManifestPath(id);
}

// Reads text[first, first + count) as decimal digits.
unsigned readTimeDigits(std::u16string_view text, std::size_t first, std::size_t count) {
    // checkPublishedAt checks that the length is 20 before calling, so every index read here is in
    // range. At most four digits are read, so the value stays below 10000.
    unsigned value = 0;
    for (std::size_t i = first; i < first + count; ++i) {
        if (!isDigit(text[i])) {
            throw PatchError("自更新发布时间无效。");
        }
        value = value * 10 + static_cast<unsigned>(text[i] - u'0');
    }
    return value;
}

// This is the Gregorian rule: year 2000 is a leap year, 1900 is not, and 2004 is.
bool isLeapYear(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned daysInMonth(unsigned year, unsigned month) {
    static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                       31, 31, 30, 31, 30, 31};
    // Callers must pass a month in 1..12, because kDays is indexed by month - 1. checkPublishedAt
    // refuses other months before calling.
    if (month == 2 && isLeapYear(year)) {
        return 29;
    }
    return kDays[month - 1];
}

// Accepts only the 20-character form YYYY-MM-DDTHH:MM:SSZ. The separators are checked first, then
// the digits in order: year, month, day, hour, minute, second. The first failing field picks the
// message.
void checkPublishedAt(std::u16string_view text) {
    if (text.size() != 20 || text[4] != u'-' || text[7] != u'-' || text[10] != u'T' ||
        text[13] != u':' || text[16] != u':' || text[19] != u'Z') {
        throw PatchError("自更新发布时间必须为 UTC 秒精度格式。");
    }
    const unsigned year = readTimeDigits(text, 0, 4);
    const unsigned month = readTimeDigits(text, 5, 2);
    const unsigned day = readTimeDigits(text, 8, 2);
    // Year 0 is refused, but any year from 1 to 9999 is accepted.
    if (year == 0 || month == 0 || month > 12) {
        throw PatchError("自更新日期无效。");
    }
    const char* outOfRange = "自更新日期或时间超出范围。";
    // For example, day 29 in month 2 of year 1900 exceeds the 28 days from daysInMonth and is
    // refused.
    if (day == 0 || day > daysInMonth(year, month)) {
        throw PatchError(outOfRange);
    }
    if (readTimeDigits(text, 11, 2) > 23) {
        throw PatchError(outOfRange);
    }
    if (readTimeDigits(text, 14, 2) > 59) {
        throw PatchError(outOfRange);
    }
    if (readTimeDigits(text, 17, 2) > 59) {
        throw PatchError(outOfRange);
    }
}

}  // namespace

UpdaterVersion parseUpdaterVersion(std::u16string_view text) {
    std::array<std::uint32_t, 3> parts{};
    std::size_t pos = 0;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const std::size_t start = pos;
        std::uint32_t value = 0;
        for (; pos < text.size() && text[pos] != u'.'; ++pos) {
            if (!isDigit(text[pos])) {
                throw PatchError("更新器版本含有非数字字符。");
            }
            const auto digit = static_cast<std::uint32_t>(text[pos] - u'0');
            // Checked digit by digit, so the value can never overflow whatever the length.
            if (value * 10 + digit > kMaxVersionSegment) {
                throw PatchError("更新器版本分段超出范围。");
            }
            value = value * 10 + digit;
        }
        // Non-digit and range errors are raised inside the loop, so they take priority over the
        // empty-segment and leading-zero check made here.
        const std::size_t length = pos - start;
        if (length == 0 || (length >= 2 && text[start] == u'0')) {
            throw PatchError("更新器版本包含空段或前导零。");
        }
        parts[index] = value;
        if (index < 2) {
            if (pos == text.size()) {
                throw PatchError("更新器版本必须包含三段。");
            }
            ++pos;  // the "." after the segment
        } else if (pos != text.size()) {
            throw PatchError("更新器版本段数过多。");
        }
    }
    return UpdaterVersion{parts[0], parts[1], parts[2]};
}

// Rules run in a fixed order. Size comes first, then JSON shape, then the exact key set, then
// identity fields, release id, time, sequence, the two versions, the file object, and finally the
// URL. The first failure decides the message, so the updater and the helper report the same one.
UpdaterManifest parseUpdaterManifest(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kUpdaterManifestMaxBytes) {
        throw PatchError("自更新清单为空或超过 64 KiB。");
    }
    // The root and the nested file object are each checked for an exact key set before any field
    // is read from them.
    const JsonDocument document = parseJson(bytes);
    const JsonObject& root = asObject(document);
    checkMemberSet(root, kRootKeys);

    // Each identity field is read only once the previous one matched, so a wrong schema is
    // reported as a mismatch even when the later fields have the wrong type.
    const char* identityMismatch = "自更新清单协议、用途或发布身份不匹配。";
    if (asNonNegativeInteger(requiredField(root, u"schemaVersion")) != 1) {
        throw PatchError(identityMismatch);
    }
    if (asString(requiredField(root, u"kind")) != u"zarn-updater") {
        throw PatchError(identityMismatch);
    }
    if (asString(requiredField(root, u"keyId")) != u"zarn-integrity-r2") {
        throw PatchError(identityMismatch);
    }

    UpdaterManifest manifest;
    manifest.releaseId = checkReleaseId(asString(requiredField(root, u"releaseId")));

    const std::u16string_view publishedAt = asString(requiredField(root, u"publishedAt"));
    checkPublishedAt(publishedAt);
    manifest.publishedAt = publishedAt;

    // A negative or non-integer value fails inside asNonNegativeInteger. Zero and values above
    // 2^53 - 1 fail here.
    manifest.sequence = asNonNegativeInteger(requiredField(root, u"sequence"));
    if (manifest.sequence < 1 || manifest.sequence > kMaxSequence) {
        throw PatchError("自更新发布序号超出安全整数范围。");
    }

    manifest.version = parseUpdaterVersion(asString(requiredField(root, u"version")));
    manifest.minimumBootstrapVersion =
        parseUpdaterVersion(asString(requiredField(root, u"minimumBootstrapVersion")));

    const JsonObject& file = asObject(requiredField(root, u"file"));
    checkMemberSet(file, kFileKeys);
    if (asString(requiredField(file, u"path")) != u"Tollane.exe") {
        throw PatchError("自更新只允许替换固定的 Tollane.exe。");
    }
    manifest.size = asNonNegativeInteger(requiredField(file, u"size"));
    if (manifest.size < 1 || manifest.size > kMaxExecutableSize) {
        throw PatchError("自更新 EXE 超过允许大小或为空。");
    }
    // The digest is parsed before the URL check, because the expected URL is built from its hex
    // form.
    manifest.sha256 = hexToDigest(asString(requiredField(file, u"sha256")));

    // The address is fully determined by the identifier and the digest, so a manifest cannot
    // point at content other than the one it names; the digest is spelled in upper case.
    const std::u16string hex = digestToHex(manifest.sha256);
    // For example, releaseId "build-17" allows only "releases/updater/build-17/Tollane.<HEX>.exe"
    // or "releases/updater/build-17/<HEX>/Tollane.exe", where <HEX> is digestToHex of file.sha256.
    const std::u16string prefix = u"releases/updater/" + manifest.releaseId + u"/";
    const std::u16string_view url = asString(requiredField(file, u"url"));
    if (url != prefix + u"Tollane." + hex + u".exe" && url != prefix + hex + u"/Tollane.exe") {
        throw PatchError("自更新内容 URL 与发布编号或哈希不一致。");
    }
    manifest.url = url;
    return manifest;
}

// Delegates with the built-in release key, so both overloads share a single verification path.
UpdaterManifest verifyAndParseUpdaterManifest(std::string_view bytes, std::string_view signature) {
    return verifyAndParseUpdaterManifest(bytes, signature, builtinReleasePublicKey());
}

UpdaterManifest verifyAndParseUpdaterManifest(std::string_view bytes, std::string_view signature,
                                              std::span<const std::uint8_t> publicKeyBlob) {
    // The signature is checked over the raw bytes before any parsing. An empty or oversized
    // manifest also gets the signature message and code DL-I001, not the size message used by
    // parseUpdaterManifest.
    if (bytes.empty() || bytes.size() > kUpdaterManifestMaxBytes ||
        !verifyManifestSignature(bytes, signature, publicKeyBlob)) {
        throw PatchError("自更新清单签名无效，已阻止使用。", u"DL-I001");
    }
    return parseUpdaterManifest(bytes);
}

// Compares all eight UpdaterManifest fields, so two manifests that differ only in publishedAt or
// url count as different releases.
bool sameUpdaterRelease(const UpdaterManifest& a, const UpdaterManifest& b) {
    return a.sequence == b.sequence && a.releaseId == b.releaseId &&
           a.publishedAt == b.publishedAt && a.version == b.version &&
           a.minimumBootstrapVersion == b.minimumBootstrapVersion && a.url == b.url &&
           a.size == b.size && a.sha256 == b.sha256;
}

// Version gates come first, then replay checks against the committed record, then the failed
// record, then the outcome. For example, if committed has sequence 5, a candidate with sequence 4
// is refused as a replay. An identical candidate with sequence 5 passes and becomes AlreadyCurrent
// when the running size and digest match.
ReleaseDecision decideUpdaterRelease(const UpdaterManifest& candidate,
                                     const std::optional<UpdaterManifest>& committed,
                                     const std::optional<UpdaterManifest>& failed,
                                     const UpdaterVersion& currentVersion,
                                     std::uint64_t currentSize, const Sha256Digest& currentDigest) {
    if (currentVersion < candidate.minimumBootstrapVersion) {
        throw PatchError("此自更新包需要更高版本的引导程序，请先人工升级。");
    }
    if (candidate.version < currentVersion) {
        throw PatchError("CDN 更新器版本低于当前程序，请等待正式版本发布后重试。");
    }
    if (committed) {
        if (candidate.sequence < committed->sequence) {
            throw PatchError("拒绝回放旧的自更新发布序号。");
        }
        if (candidate.sequence == committed->sequence &&
            !sameUpdaterRelease(candidate, *committed)) {
            throw PatchError("相同自更新序号对应了不同的发布内容。");
        }
    }
    if (failed) {
        if (candidate.sequence < failed->sequence) {
            throw PatchError("CDN 发布序号低于已验证的失败发布，请稍后重试。");
        }
        if (candidate.sequence == failed->sequence && !sameUpdaterRelease(candidate, *failed)) {
            throw PatchError("失败发布的序号被重复用于不同内容，请生成新的发布序号。");
        }
    }
    // This outcome is tested before PreviouslyFailed. A running executable that equals the failed
    // release therefore reports AlreadyCurrent.
    if (currentSize == candidate.size && currentDigest == candidate.sha256) {
        return ReleaseDecision::AlreadyCurrent;
    }
    // A failed record with an equal sequence reaches this line only when it is identical to the
    // candidate, because differing content was refused above.
    if (failed && failed->sequence == candidate.sequence) {
        return ReleaseDecision::PreviouslyFailed;
    }
    return ReleaseDecision::Install;
}

}  // namespace dorevodar

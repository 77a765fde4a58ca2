// Feeds arbitrary bytes to the updater manifest parser. A refusal must be a PatchError; an
// accepted manifest must satisfy every rule the parser promises, or the fuzzer aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/patch_error.h"
#include "integrity/sha256.h"
#include "selfupdate/updater_manifest.h"

namespace {

// Aborts instead of throwing, so the fuzzer records the failing input as a crash.
void require(bool condition) {
    if (!condition)
        std::abort();
}

bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// Accepts 1 to 64 units, each an ASCII letter, digit, hyphen or underscore; a dot or any non-ASCII
// unit fails.
bool validReleaseId(const std::u16string& id) {
    if (id.empty() || id.size() > 64)
        return false;
    for (char16_t c : id) {
        const bool allowed = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || isDigit(c) ||
                             c == u'-' || c == u'_';
        if (!allowed)
            return false;
    }
    return true;
}

// First checks the shape: each '0' in the pattern stands for any digit, and every other character
// must match exactly. Then it range-checks the numeric fields. The day is not checked against the
// month, so a 31st day passes in any month.
bool validPublishedAt(const std::u16string& text) {
    if (text.size() != 20)
        return false;
    constexpr std::u16string_view kShape = u"0000-00-00T00:00:00Z";
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] == u'0' ? !isDigit(text[i]) : text[i] != kShape[i])
            return false;
    }
    // The shape check has already proved that every unit read here is a digit, so a four-digit
    // field stays within 9999.
    auto number = [&](std::size_t first, std::size_t count) {
        unsigned value = 0;
        for (std::size_t i = first; i < first + count; ++i)
            value = value * 10 + (text[i] - u'0');
        return value;
    };
    const unsigned month = number(5, 2);
    return number(0, 4) > 0 && month >= 1 && month <= 12 && number(8, 2) >= 1 &&
           number(8, 2) <= 31 && number(11, 2) <= 23 && number(14, 2) <= 59 && number(17, 2) <= 59;
}

bool validVersion(const dorevodar::UpdaterVersion& v) {
    return v.major <= 65535 && v.minor <= 65535 && v.patch <= 65535;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    dorevodar::UpdaterManifest m;
    try {
        m = dorevodar::parseUpdaterManifest(bytes);
    } catch (const dorevodar::PatchError&) {
        return 0;
    }
    // Acceptance must imply that the input length was within the parser's byte limit.
    require(size >= 1 && size <= dorevodar::kUpdaterManifestMaxBytes);
    require(validReleaseId(m.releaseId));
    require(validPublishedAt(m.publishedAt));
    require(m.sequence >= 1 && m.sequence <= 9007199254740991ULL);
    require(m.size >= 1 && m.size <= 67108864ULL);
    require(validVersion(m.version) && validVersion(m.minimumBootstrapVersion));

    // The URL must follow one of exactly two layouts, both built from the release id and the hex
    // digest.
    const std::u16string hex = dorevodar::digestToHex(m.sha256);
    const std::u16string prefix = u"releases/updater/" + m.releaseId + u"/";
    require(m.url == prefix + u"Tollane." + hex + u".exe" ||
            m.url == prefix + hex + u"/Tollane.exe");

    // The updater and the helper must agree on the same bytes: a second reading is identical.
    require(dorevodar::sameUpdaterRelease(m, dorevodar::parseUpdaterManifest(bytes)));
    return 0;
}

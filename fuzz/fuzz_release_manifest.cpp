// Feeds arbitrary bytes to the release manifest parser. Refusals are expected; a crash, a
// sanitizer report, a broken invariant of an accepted manifest, or any difference from the plain
// reference parser (decision, message or parsed manifest) is a fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/patch_error.h"
#include "core/text.h"
#include "manifest/manifest_path.h"
#include "manifest/release_manifest.h"
#include "reference_release_manifest.h"

namespace {

// Compares every scalar field and then each file entry by position, so two manifests with the same
// files in a different order count as different.
bool sameManifest(const dorevodar::ReleaseManifest& a, const dorevodar::ReleaseManifest& b) {
    if (a.schemaVersion != b.schemaVersion || a.releaseId != b.releaseId ||
        a.publishedAt != b.publishedAt || a.keyId != b.keyId ||
        a.minimumUpdaterVersion != b.minimumUpdaterVersion ||
        a.launchExecutable != b.launchExecutable || a.files.size() != b.files.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        const dorevodar::ManifestFile& x = a.files[i];
        const dorevodar::ManifestFile& y = b.files[i];
        if (x.action != y.action || x.path != y.path || x.url != y.url || x.size != y.size ||
            x.sha256 != y.sha256 || x.role != y.role) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dorevodar;
    // Both parsers read this same view of the input bytes, so any disagreement comes from the
    // parsers themselves.
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string expectedRefusal;
    ReleaseManifest expected;
    try {
        // The reference parser runs first; if it refuses, its message is kept, and an empty
        // message afterwards means it accepted.
        expected = reference::parseReleaseManifest(bytes);
    } catch (const PatchError& error) {
        expectedRefusal = error.what();
    }

    ReleaseManifest manifest;
    try {
        manifest = parseReleaseManifest(bytes);
    } catch (const PatchError& error) {
        // When the real parser refuses, the reference must have refused with exactly the same
        // message text; any other outcome aborts.
        if (expectedRefusal != error.what())
            std::abort();
        return 0;
    }
    // When the real parser accepts, the reference must also have accepted and produced a
    // field-for-field equal manifest.
    if (!expectedRefusal.empty() || !sameManifest(manifest, expected))
        std::abort();
    if (manifest.schemaVersion != 1 || manifest.files.empty() || manifest.files.size() > 200000 ||
        upperAscii(manifest.launchExecutable) != u"ZARN.EXE") {
        std::abort();
    }
    std::unordered_set<std::u16string> seen;
    for (const ManifestFile& file : manifest.files) {
        if (normalizeManifestPath(file.path) != file.path)
            std::abort();
        // Paths are compared after ASCII upper-casing, so "a\b.txt" and "A\B.TXT" count as the
        // same target and abort here.
        if (!seen.insert(upperAscii(file.path)).second)
            std::abort();
        if (file.action == FileAction::Replace) {
            checkFileUrl(file.url);  // must not throw for an accepted entry
            if (file.size > kManifestFileMaxSize || file.role.empty() || file.role.size() > 32) {
                std::abort();
            }
        } else if (!file.url.empty() || file.size != 0 || !file.role.empty() ||
                   file.sha256 != Sha256Digest{}) {
            std::abort();
        }
    }
    return 0;
}

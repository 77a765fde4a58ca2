// Feeds arbitrary bytes to the release manifest parser. Refusals are expected; a crash, a
// sanitizer report or a broken invariant of an accepted manifest is a fault.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "core/patch_error.h"
#include "manifest/manifest_path.h"
#include "manifest/release_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dorevodar;
    ReleaseManifest manifest;
    try {
        manifest =
            parseReleaseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const PatchError&) {
        return 0;
    }
    if (manifest.schemaVersion != 1 || manifest.files.empty() || manifest.files.size() > 200000 ||
        upperAscii(manifest.launchExecutable) != u"ZARN.EXE") {
        std::abort();
    }
    std::unordered_set<std::u16string> seen;
    for (const ManifestFile& file : manifest.files) {
        if (normalizeManifestPath(file.path) != file.path)
            std::abort();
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

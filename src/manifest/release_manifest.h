// The signed description of a game release ("manifest.json"), validated field by field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "integrity/sha256.h"

namespace dorevodar {

enum class FileAction : std::int32_t { Replace = 0, Delete = 1 };

struct ManifestFile {
    FileAction action = FileAction::Replace;
    std::u16string path;  // normalised, "\" separators
    std::u16string url;   // CDN-relative; empty for Delete
    std::uint64_t size = 0;
    Sha256Digest sha256{};
    std::u16string role;
};

struct ReleaseManifest {
    std::uint64_t schemaVersion = 0;
    std::u16string releaseId;
    std::u16string publishedAt;
    std::u16string keyId;
    std::u16string minimumUpdaterVersion;
    std::u16string launchExecutable;  // normalised
    std::vector<ManifestFile> files;  // document order
};

inline constexpr std::size_t kReleaseManifestMaxBytes = 16777216;
inline constexpr std::uint64_t kManifestFileMaxSize = 1099511627776ULL;

// bytes: the manifest as served, after its signature has been verified.
ReleaseManifest parseReleaseManifest(std::string_view bytes);
// url: the "url" of a replace entry; must be a safe CDN-relative path without a query.
void checkFileUrl(std::u16string_view url);

}  // namespace dorevodar

// The updater's own release channel: the signed updater manifest, updater versions, and the
// release decision that refuses downgrades and replays.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "integrity/sha256.h"

namespace dorevodar {

struct UpdaterVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    friend auto operator<=>(const UpdaterVersion&, const UpdaterVersion&) = default;
};

struct UpdaterManifest {
    std::u16string releaseId;
    std::u16string publishedAt;
    std::uint64_t sequence = 0;
    UpdaterVersion version;
    UpdaterVersion minimumBootstrapVersion;
    std::u16string url;
    std::uint64_t size = 0;
    Sha256Digest sha256{};
};

enum class ReleaseDecision { AlreadyCurrent, Install, PreviouslyFailed };

inline constexpr std::size_t kUpdaterManifestMaxBytes = 65536;

// text: three dot-separated decimal segments, each 0..65535 without leading zeros.
UpdaterVersion parseUpdaterVersion(std::u16string_view text);
// bytes: the updater manifest document.
UpdaterManifest parseUpdaterManifest(std::string_view bytes);
// bytes, signature: as fetched; the signature is checked against the built-in key first.
UpdaterManifest verifyAndParseUpdaterManifest(std::string_view bytes, std::string_view signature);
// The same against the given public key blob (the publisher's tool checks with other keys).
UpdaterManifest verifyAndParseUpdaterManifest(std::string_view bytes, std::string_view signature,
                                              std::span<const std::uint8_t> publicKeyBlob);
bool sameUpdaterRelease(const UpdaterManifest& a, const UpdaterManifest& b);
// candidate: the release on offer; committed, failed: the stored records, if any; the current
// version, size and digest describe the running updater executable.
ReleaseDecision decideUpdaterRelease(const UpdaterManifest& candidate,
                                     const std::optional<UpdaterManifest>& committed,
                                     const std::optional<UpdaterManifest>& failed,
                                     const UpdaterVersion& currentVersion,
                                     std::uint64_t currentSize, const Sha256Digest& currentDigest);

}  // namespace dorevodar

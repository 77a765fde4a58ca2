// Detached manifest signatures: RSASSA-PKCS1-v1_5 with SHA-256, 384 bytes, checked against an
// RSA public key stored as a 411-byte public key blob (six little-endian 32-bit header fields
// "RSA1", bit length 3072, exponent length 3, modulus length 384, 0, 0; then the 3-byte
// exponent and the 384-byte modulus, both big-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dorevodar {

inline constexpr std::size_t kReleasePublicKeyBlobSize = 411;
inline constexpr std::size_t kManifestSignatureSize = 384;

// The release public key built into the programs.
std::span<const std::uint8_t, kReleasePublicKeyBlobSize> builtinReleasePublicKey();

// True exactly when `signature` is a valid signature of `manifest` under the built-in key.
bool verifyManifestSignature(std::string_view manifest, std::string_view signature);
// The same against the given key blob (the publisher's tool checks with other keys).
bool verifyManifestSignature(std::string_view manifest, std::string_view signature,
                             std::span<const std::uint8_t> publicKeyBlob);

}  // namespace dorevodar

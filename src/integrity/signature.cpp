#include "integrity/signature.h"

#include "core/patch_error.h"
#include "integrity/crypto_failure.h"
#include "integrity/sha256.h"
#include "platform/crypto.h"

namespace dorevodar {
namespace {

using integrity_detail::throwOnCryptoFailure;

constexpr std::uint32_t kRsaPublicMagic = 0x31415352;  // "RSA1" read as little-endian
constexpr std::uint32_t kModulusBits = 3072;
constexpr std::size_t kExponentSize = 3;
constexpr std::size_t kModulusSize = 384;
constexpr std::size_t kHeaderSize = 6 * 4;

struct PublicKey {
    std::span<const std::uint8_t> exponent;
    std::span<const std::uint8_t> modulus;
};

std::uint32_t readLe32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// Accepts exactly the one key shape the programs carry; anything else is not our key.
PublicKey parsePublicKeyBlob(std::span<const std::uint8_t> blob) {
    static_assert(kHeaderSize + kExponentSize + kModulusSize == kReleasePublicKeyBlobSize);
    const auto invalid = [] { return PatchError("无法导入更新清单公钥。"); };
    if (blob.size() != kReleasePublicKeyBlobSize)
        throw invalid();
    if (readLe32(blob, 0) != kRsaPublicMagic || readLe32(blob, 4) != kModulusBits ||
        readLe32(blob, 8) != kExponentSize || readLe32(blob, 12) != kModulusSize ||
        readLe32(blob, 16) != 0 || readLe32(blob, 20) != 0) {
        throw invalid();
    }
    const PublicKey key{blob.subspan(kHeaderSize, kExponentSize),
                        blob.subspan(kHeaderSize + kExponentSize, kModulusSize)};
    // The header promises a 3072-bit modulus: its top bit must be set.
    if ((key.modulus[0] & 0x80) == 0)
        throw invalid();
    return key;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool verifyManifestSignature(std::string_view manifest, std::string_view signature) {
    return verifyManifestSignature(manifest, signature, builtinReleasePublicKey());
}

bool verifyManifestSignature(std::string_view manifest, std::string_view signature,
                             std::span<const std::uint8_t> publicKeyBlob) {
    // A signature of any other length cannot be ours; answering before any cryptography keeps
    // this answer available even when the cryptography service is not.
    if (signature.size() != kManifestSignatureSize)
        return false;
    const PublicKey key = parsePublicKeyBlob(publicKeyBlob);
    const Sha256Digest digest = sha256OfBuffer(manifest);
    bool valid = false;
    throwOnCryptoFailure(platform::rsaPkcs1Sha256Verify(key.modulus, key.exponent, digest,
                                                        bytesOf(signature), valid));
    return valid;
}

}  // namespace dorevodar

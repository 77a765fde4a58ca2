// Release keys for publishers: RSA 3072 key pairs, the 411-byte public key blob the programs
// embed, and detached RSASSA-PKCS1-v1_5 SHA-256 signatures. Failures throw PatchError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorevodar::publisher {

// The refusal of a private key file that holds no usable RSA PEM private key.
inline constexpr char kInvalidPrivateKey[] = "发布私钥不是有效的 RSA PEM 私钥。";

struct ReleaseKeyPair {
    std::string privatePem;              // PKCS#8 PEM
    std::vector<std::uint8_t> publicBlob;  // 411 bytes
};

// A new RSA 3072 key pair with public exponent 65537 (3 bytes).
ReleaseKeyPair generateReleaseKeyPair();
// privatePem: a PEM private key of the stored form (3072 bits, 3-byte exponent).
std::vector<std::uint8_t> publicBlobFromPrivatePem(std::string_view privatePem);
// privatePem: the signing key; data: the exact bytes to sign. Returns the 384-byte signature.
std::string signDetached(std::string_view privatePem, std::string_view data);

}  // namespace dorevodar::publisher

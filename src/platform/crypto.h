// Cryptography service: SHA-256 and RSA PKCS#1 v1.5 verification. The portable code turns the
// status values into the program's own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace dorevodar::platform {

enum class CryptoStatus {
    Ok,
    ProviderUnavailable,  // the algorithm provider cannot be opened
    WorkAreaUnavailable,  // the context's work area size cannot be read
    ContextFailed,        // the hash object cannot be created
    UpdateFailed,
    FinishFailed,
    KeyImportFailed,
};

// One running SHA-256 computation; owns its context and releases it on scope exit.
class Sha256Context {
public:
    Sha256Context();
    Sha256Context(const Sha256Context&) = delete;
    Sha256Context& operator=(const Sha256Context&) = delete;
    ~Sha256Context();

    CryptoStatus start();
    CryptoStatus update(const void* data, std::size_t size);
    // out: receives the 32-byte digest.
    CryptoStatus finish(std::span<std::uint8_t, 32> out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Verifies `signature` over the SHA-256 `digest` with PKCS#1 v1.5 padding naming SHA-256, under
// the RSA public key of big-endian `modulus` and `exponent`. Returns Ok and sets `valid`; any
// verification failure is valid == false. KeyImportFailed when the key cannot be built.
CryptoStatus rsaPkcs1Sha256Verify(std::span<const std::uint8_t> modulus,
                                  std::span<const std::uint8_t> exponent,
                                  std::span<const std::uint8_t, 32> digest,
                                  std::span<const std::uint8_t> signature, bool& valid);

// Fills `out` from the system's preferred cryptographically secure random generator; false when
// it cannot deliver.
bool secureRandomBytes(std::span<std::uint8_t> out);

}  // namespace dorevodar::platform

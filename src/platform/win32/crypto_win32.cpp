// Windows implementation of the cryptography service with CNG (BCrypt): SHA-256 through a hash
// object in a work area of the provider's stated size, RSA PKCS#1 v1.5 verification with a
// public key imported as a BCRYPT_RSAPUBLIC_BLOB, and the system's preferred random generator.
// The status values name the BCrypt step that failed.
#include "platform/win32/win32_support.h"

#include <bcrypt.h>

#include "platform/win32/bcrypt_handles.h"

#include <algorithm>
#include <vector>

#include "platform/crypto.h"

namespace dorevodar::platform {
namespace {

using win32::AlgorithmProvider;
using win32::KeyHandle;

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

// Big-endian number without its leading zero bytes.
std::span<const std::uint8_t> withoutLeadingZeros(std::span<const std::uint8_t> number) {
    std::size_t skip = 0;
    while (skip < number.size() && number[skip] == 0)
        ++skip;
    return number.subspan(skip);
}

}  // namespace

struct Sha256Context::State {
    std::unique_ptr<AlgorithmProvider> provider;
    std::vector<unsigned char> workArea;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool running = false;

    void destroyHash() {
        if (hash != nullptr)
            ::BCryptDestroyHash(hash);
        hash = nullptr;
    }
    ~State() { destroyHash(); }
};

Sha256Context::Sha256Context() : state_(std::make_unique<State>()) {}

Sha256Context::~Sha256Context() = default;

CryptoStatus Sha256Context::start() {
    state_->running = false;
    state_->destroyHash();
    if (!state_->provider) {
        auto provider = std::make_unique<AlgorithmProvider>(BCRYPT_SHA256_ALGORITHM);
        if (provider->get() == nullptr)
            return CryptoStatus::ProviderUnavailable;
        state_->provider = std::move(provider);
    }
    DWORD objectLength = 0;
    ULONG got = 0;
    if (!succeeded(::BCryptGetProperty(state_->provider->get(), BCRYPT_OBJECT_LENGTH,
                                       reinterpret_cast<PUCHAR>(&objectLength), sizeof objectLength,
                                       &got, 0)) ||
        got != sizeof objectLength)
        return CryptoStatus::WorkAreaUnavailable;
    state_->workArea.assign(objectLength, 0);
    if (!succeeded(::BCryptCreateHash(state_->provider->get(), &state_->hash,
                                      state_->workArea.data(), objectLength, nullptr, 0, 0))) {
        state_->hash = nullptr;
        return CryptoStatus::ContextFailed;
    }
    state_->running = true;
    return CryptoStatus::Ok;
}

CryptoStatus Sha256Context::update(const void* data, std::size_t size) {
    if (!state_->running)
        return CryptoStatus::UpdateFailed;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // BCryptHashData takes at most 4 GiB - 1 at once.
    while (size > 0) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        if (!succeeded(::BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), chunk, 0))) {
            // A digest that missed bytes must never be finished into a result.
            state_->running = false;
            return CryptoStatus::UpdateFailed;
        }
        bytes += chunk;
        size -= chunk;
    }
    return CryptoStatus::Ok;
}

CryptoStatus Sha256Context::finish(std::span<std::uint8_t, 32> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    if (!state_->running)
        return CryptoStatus::FinishFailed;
    state_->running = false;
    const NTSTATUS status =
        ::BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
    state_->destroyHash();
    if (!succeeded(status)) {
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        return CryptoStatus::FinishFailed;
    }
    return CryptoStatus::Ok;
}

CryptoStatus rsaPkcs1Sha256Verify(std::span<const std::uint8_t> modulus,
                                  std::span<const std::uint8_t> exponent,
                                  std::span<const std::uint8_t, 32> digest,
                                  std::span<const std::uint8_t> signature, bool& valid) {
    valid = false;
    AlgorithmProvider provider(BCRYPT_RSA_ALGORITHM);
    if (provider.get() == nullptr)
        return CryptoStatus::ProviderUnavailable;

    // The same refusals on every platform: no zero modulus, no even one, no even or zero
    // exponent, no exponent at least as large as the modulus.
    const auto n = withoutLeadingZeros(modulus);
    const auto e = withoutLeadingZeros(exponent);
    if (n.empty() || e.empty() || (n.back() & 1) == 0 || (e.back() & 1) == 0 ||
        e.size() > n.size() ||
        (e.size() == n.size() && !std::lexicographical_compare(e.begin(), e.end(), n.begin(), n.end())) ||
        n.size() > 2048)
        return CryptoStatus::KeyImportFailed;

    std::vector<unsigned char> blob(sizeof(BCRYPT_RSAKEY_BLOB) + e.size() + n.size());
    auto* header = reinterpret_cast<BCRYPT_RSAKEY_BLOB*>(blob.data());
    header->Magic = BCRYPT_RSAPUBLIC_MAGIC;
    header->BitLength = static_cast<ULONG>(n.size() * 8);
    header->cbPublicExp = static_cast<ULONG>(e.size());
    header->cbModulus = static_cast<ULONG>(n.size());
    header->cbPrime1 = 0;
    header->cbPrime2 = 0;
    std::copy(e.begin(), e.end(), blob.begin() + sizeof(BCRYPT_RSAKEY_BLOB));
    std::copy(n.begin(), n.end(), blob.begin() + sizeof(BCRYPT_RSAKEY_BLOB) + e.size());

    KeyHandle key;
    if (!succeeded(::BCryptImportKeyPair(provider.get(), nullptr, BCRYPT_RSAPUBLIC_BLOB,
                                         key.out(), blob.data(), static_cast<ULONG>(blob.size()),
                                         0)))
        return CryptoStatus::KeyImportFailed;

    // From here on every failure counts as "not signed by this key": the signature is untrusted
    // input and the caller only needs to know whether it holds.
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    std::vector<unsigned char> hash(digest.begin(), digest.end());
    std::vector<unsigned char> sig(signature.begin(), signature.end());
    if (sig.empty())
        return CryptoStatus::Ok;
    valid = succeeded(::BCryptVerifySignature(key.get(), &padding, hash.data(),
                                              static_cast<ULONG>(hash.size()), sig.data(),
                                              static_cast<ULONG>(sig.size()), BCRYPT_PAD_PKCS1));
    return CryptoStatus::Ok;
}

bool secureRandomBytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 20));
        if (!succeeded(::BCryptGenRandom(nullptr, out.data() + done, chunk,
                                         BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        done += chunk;
    }
    return true;
}

}  // namespace dorevodar::platform

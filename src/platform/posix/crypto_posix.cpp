// OpenSSL 3 implementation of the cryptography service: SHA-256 through EVP digests, and RSA
// PKCS#1 v1.5 verification with a public key assembled from a raw modulus and exponent.
//
// Every OpenSSL object is held by a unique_ptr, so nothing leaks on an early return. Each entry
// point sets a mark on the thread's OpenSSL error queue and pops back to it on the way out: the
// failures we report as status values must not linger in the queue and surface later in
// unrelated code (libcurl's TLS layer reads the same queue).
//
// EVP sizes its digest contexts itself, so there is no work-area size to query and this backend
// never reports WorkAreaUnavailable.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "platform/crypto.h"

namespace dorevodar::platform {
namespace {

struct Free {
    void operator()(EVP_MD* p) const { EVP_MD_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Drops whatever OpenSSL queued on this thread during the guard's lifetime.
class ErrorQueueScope {
  public:
    ErrorQueueScope() { ERR_set_mark(); }
    ErrorQueueScope(const ErrorQueueScope&) = delete;
    ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
    ~ErrorQueueScope() { ERR_pop_to_mark(); }
};

// Fetching by name (rather than EVP_sha256()) makes a missing provider visible here, as a
// status, instead of as a failure somewhere inside the first update.
Owned<EVP_MD> fetchSha256() {
    return Owned<EVP_MD>(EVP_MD_fetch(nullptr, "SHA256", nullptr));
}

Owned<BIGNUM> bignumOf(std::span<const std::uint8_t> bigEndian) {
    if (bigEndian.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return {};
    return Owned<BIGNUM>(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
}

}  // namespace

struct Sha256Context::State {
    Owned<EVP_MD> md;
    Owned<EVP_MD_CTX> ctx;
    bool running = false;
};

Sha256Context::Sha256Context() : state_(std::make_unique<State>()) {}

Sha256Context::~Sha256Context() = default;

CryptoStatus Sha256Context::start() {
    ErrorQueueScope errors;
    state_->running = false;
    if (!state_->md) {
        state_->md = fetchSha256();
        if (!state_->md)
            return CryptoStatus::ProviderUnavailable;
    }
    if (!state_->ctx) {
        state_->ctx.reset(EVP_MD_CTX_new());
        if (!state_->ctx)
            return CryptoStatus::ContextFailed;
    }
    if (EVP_DigestInit_ex2(state_->ctx.get(), state_->md.get(), nullptr) != 1) {
        return CryptoStatus::ContextFailed;
    }
    state_->running = true;
    return CryptoStatus::Ok;
}

CryptoStatus Sha256Context::update(const void* data, std::size_t size) {
    if (!state_->running)
        return CryptoStatus::UpdateFailed;
    if (size == 0)
        return CryptoStatus::Ok;
    ErrorQueueScope errors;
    if (EVP_DigestUpdate(state_->ctx.get(), data, size) != 1) {
        // A digest that missed bytes must never be finished into a result.
        state_->running = false;
        return CryptoStatus::UpdateFailed;
    }
    return CryptoStatus::Ok;
}

CryptoStatus Sha256Context::finish(std::span<std::uint8_t, 32> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    if (!state_->running)
        return CryptoStatus::FinishFailed;
    state_->running = false;
    ErrorQueueScope errors;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &length) != 1 || length != out.size()) {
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
    ErrorQueueScope errors;

    Owned<EVP_MD> md = fetchSha256();
    Owned<EVP_PKEY_CTX> importer(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!md || !importer)
        return CryptoStatus::ProviderUnavailable;

    // OpenSSL accepts nearly any pair of numbers as an RSA public key; a zero modulus or an
    // even or zero exponent cannot be a real key, so refuse them as an import failure.
    Owned<BIGNUM> n = bignumOf(modulus);
    Owned<BIGNUM> e = bignumOf(exponent);
    if (!n || !e || BN_is_zero(n.get()) || !BN_is_odd(n.get()) || !BN_is_odd(e.get()) ||
        BN_cmp(e.get(), n.get()) >= 0) {
        return CryptoStatus::KeyImportFailed;
    }
    Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return CryptoStatus::KeyImportFailed;
    }
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
    EVP_PKEY* rawKey = nullptr;
    if (!params || EVP_PKEY_fromdata_init(importer.get()) != 1 ||
        EVP_PKEY_fromdata(importer.get(), &rawKey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        EVP_PKEY_free(rawKey);
        return CryptoStatus::KeyImportFailed;
    }
    Owned<EVP_PKEY> key(rawKey);

    Owned<EVP_PKEY_CTX> verifier(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!verifier)
        return CryptoStatus::ProviderUnavailable;
    // From here on every failure counts as "not signed by this key": the signature is untrusted
    // input and the caller only needs to know whether it holds.
    if (EVP_PKEY_verify_init(verifier.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(verifier.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(verifier.get(), md.get()) != 1) {
        return CryptoStatus::Ok;
    }
    valid = EVP_PKEY_verify(verifier.get(), signature.data(), signature.size(), digest.data(),
                            digest.size()) == 1;
    return CryptoStatus::Ok;
}

bool secureRandomBytes(std::span<std::uint8_t> out) {
    // OpenSSL's generator is seeded from the kernel's and reseeds itself; RAND_bytes fails
    // rather than hand out bytes it cannot vouch for.
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t chunk = std::min<std::size_t>(out.size() - done, 1 << 20);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1)
            return false;
        done += chunk;
    }
    return true;
}

}  // namespace dorevodar::platform

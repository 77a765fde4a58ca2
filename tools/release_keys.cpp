/*
 * Makes, reads and uses RSA release keys with OpenSSL 3. generateReleaseKeyPair creates a 3072-bit
 * key, writes it as unencrypted PEM and builds the public blob from the same key.
 * publicBlobFromPrivatePem and signDetached first parse a PEM through readPrivateKey, which
 * accepts only RSA keys. blobOf is where the size rules are checked, so each public blob it
 * returns is 411 bytes. OpenSSL objects live in Owned handles, which free them on every return and
 * every throw.
 */
#include "release_keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "core/patch_error.h"

namespace dorevodar::publisher {
namespace {

// One deleter for every OpenSSL type used here; overload resolution picks the matching free
// function.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// The public blob's header records these sizes; a 3-byte exponent holds 65537, which is 01 00 01.
constexpr int kModulusBits = 3072;
constexpr std::size_t kModulusBytes = 384;
constexpr std::size_t kExponentBytes = 3;

Owned<EVP_PKEY> readPrivateKey(std::string_view pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw PatchError("无法读取发布私钥。");
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // A key of any other type, such as EC, gets the same refusal as text that is not a private key
    // at all.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        throw PatchError(kInvalidPrivateKey);
    }
    return key;
}

void putLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> blobOf(const EVP_PKEY* key) {
    BIGNUM* rawN = nullptr;
    BIGNUM* rawE = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &rawN) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &rawE) != 1) {
        // Neither number is owned yet, so rawN is freed by hand in case only the exponent read
        // failed.
        BN_free(rawN);
        throw PatchError("无法读取发布密钥参数。");
    }
    Owned<BIGNUM> n(rawN);
    Owned<BIGNUM> e(rawE);
    if (BN_num_bits(n.get()) != kModulusBits || BN_num_bytes(e.get()) != kExponentBytes) {
        throw PatchError("发布密钥必须是 3072 位 RSA 密钥，公钥指数为 3 字节。");
    }
    std::vector<std::uint8_t> blob;
    // The header is six little-endian 32-bit fields, 24 bytes: magic, bit length, exponent size,
    // modulus size and two zero prime sizes. Then come 3 + 384 bytes, 411 in all.
    blob.reserve(411);
    for (char c : {'R', 'S', 'A', '1'}) blob.push_back(static_cast<std::uint8_t>(c));
    putLe32(blob, kModulusBits);
    putLe32(blob, kExponentBytes);
    putLe32(blob, kModulusBytes);
    putLe32(blob, 0);
    putLe32(blob, 0);
    const std::size_t header = blob.size();
    blob.resize(header + kExponentBytes + kModulusBytes);
    // Both numbers are written big-endian and left-padded with zeros to their fixed widths.
    BN_bn2binpad(e.get(), blob.data() + header, kExponentBytes);
    BN_bn2binpad(n.get(), blob.data() + header + kExponentBytes, kModulusBytes);
    return blob;
}

}  // namespace

ReleaseKeyPair generateReleaseKeyPair() {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    Owned<EVP_PKEY> key;
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kModulusBits) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        throw PatchError("无法生成发布密钥对。");
    }
    key.reset(raw);
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        throw PatchError("无法写出发布私钥。");
    }
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied into the string before bio is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return ReleaseKeyPair{std::string(data, static_cast<std::size_t>(length)), blobOf(key.get())};
}

std::vector<std::uint8_t> publicBlobFromPrivatePem(std::string_view privatePem) {
    return blobOf(readPrivateKey(privatePem).get());
}

std::string signDetached(std::string_view privatePem, std::string_view data) {
    Owned<EVP_PKEY> key = readPrivateKey(privatePem);
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // Sized to the key's modulus, which is 384 bytes for the 3072-bit keys made here;
    // EVP_DigestSign then stores the actual length.
    std::string signature(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())), '\0');
    std::size_t length = signature.size();
    // SHA-256 with PKCS#1 v1.5 padding; the padding is set on the key context that
    // EVP_DigestSignInit hands back through pctx.
    if (!ctx ||
        EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        throw PatchError("无法生成清单签名。");
    }
    signature.resize(length);
    return signature;
}

}  // namespace dorevodar::publisher

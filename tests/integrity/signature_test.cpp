/*
 * Tests verifyManifestSignature, which checks a detached signature over manifest bytes against an
 * RSA public key. The key comes either as a byte blob or, in the two-argument form, is the key
 * built into the program. A suite-wide key pair from the publisher helpers signs the test
 * manifests, and a second pair supplies foreign signatures. A bad signature must make the call
 * return false, while an unusable key blob must raise the import error, unless the signature's
 * length has already decided the result.
 */
#include "integrity/signature.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#endif

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "integrity/sha256.h"
#include "release_keys.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

using testing::patchErrorOf;

// The exact error text expected for every key blob that cannot be imported.
const char* const kImportMessage = "无法导入更新清单公钥。";

// On Windows the fixture signatures were made over these exact bytes, and the scheme test asserts
// that the manifest file still equals them.
const std::string kManifest =
    R"({"schema":1,"release":"2024.05.1","files":[{"path":"Zarn.exe","size":1024}]})";

#ifndef _WIN32
// Signs the `digestMd` digest of `data` with `padding`, naming `signatureMd` to the padding (none:
// the bare digest is padded without a DigestInfo). Used to prove that only PKCS#1 v1.5 with a
// SHA-256 DigestInfo is accepted.
std::string signWith(const std::string& privatePem, const std::string& data, const EVP_MD* digestMd,
                     int padding, const EVP_MD* signatureMd) {
    // Reads the private key from the PEM text in memory. Each unique_ptr frees its OpenSSL object
    // when the function returns, on every path.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    // Sized for a 384-byte signature. length carries the buffer size in and the written size out.
    std::string signature(384, '\0');
    std::size_t length = signature.size();
    // The checks short-circuit left to right, so the key and context are tested before they are
    // used. On any failure the test is marked failed and an empty string is returned, and the
    // caller's size assertion then stops that case.
    if (!key || !ctx ||
        EVP_Digest(data.data(), data.size(), digest, &digestSize, digestMd, nullptr) != 1 ||
        EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
        (signatureMd != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), signatureMd) != 1) ||
        EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                      digest, digestSize) != 1) {
        ADD_FAILURE() << "OpenSSL could not make the test signature";
        return {};
    }
    // Trims to the length OpenSSL wrote, so a short result shows up in the size check.
    signature.resize(length);
    return signature;
}
#endif

class ManifestSignature : public ::testing::Test {
  protected:
    // RSA 3072 key generation is slow; one pair (and a stranger's) serves the whole suite.
    static void SetUpTestSuite() {
        key_ = new publisher::ReleaseKeyPair(publisher::generateReleaseKeyPair());
        otherKey_ = new publisher::ReleaseKeyPair(publisher::generateReleaseKeyPair());
    }
    static void TearDownTestSuite() {
        delete key_;
        delete otherKey_;
        key_ = otherKey_ = nullptr;
    }

    // Verifies against the suite's own key; tests that need any other key call
    // verifyManifestSignature directly.
    static bool verify(std::string_view manifest, std::string_view signature) {
        return verifyManifestSignature(manifest, signature, key_->publicBlob);
    }

    static publisher::ReleaseKeyPair* key_;
    static publisher::ReleaseKeyPair* otherKey_;
};

publisher::ReleaseKeyPair* ManifestSignature::key_ = nullptr;
publisher::ReleaseKeyPair* ManifestSignature::otherKey_ = nullptr;

TEST_F(ManifestSignature, AcceptsTheSignatureOfTheExactBytes) {
    const std::string signature = publisher::signDetached(key_->privatePem, kManifest);
    // kManifestSignatureSize is the only length verification accepts, as the wrong-length test
    // shows.
    ASSERT_EQ(signature.size(), kManifestSignatureSize);
    EXPECT_TRUE(verify(kManifest, signature));
    // The empty manifest has a valid signature of its own, and that signature does not carry over
    // to other bytes.
    const std::string empty = publisher::signDetached(key_->privatePem, "");
    EXPECT_TRUE(verify("", empty));
    EXPECT_FALSE(verify(kManifest, empty));
}

TEST_F(ManifestSignature, RejectsAnyChangeToTheManifest) {
    const std::string signature = publisher::signDetached(key_->privatePem, kManifest);
    // Flips the lowest bit of the first, middle and last byte; a single changed bit anywhere must
    // fail.
    for (const std::size_t index : {std::size_t{0}, kManifest.size() / 2, kManifest.size() - 1}) {
        std::string changed = kManifest;
        changed[index] ^= 0x01;
        EXPECT_FALSE(verify(changed, signature)) << "byte " << index;
    }
    EXPECT_FALSE(verify(kManifest + "\n", signature));
    // Appending a NUL makes the std::string one byte longer, and the string_view keeps that byte,
    // so the signed length is part of what is checked.
    EXPECT_FALSE(verify(kManifest + '\0', signature));
    EXPECT_FALSE(verify(kManifest.substr(0, kManifest.size() - 1), signature));
}

TEST_F(ManifestSignature, RejectsDamagedSignatures) {
    const std::string signature = publisher::signDetached(key_->privatePem, kManifest);
    // Flips bit 0x40 at the first, a middle and the last of the 384 signature bytes.
    for (const std::size_t index : {std::size_t{0}, std::size_t{200}, std::size_t{383}}) {
        std::string damaged = signature;
        damaged[index] ^= 0x40;
        EXPECT_FALSE(verify(kManifest, damaged)) << "byte " << index;
    }
    // Numbers at or above the modulus and the zero signature are refused, not errors.
    EXPECT_FALSE(verify(kManifest, std::string(384, '\xFF')));
    EXPECT_FALSE(verify(kManifest, std::string(384, '\0')));
}

TEST_F(ManifestSignature, WrongLengthIsFalseBeforeTheKeyIsLookedAt) {
    const std::string signature = publisher::signDetached(key_->privatePem, kManifest);
    // A leading zero byte leaves the signature's numeric value unchanged, so a length check that
    // stripped leading zeros would accept it. It must be refused like the others.
    const std::string wrongLengths[] = {signature.substr(0, 383), signature + '\0',
                                        '\0' + signature, std::string()};
    // Ten zero bytes cannot be imported, so the checks below pass only if the length is tested
    // before the blob is parsed.
    const std::vector<std::uint8_t> brokenBlob(10, 0);
    for (const std::string& candidate : wrongLengths) {
        EXPECT_FALSE(verify(kManifest, candidate)) << candidate.size() << " bytes";
        // Even an unusable key raises no error: the length alone decides.
        EXPECT_FALSE(verifyManifestSignature(kManifest, candidate, brokenBlob))
            << candidate.size() << " bytes";
    }
}

TEST_F(ManifestSignature, RejectsSignaturesOfAnotherKey) {
    const std::string foreign = publisher::signDetached(otherKey_->privatePem, kManifest);
    EXPECT_FALSE(verify(kManifest, foreign));
    // The foreign signature is well formed under its own key, so its rejection above comes from
    // the key mismatch alone.
    EXPECT_TRUE(verifyManifestSignature(kManifest, foreign, otherKey_->publicBlob));
}

#ifdef _WIN32
// The Windows build has no OpenSSL: the build host's made a key and the other schemes'
// signatures of scheme_manifest.json (kManifest's bytes).
TEST(ManifestSignatureSchemes, RejectsOtherPaddingsAndDigests) {
    // The paths to the fixture directory and to the manifest file come from build definitions.
    const std::string fixtures = TOLLANE_TEST_SCHEME_FIXTURES;
    const std::string manifest = testing::readFile(TOLLANE_TEST_SCHEME_MANIFEST);
    // Guards that the fixture signatures were made over the same bytes as kManifest.
    ASSERT_EQ(manifest, kManifest);
    const std::string blobBytes = testing::readFile(fixtures + "/release-public.blob");
    const std::vector<std::uint8_t> blob(blobBytes.begin(), blobBytes.end());
    const struct {
        const char* file;
        bool valid;
    } schemes[] = {
        // The accepted scheme, made the same way, shows that the fixtures are sound.
        {"sha256.sig", true},       // PKCS#1 v1.5 with SHA-256
        {"sha512.sig", false},      // PKCS#1 v1.5 with SHA-512
        {"sha1.sig", false},        // PKCS#1 v1.5 with SHA-1
        {"bare-sha256.sig", false}, // SHA-256 without DigestInfo
        {"pss-sha256.sig", false},  // PSS with SHA-256
    };
    for (const auto& scheme : schemes) {
        const std::string signature = testing::readFile(fixtures + "/" + scheme.file);
        // Every fixture has the accepted length, so a false result can come only from the scheme.
        ASSERT_EQ(signature.size(), kManifestSignatureSize) << scheme.file;
        EXPECT_EQ(verifyManifestSignature(manifest, signature, blob), scheme.valid) << scheme.file;
    }
}
#else
TEST_F(ManifestSignature, RejectsOtherPaddingsAndDigests) {
    const struct {
        const EVP_MD* digestMd;
        int padding;
        const EVP_MD* signatureMd;
        bool valid;
        const char* what;
    } schemes[] = {
        // The accepted scheme, made here by hand, shows that this helper signs correctly.
        {EVP_sha256(), RSA_PKCS1_PADDING, EVP_sha256(), true, "PKCS#1 v1.5 with SHA-256"},
        {EVP_sha512(), RSA_PKCS1_PADDING, EVP_sha512(), false, "PKCS#1 v1.5 with SHA-512"},
        {EVP_sha1(), RSA_PKCS1_PADDING, EVP_sha1(), false, "PKCS#1 v1.5 with SHA-1"},
        {EVP_sha256(), RSA_PKCS1_PADDING, nullptr, false, "SHA-256 without DigestInfo"},
        {EVP_sha256(), RSA_PKCS1_PSS_PADDING, EVP_sha256(), false, "PSS with SHA-256"},
    };
    for (const auto& scheme : schemes) {
        const std::string signature = signWith(key_->privatePem, kManifest, scheme.digestMd,
                                               scheme.padding, scheme.signatureMd);
        // All the schemes yield a 384-byte signature, so the size check keeps length out of the
        // verdict. signWith returns an empty string on any OpenSSL failure, which stops the case
        // here.
        ASSERT_EQ(signature.size(), kManifestSignatureSize) << scheme.what;
        EXPECT_EQ(verify(kManifest, signature), scheme.valid) << scheme.what;
    }
}
#endif

TEST_F(ManifestSignature, BadKeyBlobsGiveTheImportMessage) {
    const std::string signature = publisher::signDetached(key_->privatePem, kManifest);
    const std::vector<std::uint8_t>& good = key_->publicBlob;
    // The labels of the length cases below, one byte short and one byte long, put this size at 411
    // bytes.
    ASSERT_EQ(good.size(), kReleasePublicKeyBlobSize);
    // Copies the good blob with one byte replaced, so each case changes a single header field or
    // value.
    const auto withByte = [&](std::size_t index, std::uint8_t value) {
        std::vector<std::uint8_t> blob = good;
        blob[index] = value;
        return blob;
    };
    struct Case {
        std::vector<std::uint8_t> blob;
        const char* what;
    };
    std::vector<std::uint8_t> evenModulus = good;
    // The modulus is stored big-endian at the end of the blob, so the low bit of the last byte is
    // the modulus's parity.
    evenModulus.back() &= 0xFE;
    std::vector<std::uint8_t> zeroExponent = good;
    // Zeroes the three exponent bytes at offsets 24 to 26.
    std::fill(zeroExponent.begin() + 24, zeroExponent.begin() + 27, 0);
    // Each case breaks one rule the import checks: the total size, a header field at the offset
    // shown, the top modulus byte at offset 27 (which leaves fewer than 3072 bits), modulus
    // parity, or a zero exponent.
    const Case cases[] = {
        {{}, "empty"},
        {std::vector<std::uint8_t>(good.begin(), good.end() - 1), "410 bytes"},
        {[&] {
             auto blob = good;
             blob.push_back(0);
             return blob;
         }(),
         "412 bytes"},
        {withByte(3, '2'), "private key magic RSA2"},
        {withByte(5, 0x08), "bit length 2048"},
        {withByte(8, 4), "exponent length 4"},
        {withByte(13, 0x00), "modulus length 256"},
        {withByte(16, 1), "first prime length"},
        {withByte(20, 1), "second prime length"},
        {withByte(27, 0x00), "modulus shorter than 3072 bits"},
        {evenModulus, "even modulus"},
        {zeroExponent, "zero exponent"},
    };
    for (const Case& c : cases) {
        // The signature has the right length, so verification must raise the import error here
        // rather than return false.
        EXPECT_EQ(patchErrorOf([&] { verifyManifestSignature(kManifest, signature, c.blob); }),
                  kImportMessage)
            << c.what;
    }
}

TEST_F(ManifestSignature, BuiltinKeyAcceptsReleasesSignedWithTheBuildKey) {
    // Empty when the build carries a configured release key, whose private half the tests do not
    // have.
    const std::string privatePath = TOLLANE_DEV_PRIVATE_KEY;
    if (privatePath.empty()) {
        GTEST_SKIP() << "this build carries a configured release key; its private half is not here";
    }
    const std::string privatePem = testing::readFile(privatePath);
    // Derives the public blob from the development private key and requires it to equal the
    // built-in key byte for byte.
    const std::vector<std::uint8_t> blob = publisher::publicBlobFromPrivatePem(privatePem);
    const auto builtin = builtinReleasePublicKey();
    ASSERT_TRUE(std::equal(blob.begin(), blob.end(), builtin.begin(), builtin.end()));

    const std::string signature = publisher::signDetached(privatePem, kManifest);
    // The two-argument form verifies against the built-in key.
    EXPECT_TRUE(verifyManifestSignature(kManifest, signature));
    EXPECT_FALSE(verifyManifestSignature(kManifest + "\n", signature));
    // A signature one byte short is refused by its length, as it would be under any key.
    EXPECT_FALSE(verifyManifestSignature(kManifest, signature.substr(1)));
}

TEST_F(ManifestSignature, BuiltinKeyRejectsSignaturesOfOtherKeys) {
    const std::string foreign = publisher::signDetached(key_->privatePem, kManifest);
    // Shows first that the signature is valid under the suite key, so the false below comes only
    // from the built-in key being a different key.
    ASSERT_TRUE(verify(kManifest, foreign));
    EXPECT_FALSE(verifyManifestSignature(kManifest, foreign));
}

}  // namespace
}  // namespace dorevodar

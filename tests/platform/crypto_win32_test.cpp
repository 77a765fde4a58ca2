// BCrypt behind platform/crypto.h and the Windows release keys behind release_keys.h, checked
// against known digests and against the signature that OpenSSL made on the build host with the
// build's release key.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "release_keys.h"
#include "support/test_support.h"

namespace dorevodar::platform {
namespace {

using Digest = std::array<std::uint8_t, 32>;

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Digest sha256(const std::string& data) {
    Sha256Context context;
    Digest digest{};
    EXPECT_EQ(context.start(), CryptoStatus::Ok);
    EXPECT_EQ(context.update(data.data(), data.size()), CryptoStatus::Ok);
    EXPECT_EQ(context.finish(digest), CryptoStatus::Ok);
    return digest;
}

TEST(BCryptSha256, KnownDigests) {
    struct Case {
        std::string data;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(sha256(c.data)), c.digest) << c.data.size() << " bytes";
}

TEST(BCryptSha256, ChunkedUpdatesRestartAndMisuse) {
    std::string data(200000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    Sha256Context context;
    Digest digest{};
    // Misuse before a start, and a restart in the middle of a computation.
    EXPECT_EQ(context.update("x", 1), CryptoStatus::UpdateFailed);
    EXPECT_EQ(context.finish(digest), CryptoStatus::FinishFailed);
    ASSERT_EQ(context.start(), CryptoStatus::Ok);
    ASSERT_EQ(context.update("junk", 4), CryptoStatus::Ok);
    ASSERT_EQ(context.start(), CryptoStatus::Ok);
    std::size_t offset = 0;
    for (const std::size_t chunk : {1u, 63u, 64u, 65u, 0u, 4096u, 100000u}) {
        ASSERT_EQ(context.update(data.data() + offset, chunk), CryptoStatus::Ok);
        offset += chunk;
    }
    ASSERT_EQ(context.update(data.data() + offset, data.size() - offset), CryptoStatus::Ok);
    ASSERT_EQ(context.finish(digest), CryptoStatus::Ok);
    EXPECT_EQ(digest, sha256(data));
    // A finished computation takes no more bytes until it is started again.
    EXPECT_EQ(context.update("x", 1), CryptoStatus::UpdateFailed);
    EXPECT_EQ(context.finish(digest), CryptoStatus::FinishFailed);
    EXPECT_EQ(digest, Digest{});
}

// The build's release key pair, made by OpenSSL on the build host, and OpenSSL's signature of
// the fixture message.
struct OpenSslFixture {
    std::string privatePem = testing::readFile(TOLLANE_TEST_PRIVATE_KEY);
    std::string publicBlob = testing::readFile(TOLLANE_TEST_PUBLIC_BLOB);
    std::string message = testing::readFile(TOLLANE_TEST_SIGNED_MESSAGE);
    std::string signature = testing::readFile(TOLLANE_TEST_OPENSSL_SIGNATURE);

    std::span<const std::uint8_t> exponent() const { return bytes(publicBlob).subspan(24, 3); }
    std::span<const std::uint8_t> modulus() const { return bytes(publicBlob).subspan(27, 384); }
};

TEST(BCryptRsa, VerifiesTheSignatureOpenSslMadeAndNothingElse) {
    const OpenSslFixture fixture;
    ASSERT_EQ(fixture.publicBlob.size(), 411u);
    ASSERT_EQ(fixture.signature.size(), 384u);
    const Digest digest = sha256(fixture.message);
    bool valid = false;
    ASSERT_EQ(rsaPkcs1Sha256Verify(fixture.modulus(), fixture.exponent(), digest,
                                   bytes(fixture.signature), valid),
              CryptoStatus::Ok);
    EXPECT_TRUE(valid);

    std::string flipped = fixture.signature;
    flipped[200] ^= 0x01;
    const std::string candidates[] = {flipped, std::string(384, '\xFF'),
                                      fixture.signature.substr(1), fixture.signature + 'x',
                                      std::string()};
    for (const std::string& candidate : candidates) {
        valid = true;
        ASSERT_EQ(rsaPkcs1Sha256Verify(fixture.modulus(), fixture.exponent(), digest,
                                       bytes(candidate), valid),
                  CryptoStatus::Ok);
        EXPECT_FALSE(valid) << candidate.size() << " bytes";
    }
    valid = true;
    ASSERT_EQ(rsaPkcs1Sha256Verify(fixture.modulus(), fixture.exponent(),
                                   sha256(fixture.message + "x"), bytes(fixture.signature), valid),
              CryptoStatus::Ok);
    EXPECT_FALSE(valid);
}

TEST(BCryptRsa, RefusesNumbersThatCannotBeAKey) {
    const OpenSslFixture fixture;
    const Digest digest = sha256(fixture.message);
    const std::vector<std::uint8_t> zero(384, 0);
    std::vector<std::uint8_t> evenModulus(fixture.modulus().begin(), fixture.modulus().end());
    evenModulus.back() &= 0xFE;
    const std::vector<std::uint8_t> evenExponent = {0x01, 0x00, 0x00};
    const std::vector<std::uint8_t> hugeExponent(385, 0xFF);
    struct Case {
        std::span<const std::uint8_t> modulus;
        std::span<const std::uint8_t> exponent;
    };
    const Case cases[] = {{zero, fixture.exponent()},
                          {evenModulus, fixture.exponent()},
                          {fixture.modulus(), evenExponent},
                          {fixture.modulus(), zero},
                          {fixture.modulus(), hugeExponent},
                          {{}, fixture.exponent()}};
    for (const Case& c : cases) {
        bool valid = true;
        EXPECT_EQ(rsaPkcs1Sha256Verify(c.modulus, c.exponent, digest, bytes(fixture.signature),
                                       valid),
                  CryptoStatus::KeyImportFailed);
        EXPECT_FALSE(valid);
    }
}

TEST(BCryptRandom, FillsBuffersWithFreshBytes) {
    std::vector<std::uint8_t> first(4096), second(4096);
    ASSERT_TRUE(secureRandomBytes(first));
    ASSERT_TRUE(secureRandomBytes(second));
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::vector<std::uint8_t>(4096, 0));
    EXPECT_TRUE(secureRandomBytes({}));
}

// PKCS#1 v1.5 signatures are deterministic: signing the same bytes with the same key must give
// OpenSSL's signature byte for byte, and the key's public blob must be OpenSSL's.
TEST(WindowsReleaseKeys, SignLikeOpenSslWithTheSameKey) {
    const OpenSslFixture fixture;
    EXPECT_EQ(publisher::signDetached(fixture.privatePem, fixture.message), fixture.signature);
    const std::vector<std::uint8_t> blob = publisher::publicBlobFromPrivatePem(fixture.privatePem);
    EXPECT_EQ(std::string(blob.begin(), blob.end()), fixture.publicBlob);
}

TEST(WindowsReleaseKeys, GeneratedKeysSignAndReadBack) {
    const publisher::ReleaseKeyPair pair = publisher::generateReleaseKeyPair();
    ASSERT_EQ(pair.publicBlob.size(), 411u);
    EXPECT_TRUE(pair.privatePem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(pair.privatePem.ends_with("-----END PRIVATE KEY-----\n"));
    EXPECT_EQ(publisher::publicBlobFromPrivatePem(pair.privatePem), pair.publicBlob);

    const std::string signature = publisher::signDetached(pair.privatePem, "manifest bytes");
    ASSERT_EQ(signature.size(), 384u);
    const auto blob = std::span<const std::uint8_t>(pair.publicBlob);
    bool valid = false;
    ASSERT_EQ(rsaPkcs1Sha256Verify(blob.subspan(27, 384), blob.subspan(24, 3),
                                   sha256("manifest bytes"), bytes(signature), valid),
              CryptoStatus::Ok);
    EXPECT_TRUE(valid);
}

TEST(WindowsReleaseKeys, RefusesWhatIsNoRsaPrivateKey) {
    const OpenSslFixture fixture;
    // The first half of the key's lines: the DER inside ends in the middle of a number.
    const std::string truncated =
        fixture.privatePem.substr(0, fixture.privatePem.find('\n', fixture.privatePem.size() / 2) + 1) +
        "-----END PRIVATE KEY-----\n";
    const std::string candidates[] = {
        "", "not a key",
        "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
        truncated};
    for (const std::string& candidate : candidates) {
        EXPECT_EQ(testing::patchErrorOf([&] { publisher::signDetached(candidate, "m"); }),
                  publisher::kInvalidPrivateKey)
            << candidate;
    }
}

}  // namespace
}  // namespace dorevodar::platform

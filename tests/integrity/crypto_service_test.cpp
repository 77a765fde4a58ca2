/*
 * Tests the platform crypto layer directly: the start, update and finish cycle of Sha256Context,
 * and the raw rsaPkcs1Sha256Verify call, which takes the modulus and exponent as big-endian byte
 * spans. The RSA tests generate one key pair per suite with the publisher helpers, sign with it,
 * and cut the exponent and modulus out of its public blob at fixed offsets. Off Windows they also
 * require OpenSSL's per-thread error queue to be empty after every verification, failed ones
 * included; the macros below compile to nothing on Windows.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <openssl/err.h>
#endif

#include <string>
#include <vector>

#include "integrity/sha256.h"
#include "integrity/signature.h"
#include "release_keys.h"

namespace dorevodar::platform {
namespace {

using Digest = std::array<std::uint8_t, 32>;

// OpenSSL keeps a per-thread error queue that a verification must leave empty; BCrypt has none.
#ifdef _WIN32
#define EXPECT_NO_LIBRARY_ERRORS_LEFT(what)
#define CLEAR_LIBRARY_ERRORS()
#else
// ERR_peek_error returns 0 only when the calling thread's queue holds no error, and it does not
// remove the entry it reports.
#define EXPECT_NO_LIBRARY_ERRORS_LEFT(what) EXPECT_EQ(ERR_peek_error(), 0u) << what
#define CLEAR_LIBRARY_ERRORS() ERR_clear_error()
#endif

TEST(Sha256Context, ChunkedUpdatesEqualOneShot) {
    // The pattern i * 7 + i / 251 keeps the bytes from repeating with a short period, so a chunk
    // that is fed twice or skipped changes the digest.
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    Sha256Context context;
    ASSERT_EQ(context.start(), CryptoStatus::Ok);
    std::size_t offset = 0;
    // The chunk sizes straddle the 64-byte SHA-256 block. Offsets run 1, 64, 128 and 193, then a
    // zero-length update at 193, then 4289 and 104289, and the last update feeds the remaining
    // 195711 bytes.
    for (const std::size_t chunk : {1u, 63u, 64u, 65u, 0u, 4096u, 100000u}) {
        ASSERT_EQ(context.update(data.data() + offset, chunk), CryptoStatus::Ok);
        offset += chunk;
    }
    ASSERT_EQ(context.update(data.data() + offset, data.size() - offset), CryptoStatus::Ok);
    Digest digest{};
    ASSERT_EQ(context.finish(digest), CryptoStatus::Ok);
    EXPECT_EQ(digest, sha256OfBuffer(data));
}

TEST(Sha256Context, RefusesUseOutsideARunningComputation) {
    Sha256Context context;
    Digest digest{};
    digest.fill(0xAA);
    // Before start, update and finish must each refuse with their own status code.
    EXPECT_EQ(context.update("x", 1), CryptoStatus::UpdateFailed);
    EXPECT_EQ(context.finish(digest), CryptoStatus::FinishFailed);
    EXPECT_EQ(digest, Digest{});  // a failed finish leaves no stale bytes behind

    ASSERT_EQ(context.start(), CryptoStatus::Ok);
    ASSERT_EQ(context.update("abc", 3), CryptoStatus::Ok);
    ASSERT_EQ(context.finish(digest), CryptoStatus::Ok);
    EXPECT_EQ(digest, sha256OfBuffer("abc"));
    // After a successful finish the context stops running until start is called again.
    EXPECT_EQ(context.finish(digest), CryptoStatus::FinishFailed);
    EXPECT_EQ(context.update("x", 1), CryptoStatus::UpdateFailed);

    // A restarted context begins from empty input again.
    ASSERT_EQ(context.start(), CryptoStatus::Ok);
    ASSERT_EQ(context.finish(digest), CryptoStatus::Ok);
    EXPECT_EQ(digest, sha256OfBuffer(""));
}

class RsaVerify : public ::testing::Test {
  protected:
    // One generated key pair, held through a static pointer, serves every test in the suite, and
    // TearDownTestSuite frees it.
    static void SetUpTestSuite() {
        key_ = new publisher::ReleaseKeyPair(publisher::generateReleaseKeyPair());
    }
    static void TearDownTestSuite() {
        delete key_;
        key_ = nullptr;
    }
    // The public blob holds the 3-byte exponent at offset 24 and the 384-byte modulus right after
    // it at 27, so the modulus ends at byte 410.
    std::span<const std::uint8_t> exponent() const {
        return std::span(key_->publicBlob).subspan(24, 3);
    }
    std::span<const std::uint8_t> modulus() const {
        return std::span(key_->publicBlob).subspan(27, 384);
    }
    // Views the string's bytes without copying, so the span is usable only while that string lives
    // and stays unchanged.
    static std::span<const std::uint8_t> bytes(const std::string& text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }

    static publisher::ReleaseKeyPair* key_;
};

publisher::ReleaseKeyPair* RsaVerify::key_ = nullptr;

TEST_F(RsaVerify, ReportsValidityAndLeavesNoOpenSslErrorsBehind) {
    const std::string manifest = "manifest bytes";
    const std::string signature = publisher::signDetached(key_->privatePem, manifest);
    const Digest digest = sha256OfBuffer(manifest);
    // Clears whatever signing left in the error queue, so the checks below see only what
    // verification leaves.
    CLEAR_LIBRARY_ERRORS();

    bool valid = false;
    ASSERT_EQ(rsaPkcs1Sha256Verify(modulus(), exponent(), digest, bytes(signature), valid),
              CryptoStatus::Ok);
    EXPECT_TRUE(valid);

    // All 0xFF is a number at or above any 384-byte modulus; the others are one byte short, one
    // byte long and empty. Each must give Ok with valid false, because a bad signature is a
    // verdict, not an error.
    const std::string candidates[] = {std::string(384, '\xFF'), signature.substr(1),
                                      signature + 'x', std::string()};
    for (const std::string& candidate : candidates) {
        // Setting valid to true first proves the call writes false rather than leaving the value
        // alone.
        valid = true;
        ASSERT_EQ(rsaPkcs1Sha256Verify(modulus(), exponent(), digest, bytes(candidate), valid),
                  CryptoStatus::Ok);
        EXPECT_FALSE(valid) << candidate.size() << " bytes";
        EXPECT_NO_LIBRARY_ERRORS_LEFT(candidate.size() << " bytes");
    }
    const Digest otherDigest = sha256OfBuffer("other bytes");
    ASSERT_EQ(rsaPkcs1Sha256Verify(modulus(), exponent(), otherDigest, bytes(signature), valid),
              CryptoStatus::Ok);
    EXPECT_FALSE(valid);
    EXPECT_NO_LIBRARY_ERRORS_LEFT("");
}

TEST_F(RsaVerify, RejectsNumbersThatCannotBeAKey) {
    const std::string signature = publisher::signDetached(key_->privatePem, "m");
    const Digest digest = sha256OfBuffer("m");
    const std::vector<std::uint8_t> zero(384, 0);
    // Read big-endian, {1, 0, 0} is 65536, an even exponent. The huge value is 385 bytes of 0xFF,
    // larger than any 384-byte modulus.
    const std::vector<std::uint8_t> even = {0x01, 0x00, 0x00};
    const std::vector<std::uint8_t> huge(385, 0xFF);
    const struct {
        std::span<const std::uint8_t> modulus;
        std::span<const std::uint8_t> exponent;
        const char* what;
    } cases[] = {
        {{}, exponent(), "empty modulus"},
        {zero, exponent(), "zero modulus"},
        {modulus(), {}, "empty exponent"},
        {modulus(), even, "even exponent"},
        {modulus(), huge, "exponent above the modulus"},
    };
    for (const auto& c : cases) {
        // Even when the key is refused, the out-parameter must end up false.
        bool valid = true;
        EXPECT_EQ(rsaPkcs1Sha256Verify(c.modulus, c.exponent, digest, bytes(signature), valid),
                  CryptoStatus::KeyImportFailed)
            << c.what;
        EXPECT_FALSE(valid) << c.what;
        EXPECT_NO_LIBRARY_ERRORS_LEFT(c.what);
    }
}

}  // namespace
}  // namespace dorevodar::platform

/*
 * Checks the SHA-256 helpers: one-shot buffer hashing against published vectors, file hashing by
 * UTF-16 path with its chunked reads, odd paths and read failures, stream hashing through a read
 * callback, and hex conversion in both directions. Digests are compared through hexOf, so a
 * mismatch prints readable digits. Error cases are checked against the exact message patchErrorOf
 * reports for the call, which keeps the open, read, length and non-hex failures distinct.
 */
#include "integrity/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_support.h"

namespace dorevodar {
namespace {

using testing::patchErrorOf;
using testing::TempDir;
using testing::utf8;

// Converts the UTF-16 hex from digestToHex to UTF-8 so gtest can print and compare it as narrow
// text.
std::string hexOf(const Sha256Digest& digest) {
    return utf8(digestToHex(digest));
}

// A fixed seed gives the same bytes on every run, so a failing size reproduces. Only the low 8
// bits of each 32-bit output are kept.
std::string randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

struct KnownVector {
    std::string input;
    const char* hex;
};

// FIPS 180-2 examples and the digest of empty input.
const KnownVector kVectors[] = {
    {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
    {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
    {std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
};

TEST(Sha256OfBuffer, MatchesKnownVectors) {
    for (const KnownVector& vector : kVectors) {
        EXPECT_EQ(hexOf(sha256OfBuffer(vector.input)), vector.hex)
            << "input of " << vector.input.size() << " bytes";
    }
}

TEST(Sha256OfBuffer, HashesEmbeddedNulBytes) {
    const std::string withNul("a\0b", 3);
    // Both comparisons would fail if the input were treated as a C string that ends at the NUL.
    EXPECT_NE(sha256OfBuffer(withNul), sha256OfBuffer("a"));
    EXPECT_NE(sha256OfBuffer(withNul), sha256OfBuffer(std::string("a\0c", 3)));
}

TEST(Sha256OfFile, MatchesKnownVectors) {
    TempDir dir;
    for (const KnownVector& vector : kVectors) {
        testing::writeFile(dir.path() / "vector.bin", vector.input);
        EXPECT_EQ(hexOf(sha256OfFile(dir.u16() + u"/vector.bin")), vector.hex)
            << "file of " << vector.input.size() << " bytes";
    }
}

TEST(Sha256OfFile, EqualsBufferDigestAroundTheBlockSize) {
    TempDir dir;
    // The sizes sit one below, at and one above 262144, at multiples of it, and at an uneven size
    // over 3 MiB, plus 0 and 1. A file that ends exactly on a 262144 boundary or just past one
    // must hash the same as the buffer.
    const std::size_t sizes[] = {0,      1,      262143,           262144,
                                 262145, 524288, 3 * 1048576 + 17, 4 * 1048576};
    // Each size gets its own seed, so no two files share content.
    std::uint32_t seed = 1;
    for (const std::size_t size : sizes) {
        const std::string bytes = randomBytes(size, seed++);
        testing::writeFile(dir.path() / "data.bin", bytes);
        EXPECT_EQ(hexOf(sha256OfFile(dir.u16() + u"/data.bin")), hexOf(sha256OfBuffer(bytes)))
            << "file of " << size << " bytes";
    }
}

TEST(Sha256OfFile, AcceptsBackslashSeparatorsAndNonAsciiNames) {
    TempDir dir;
    // The file is created through std::filesystem with a UTF-8 name, then opened through
    // sha256OfFile with a backslash before the UTF-16 form of the same name. Both the separator
    // and the name encoding must therefore be handled.
    testing::writeFile(dir.path() / std::filesystem::path(u8"游戏数据.pak"), "abc");
    EXPECT_EQ(hexOf(sha256OfFile(dir.u16() + u"\\游戏数据.pak")), kVectors[1].hex);
}

TEST(Sha256OfFile, UnopenablePathsGiveTheOpenMessage) {
    TempDir dir;
    // A lone high surrogate with no low surrogate after it is not well-formed UTF-16.
    const std::u16string unpairedSurrogate = dir.u16() + u"/bad" + char16_t{0xD800};
    // An embedded NUL must not cut the path short and open the directory instead.
    const std::u16string embeddedNul = dir.u16() + std::u16string(1, u'\0') + u"/x";
    // Only a plain file is hashed: not a directory, and not what a symbolic link points to.
    testing::writeFile(dir.path() / "real.bin", "abc");
    // The list covers a missing file, a missing directory, the empty path, the two malformed paths
    // above and the directory itself. Every one must give the same open message rather than
    // another error or a digest.
    std::vector<std::u16string> paths = {dir.u16() + u"/missing.bin",
                                         dir.u16() + u"/no/such/dir.bin",
                                         u"",
                                         unpairedSurrogate,
                                         embeddedNul,
                                         dir.u16()};
    std::error_code linkError;
    // The error_code overload reports failure through linkError instead of throwing.
    std::filesystem::create_symlink(dir.path() / "real.bin", dir.path() / "link.bin", linkError);
#ifdef _WIN32
    // Making a symbolic link needs a privilege on Windows, and Wine has none to make.
    if (!linkError)
        paths.push_back(dir.u16() + u"/link.bin");
#else
    // Off Windows the link must be made, so the symbolic-link case is never silently dropped.
    ASSERT_FALSE(linkError) << linkError.message();
    paths.push_back(dir.u16() + u"/link.bin");
#endif
    for (const std::u16string& path : paths) {
        EXPECT_EQ(patchErrorOf([&] { sha256OfFile(path); }), "无法打开待校验文件。") << utf8(path);
    }
}

TEST(Sha256OfFile, ReadFailureGivesTheReadMessage) {
#ifdef __linux__
    // A plain file whose every read at its start fails (EIO): address 0 of this process's
    // memory is never mapped.
    EXPECT_EQ(patchErrorOf([&] { sha256OfFile(u"/proc/self/mem"); }), "读取待校验文件失败。");
#else
    GTEST_SKIP() << "no file whose reads fail";
#endif
}

// The read block is reused from one stream to the next on a thread; a stream read in the
// middle of another one's read (the outer block already holds its bytes) must not touch it.
TEST(Sha256OfStream, StreamHashedInsideAnotherStreamsReadLeavesItsBlockAlone) {
    // Each outer read copies its bytes into the buffer first and then hashes a whole inner stream.
    // If the inner stream wrote into that same block, the outer digest would no longer match the
    // buffer digest.
    const std::string outer = randomBytes(300000, 7);
    const std::string inner = randomBytes(5000, 8);
    std::size_t offset = 0;
    Sha256Digest innerDigest{};
    const Sha256Digest outerDigest =
        sha256OfStream([&](void* buffer, std::size_t size) -> std::ptrdiff_t {
            const std::size_t count = std::min(size, outer.size() - offset);
            std::memcpy(buffer, outer.data() + offset, count);
            offset += count;
            std::size_t innerOffset = 0;
            // A fresh innerOffset on each outer read means the inner stream is hashed in full
            // every time, and innerDigest keeps the last result.
            innerDigest = sha256OfStream([&](void* innerBuffer, std::size_t innerSize) {
                const std::size_t n = std::min(innerSize, inner.size() - innerOffset);
                std::memcpy(innerBuffer, inner.data() + innerOffset, n);
                innerOffset += n;
                return static_cast<std::ptrdiff_t>(n);
            });
            return static_cast<std::ptrdiff_t>(count);
        });
    EXPECT_EQ(hexOf(outerDigest), hexOf(sha256OfBuffer(outer)));
    EXPECT_EQ(hexOf(innerDigest), hexOf(sha256OfBuffer(inner)));
    // And the thread's block serves the next stream as before.
    EXPECT_EQ(hexOf(sha256OfStream([&, done = false](void* buffer, std::size_t) mutable {
                  if (done)
                      return std::ptrdiff_t{0};
                  done = true;
                  std::memcpy(buffer, "abc", 3);
                  return std::ptrdiff_t{3};
              })),
              kVectors[1].hex);
}

TEST(DigestToHex, WritesTwoUpperCaseDigitsPerByteInOrder) {
    Sha256Digest digest{};
    // 0x0A checks that a leading zero digit is kept and 0xF0 that letters come out upper case. The
    // 28 zero bytes between them give 56 '0' characters.
    digest[0] = 0x0A;
    digest[1] = 0xF0;
    digest[30] = 0x5C;
    digest[31] = 0xFF;
    const std::u16string text = digestToHex(digest);
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(utf8(text), "0AF0" + std::string(56, '0') + "5CFF");
}

TEST(HexToDigest, RoundTripsAndAcceptsEitherCase) {
    const Sha256Digest digest = sha256OfBuffer("round trip");
    const std::u16string upper = digestToHex(digest);
    std::u16string lower = upper;
    for (char16_t& c : lower) {
        if (c >= u'A' && c <= u'F')
            c = static_cast<char16_t>(c - u'A' + u'a');
    }
    // Guards that the digest's hex holds at least one letter; otherwise the lower-case check would
    // add nothing.
    ASSERT_NE(upper, lower);
    EXPECT_EQ(hexToDigest(upper), digest);
    EXPECT_EQ(hexToDigest(lower), digest);

    std::u16string mixed = upper;
    // The first two characters, 'a' and 'B', must parse to the single byte 0xAB, and every other
    // byte stays as before.
    mixed[0] = u'a';
    mixed[1] = u'B';
    const Sha256Digest parsed = hexToDigest(mixed);
    EXPECT_EQ(parsed[0], 0xAB);
    EXPECT_TRUE(std::equal(parsed.begin() + 1, parsed.end(), digest.begin() + 1));
}

TEST(HexToDigest, RejectsBadTextWithTheRightMessage) {
    const std::u16string valid = digestToHex(sha256OfBuffer("x"));
    const auto withCharAt = [&](std::size_t index, char16_t c) {
        std::u16string text = valid;
        text[index] = c;
        return text;
    };
    const char* const kLength = "SHA-256 文本长度必须是 64。";
    const char* const kNonHex = "SHA-256 包含非十六进制字符。";
    struct Case {
        std::u16string text;
        const char* message;
        const char* what;
    };
    // Length is checked before any character, so the 65-character text with a 'g' gets the length
    // message. The full-width zero U+FF10 must fail because only the ASCII digits and letters
    // count as hex.
    const Case cases[] = {
        {u"", kLength, "empty"},
        {valid.substr(0, 63), kLength, "63 characters"},
        {valid + u"0", kLength, "65 characters"},
        {withCharAt(5, u'g') + u"0", kLength, "length wins over a bad character"},
        {withCharAt(0, u'g'), kNonHex, "g first"},
        {withCharAt(63, u'G'), kNonHex, "G last"},
        {withCharAt(10, u' '), kNonHex, "blank"},
        {withCharAt(11, u'\0'), kNonHex, "NUL"},
        // Code units whose low byte is a hex digit must not pass through a narrowing cast.
        {withCharAt(20, char16_t{0x0141}), kNonHex, "U+0141 (low byte 'A')"},
        {withCharAt(21, char16_t{0xFF10}), kNonHex, "full-width zero"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(patchErrorOf([&] { hexToDigest(c.text); }), c.message) << c.what;
    }
}

}  // namespace
}  // namespace dorevodar

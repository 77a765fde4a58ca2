/*
 * Checks how a minimum updater version text is parsed into three numeric segments and how a
 * release is gated on it. `parseMinimumUpdaterVersion` reads UTF-16 text and either yields major,
 * minor and patch or fails with a message, which `patchErrorOf` captures. `requireUpdaterVersion`
 * compares a running `UpdaterVersion` with that minimum and fails with `kRefused` when the minimum
 * is higher. `checkUpdaterVersionGate` parses the text and compares the result with the built-in
 * `build::kUpdaterVersion`.
 */
#include "selfupdate/version_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/updater_version.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

using testing::patchErrorOf;
using testing::utf8;

// The single message both gate functions report when the running updater is older than the release
// requires.
const std::string kRefused = "此发布需要更高版本的 Zarn 自动更新器，请先人工升级更新器。";

TEST(MinimumUpdaterVersionTest, ParsesThreeDecimalSegments) {
    struct Case {
        std::u16string text;
        std::uint32_t major, minor, patch;
    };
    // These cases fix the bounds: 1000009 is accepted in any segment, while 1000010 is refused as
    // too large. Leading zeros are ignored, so "007" reads as 7.
    const Case cases[] = {
        {u"1.1.5", 1, 1, 5},
        {u"007.1.5", 7, 1, 5},
        {u"0.0.0", 0, 0, 0},
        {u"100000.0.0", 100000, 0, 0},
        {u"999999.0.0", 999999, 0, 0},
        {u"1000009.0.0", 1000009, 0, 0},
        {u"0.1000000.1000009", 0, 1000000, 1000009},
        {u"0000000000.00.1", 0, 0, 1},  // zeros never make the value large
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.text));
        const MinimumUpdaterVersion v = parseMinimumUpdaterVersion(c.text);
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(v.patch, c.patch);
    }
}

TEST(MinimumUpdaterVersionTest, RefusesWithTheFirstBrokenRule) {
    const std::string notThree = "最低更新器版本不是有效的三段版本号。";
    const std::string nonDigit = "最低更新器版本包含非数字字符。";
    const std::string tooLarge = "最低更新器版本数值过大。";
    // Each text names only the first rule it breaks, so the order in which the parser checks
    // shape, digits and size decides the expected message.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"1.2", notThree},
        {u"1", notThree},
        {u"", notThree},
        {u"1.2.3.4", notThree},
        {u"1..3", notThree},
        {u".1.2", notThree},
        {u"1.2.", notThree},
        {u"1.2.x", nonDigit},
        {u"1.2-3.4", nonDigit},  // the second segment's digits are read before the third exists
        {u"x.1", nonDigit},
        {u"1.x", notThree},  // the second segment has no "." after it
        {u"1.2.3 ", nonDigit},
        {u"1.2.+3", nonDigit},
        {u"1000010.0.0", tooLarge},
        {u"0.0.9999999", tooLarge},
        {u"99999999999999999999.0.0", tooLarge},
        {u"1000010x.0.0", tooLarge},  // the limit is met at the seventh digit, before the x
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(utf8(text));
        EXPECT_EQ(patchErrorOf([&] { parseMinimumUpdaterVersion(text); }), expected);
    }
}

TEST(UpdaterVersionGateTest, ComparesSegmentBySegment) {
    const UpdaterVersion running{1, 1, 5};
    // Segments are compared in order: {1, 0, 99} passes because minor 0 < 1 decides before patch
    // is read. {0, 1000000, 0} passes because major 0 < 1.
    const std::pair<MinimumUpdaterVersion, bool> cases[] = {
        {{1, 1, 5}, true},        {{1, 0, 99}, true},      {{0, 9, 9}, true},  {{0, 0, 0}, true},
        {{1, 1, 4}, true},        {{1, 1, 6}, false},      {{1, 2, 0}, false}, {{2, 0, 0}, false},
        {{1000009, 0, 0}, false}, {{0, 1000000, 0}, true},
    };
    for (const auto& [minimum, passes] : cases) {
        SCOPED_TRACE(::testing::Message()
                     << minimum.major << "." << minimum.minor << "." << minimum.patch);
        if (passes) {
            EXPECT_NO_THROW(requireUpdaterVersion(running, minimum));
        } else {
            EXPECT_EQ(patchErrorOf([&] { requireUpdaterVersion(running, minimum); }), kRefused);
        }
    }
}

TEST(UpdaterVersionGateTest, GatesOnTheBuiltInVersion) {
    // The cases below are written for the shipped version.
    ASSERT_EQ(utf8(build::kUpdaterVersion), "1.1.5");
    // "001.001.005" parses to 1.1.5, equal to the built-in version, so it passes.
    for (const std::u16string text : {u"1.1.5", u"1.0.99", u"0.9.9", u"001.001.005"}) {
        SCOPED_TRACE(utf8(text));
        EXPECT_NO_THROW(checkUpdaterVersionGate(text));
    }
    for (const std::u16string text : {u"1.1.6", u"2.0.0", u"1.2.0", u"1000009.0.0"}) {
        SCOPED_TRACE(utf8(text));
        EXPECT_EQ(patchErrorOf([&] { checkUpdaterVersionGate(text); }), kRefused);
    }
    // Malformed text reports its parse error, not `kRefused`, so parsing is checked before any
    // comparison.
    EXPECT_EQ(patchErrorOf([] { checkUpdaterVersionGate(u"1.2"); }),
              "最低更新器版本不是有效的三段版本号。");
}

}  // namespace
}  // namespace dorevodar

/*
 * Tests the two release checks of the updater manifest: sameUpdaterRelease, and
 * decideUpdaterRelease, which either returns a ReleaseDecision or refuses with an error text.
 * Every case starts from candidateRelease() and applies one Change lambda, so each row reads as a
 * difference from that one baseline. The first decision test covers the outcomes that pass every
 * check. The second orders its rows so that, where two checks could both refuse, the expected text
 * shows which one runs first: bootstrap, then downgrade, then the committed record, then the
 * failed record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "selfupdate/updater_manifest.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

using testing::patchErrorOf;

// Every byte of the digest takes the fill value, so two digests built here differ exactly when
// their fills differ.
Sha256Digest digestOf(std::uint8_t fill) {
    Sha256Digest digest{};
    digest.fill(fill);
    return digest;
}

// The release on offer: updater 1.2.0, installable from 1.0.0 on, sequence 10.
UpdaterManifest candidateRelease() {
    // The baseline every case changes; the running-file defaults in DecisionCase are chosen
    // against these figures.
    UpdaterManifest m;
    m.releaseId = u"r10";
    m.publishedAt = u"2024-05-01T12:00:00Z";
    m.sequence = 10;
    m.version = {1, 2, 0};
    m.minimumBootstrapVersion = {1, 0, 0};
    m.size = 100;
    m.sha256 = digestOf(0xD1);
    m.url = u"releases/updater/r10/Tollane.D1D1.exe";
    return m;
}

using Change = std::function<void(UpdaterManifest&)>;

// Builds a fresh baseline for each call, so a change never leaks into a later case; kUnchanged
// yields the baseline itself.
UpdaterManifest changed(Change change) {
    UpdaterManifest m = candidateRelease();
    change(m);
    return m;
}

// Captures the sequence by value, so the lambda stays valid after the argument is gone.
Change withSequence(std::uint64_t sequence) {
    return [=](UpdaterManifest& m) { m.sequence = sequence; };
}

TEST(SameUpdaterReleaseTest, EveryComparedFieldCounts) {
    EXPECT_TRUE(sameUpdaterRelease(candidateRelease(), candidateRelease()));
    // Each lambda alters exactly one field. The releaseId differs only in letter case, and the url
    // keeps the same path parts in another order, so both comparisons must be exact.
    const Change changes[] = {
        [](UpdaterManifest& m) { m.sequence = 11; },
        [](UpdaterManifest& m) { m.releaseId = u"R10"; },
        [](UpdaterManifest& m) { m.publishedAt = u"2024-05-01T12:00:01Z"; },
        [](UpdaterManifest& m) { m.version.patch = 1; },
        [](UpdaterManifest& m) { m.minimumBootstrapVersion.major = 0; },
        [](UpdaterManifest& m) { m.url = u"releases/updater/r10/D1D1/Tollane.exe"; },
        [](UpdaterManifest& m) { m.size = 101; },
        [](UpdaterManifest& m) { m.sha256[31] = 0; },
    };
    // SCOPED_TRACE names the failing change by its index. Both argument orders are checked, so
    // neither side of the comparison can ignore a field.
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(sameUpdaterRelease(candidateRelease(), changed(changes[i])));
        EXPECT_FALSE(sameUpdaterRelease(changed(changes[i]), candidateRelease()));
    }
}

// By default the running file is 1.1.5 with size 50. That version lies between the bootstrap
// minimum 1.0.0 and the candidate 1.2.0, and the size differs from the candidate's 100, so the
// defaults pass both version gates and never match the running file.
struct DecisionCase {
    const char* name;
    Change candidate;  // applied to candidateRelease()
    std::optional<UpdaterManifest> committed;
    std::optional<UpdaterManifest> failed;
    UpdaterVersion currentVersion{1, 1, 5};
    std::uint64_t currentSize = 50;
    Sha256Digest currentDigest = digestOf(0x00);
};

// A change that leaves the baseline as it is, for rows that only vary the records or the running
// file.
const Change kUnchanged = [](UpdaterManifest&) {};

// AlreadyCurrent needs both the size (100) and the digest (0xD1) to match. One of them alone still
// installs. An equal version is not a downgrade. A running match outranks a failed record of the
// same release.
TEST(DecideUpdaterReleaseTest, ReturnsTheDecisionOnceEveryCheckHasPassed) {
    const std::pair<DecisionCase, ReleaseDecision> cases[] = {
        {{"no records, newer version, other file", kUnchanged, {}, {}}, ReleaseDecision::Install},
        {{"running exactly the bootstrap minimum", kUnchanged, {}, {}, {1, 0, 0}},
         ReleaseDecision::Install},
        {{"same version as running",
          [](UpdaterManifest& m) {
              m.version = {1, 1, 5};
          },
          {},
          {}},
         ReleaseDecision::Install},
        {{"running file is the candidate", kUnchanged, {}, {}, {1, 1, 5}, 100, digestOf(0xD1)},
         ReleaseDecision::AlreadyCurrent},
        {{"same size, other digest", kUnchanged, {}, {}, {1, 1, 5}, 100, digestOf(0xD2)},
         ReleaseDecision::Install},
        {{"same digest, other size", kUnchanged, {}, {}, {1, 1, 5}, 99, digestOf(0xD1)},
         ReleaseDecision::Install},
        {{"committed record is this release", kUnchanged, candidateRelease(), {}},
         ReleaseDecision::Install},
        {{"committed record is this release and running",
          kUnchanged,
          candidateRelease(),
          {},
          {1, 2, 0},
          100,
          digestOf(0xD1)},
         ReleaseDecision::AlreadyCurrent},
        {{"failed record is this release", kUnchanged, {}, candidateRelease()},
         ReleaseDecision::PreviouslyFailed},
        {{"failed record is this release, but it is running",
          kUnchanged,
          {},
          candidateRelease(),
          {1, 1, 5},
          100,
          digestOf(0xD1)},
         ReleaseDecision::AlreadyCurrent},
        // A higher sequence passes both records whatever its content.
        {{"higher sequence than differing records", withSequence(12), changed(withSequence(11)),
          changed([](UpdaterManifest& m) {
              // The two records share sequence 11 but differ in size, yet the candidate's 12 is
              // above both, so their contents are never compared.
              m.sequence = 11;
              m.size = 7;
          })},
         ReleaseDecision::Install},
        {{"committed and failed records older", kUnchanged, changed(withSequence(8)),
          changed(withSequence(9))},
         ReleaseDecision::Install},
    };
    for (const auto& [c, expected] : cases) {
        SCOPED_TRACE(c.name);
        // The candidate is built here from the row's change, with the row's running version, size
        // and digest.
        EXPECT_EQ(decideUpdaterRelease(changed(c.candidate), c.committed, c.failed,
                                       c.currentVersion, c.currentSize, c.currentDigest),
                  expected);
    }
}

// Every row expects one of the texts below, compared through patchErrorOf.
TEST(DecideUpdaterReleaseTest, RefusesBootstrapDowngradeAndReplayInOrder) {
    const std::string bootstrap = "此自更新包需要更高版本的引导程序，请先人工升级。";
    const std::string downgrade = "CDN 更新器版本低于当前程序，请等待正式版本发布后重试。";
    const std::string replay = "拒绝回放旧的自更新发布序号。";
    const std::string committedReuse = "相同自更新序号对应了不同的发布内容。";
    const std::string failedLower = "CDN 发布序号低于已验证的失败发布，请稍后重试。";
    const std::string failedReuse = "失败发布的序号被重复用于不同内容，请生成新的发布序号。";
    // The same sequence 10 with a different publication time, used for the reuse rows against
    // either record.
    const Change otherPublishedAt = [](UpdaterManifest& m) {
        m.publishedAt = u"2024-05-02T00:00:00Z";
    };
    const std::pair<DecisionCase, std::string> cases[] = {
        {{"running older than the bootstrap minimum", kUnchanged, {}, {}, {0, 9, 9}}, bootstrap},
        {{"bootstrap minimum in the patch part",
          [](UpdaterManifest& m) {
              // A minimum of 1.1.6 against the running 1.1.5 refuses, so the patch part of the
              // version takes part in the comparison.
              m.minimumBootstrapVersion = {1, 1, 6};
          },
          {},
          {}},
         bootstrap},
        {{"bootstrap gate before the downgrade gate",
          [](UpdaterManifest& m) {
              // The candidate 0.8.0 is older than the running 0.9.0, and 0.9.0 is below the
              // bootstrap minimum 1.0.0. The bootstrap text wins.
              m.version = {0, 8, 0};
          },
          {},
          {},
          {0, 9, 0}},
         bootstrap},
        {{"candidate older than running",
          [](UpdaterManifest& m) {
              m.version = {1, 1, 4};
          },
          {},
          {}},
         downgrade},
        {{"candidate older in the major part", kUnchanged, {}, {}, {2, 0, 0}}, downgrade},
        {{"downgrade gate before the replay check",
          [](UpdaterManifest& m) {
              // The candidate 1.1.4 is a downgrade from 1.1.5, and the committed sequence 11 would
              // also be a replay. The downgrade text is expected.
              m.version = {1, 1, 4};
          },
          changed(withSequence(11)),
          {}},
         downgrade},
        {{"sequence below the committed one", kUnchanged, changed(withSequence(11)), {}}, replay},
        {{"committed sequence with another publication time",
          kUnchanged,
          changed(otherPublishedAt),
          {}},
         committedReuse},
        {{"committed sequence with another digest",
          kUnchanged,
          changed([](UpdaterManifest& m) { m.sha256 = digestOf(0xEE); }),
          {}},
         committedReuse},
        {{"committed check before the failed check", kUnchanged, changed(withSequence(11)),
          changed(withSequence(11))},
         replay},
        {{"sequence below the failed one", kUnchanged, {}, changed(withSequence(11))}, failedLower},
        {{"failed sequence with another publication time",
          kUnchanged,
          {},
          changed(otherPublishedAt)},
         failedReuse},
        {{"failed sequence with another url", kUnchanged, candidateRelease(),
          changed([](UpdaterManifest& m) { m.url = u"releases/updater/r10/D1D1/Tollane.exe"; })},
         failedReuse},
        // The replay rules hold even for the file that is already running.
        {{"replay of the running file",
          kUnchanged,
          changed(withSequence(11)),
          {},
          {1, 1, 5},
          100,
          digestOf(0xD1)},
         replay},
    };
    // Each row also trips the later checks, so only the order of checks makes the expected text
    // unique.
    for (const auto& [c, expected] : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(patchErrorOf([&] {
                      decideUpdaterRelease(changed(c.candidate), c.committed, c.failed,
                                           c.currentVersion, c.currentSize, c.currentDigest);
                  }),
                  expected);
    }
}

}  // namespace
}  // namespace dorevodar

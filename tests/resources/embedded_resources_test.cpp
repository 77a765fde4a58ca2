// The resources an updater carries for its self-update: the helper program (301) byte for byte,
// the build metadata (302) that names the build and the helper's digest, the libcurl licence
// (403), and loadEmbeddedResource's checks. The test program links the same resources library as
// Tollane.exe; the built updaters themselves are searched for the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/updater_version.h"
#include "integrity/sha256.h"
#include "platform/resources.h"
#include "selfupdate/embedded_resource.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

using testing::patchErrorOf;
using testing::readFile;
using testing::utf8;

std::string resourceBytes(int id) {
    const std::optional<std::span<const std::uint8_t>> found = platform::findResource(id);
    if (!found) {
        ADD_FAILURE() << "resource " << id << " is missing";
        return {};
    }
    return std::string(reinterpret_cast<const char*>(found->data()), found->size());
}

std::string lowerHexSha256(std::string_view bytes) {
    std::string hex = utf8(digestToHex(sha256OfBuffer(bytes)));
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return hex;
}

std::size_t countOf(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
    for (auto at = haystack.begin();;) {
        at = std::search(at, haystack.end(), searcher);
        if (at == haystack.end())
            return count;
        ++count;
        ++at;
    }
}

// Checks one build metadata line: exactly the seven members, with the given version and the
// digest of `helper`.
void expectMetadata(const std::string& line, const std::string& version,
                    const std::string& helper) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
    const JsonDocument document = parseJson(line);
    const JsonObject members = asObject(document.root());
    checkKnownFields(members, {u"kind", u"production", u"version", u"protocol", u"toolset",
                               u"compiler", u"helperSha256"});
    EXPECT_EQ(members.size(), 7u);
    EXPECT_EQ(utf8(asString(requiredField(members, u"kind"))), "zarn-updater-build");
    const JsonValue& production = requiredField(members, u"production");
    EXPECT_TRUE(production.kind() == JsonKind::Boolean && production.flag());
    EXPECT_EQ(utf8(asString(requiredField(members, u"version"))), version);
    EXPECT_EQ(asNonNegativeInteger(requiredField(members, u"protocol")), 1u);
    EXPECT_TRUE(utf8(asString(requiredField(members, u"toolset"))).starts_with("cmake "));
    EXPECT_FALSE(asString(requiredField(members, u"compiler")).empty());
    EXPECT_EQ(utf8(asString(requiredField(members, u"helperSha256"))), lowerHexSha256(helper));
}

// The metadata line inside a built program: from its opening to the first closing brace (the
// line holds no nested object).
std::string metadataLineIn(const std::string& program) {
    const std::string opening = "{\"kind\":\"zarn-updater-build\"";
    EXPECT_EQ(countOf(program, opening), 1u) << "exactly one build metadata line";
    const std::size_t begin = program.find(opening);
    if (begin == std::string::npos)
        return {};
    const std::size_t end = program.find('}', begin);
    return end == std::string::npos ? std::string() : program.substr(begin, end + 1 - begin);
}

// The bytes of a NUL-terminated UTF-16 text as a little-endian program stores it.
std::string utf16Bytes(std::string_view ascii) {
    std::string bytes;
    for (const char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes + std::string(2, '\0');
}

TEST(EmbeddedResources, TheHelperIsTheBuiltHelperByteForByte) {
    const std::string helper = readFile(TOLLANE_HELPER_PROGRAM);
    ASSERT_FALSE(helper.empty());
    EXPECT_EQ(resourceBytes(platform::kHelperResource), helper);
    EXPECT_EQ(platform::kHelperResource, 301);
}

TEST(EmbeddedResources, TheBuildMetadataNamesThisBuildAndTheHelperItCarries) {
    EXPECT_EQ(platform::kBuildMetadataResource, 302);
    EXPECT_EQ(utf8(build::kUpdaterVersion), TOLLANE_UPDATER_VERSION_TEXT);
    expectMetadata(resourceBytes(platform::kBuildMetadataResource), TOLLANE_UPDATER_VERSION_TEXT,
                   resourceBytes(platform::kHelperResource));
}

TEST(EmbeddedResources, TheCurlLicenceIsCarriedAsInstalled) {
    EXPECT_EQ(platform::kCurlLicenseResource, 403);
    const std::string licence = readFile(TOLLANE_CURL_LICENSE_FILE);
    ASSERT_FALSE(licence.empty());
    EXPECT_EQ(resourceBytes(platform::kCurlLicenseResource), licence);
}

TEST(EmbeddedResources, LoadingGivesACopyOfTheResource) {
    for (const int id : {platform::kHelperResource, platform::kBuildMetadataResource}) {
        SCOPED_TRACE(id);
        const std::vector<std::uint8_t> loaded = loadEmbeddedResource(id);
        EXPECT_EQ(std::string(loaded.begin(), loaded.end()), resourceBytes(id));
    }
}

TEST(EmbeddedResources, LoadingRefusesAMissingEmptyOrOversizedResource) {
    for (const int id : {0, 300, 303, 999}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(patchErrorOf([&] { loadEmbeddedResource(id); }),
                  "更新器缺少内嵌辅助程序或构建元数据。");
    }
    EXPECT_EQ(patchErrorOf([] { copyEmbeddedResource(std::nullopt); }),
              "更新器缺少内嵌辅助程序或构建元数据。");

    const std::vector<std::uint8_t> big(kMaxEmbeddedResourceSize + 1, 0x5A);
    const std::span<const std::uint8_t> bytes(big);
    EXPECT_EQ(kMaxEmbeddedResourceSize, 67108864u);
    EXPECT_EQ(patchErrorOf([&] { copyEmbeddedResource(bytes.first(0)); }), "内嵌资源无效。");
    EXPECT_EQ(patchErrorOf([&] { copyEmbeddedResource(bytes); }), "内嵌资源无效。");
    // The limit itself is allowed.
    EXPECT_EQ(copyEmbeddedResource(bytes.first(kMaxEmbeddedResourceSize)).size(),
              kMaxEmbeddedResourceSize);
    EXPECT_EQ(copyEmbeddedResource(bytes.first(1)), std::vector<std::uint8_t>{0x5A});
}

// The built updaters: each holds the helper verbatim and exactly one build metadata line with
// its own version; the second updater is the same program at version 1.1.6.
TEST(EmbeddedResources, TheBuiltUpdatersCarryTheHelperAndTheirOwnMetadata) {
    struct Case {
        const char* program;
        std::string version;
    };
    const Case cases[] = {
        {TOLLANE_WINDOW_PROGRAM, TOLLANE_UPDATER_VERSION_TEXT},
        {TOLLANE_NEXT_WINDOW_PROGRAM, "1.1.6"},
    };
    const std::string helper = readFile(TOLLANE_HELPER_PROGRAM);
    ASSERT_FALSE(helper.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string program = readFile(c.program);
        EXPECT_EQ(countOf(program, helper), 1u) << "the helper's bytes, verbatim";
        const std::string line = metadataLineIn(program);
        expectMetadata(line, c.version, helper);
        // The version the program runs with is the one its metadata names.
        EXPECT_GE(countOf(program, utf16Bytes(c.version)), 1u);
    }
    // The same build's Tollane.exe carries the same metadata line as this test program.
    EXPECT_EQ(metadataLineIn(readFile(TOLLANE_WINDOW_PROGRAM)),
              resourceBytes(platform::kBuildMetadataResource));
}

}  // namespace
}  // namespace dorevodar

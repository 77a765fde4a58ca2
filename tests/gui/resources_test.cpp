// The images linked into the program: found by their numbers, byte for byte the committed
// artwork, and decodable as the window uses them.
#include "platform/resources.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace dorevodar::platform {
namespace {

std::string bytesOf(std::optional<std::span<const std::uint8_t>> span) {
    if (!span) {
        ADD_FAILURE() << "resource missing";
        return {};
    }
    return std::string(reinterpret_cast<const char*>(span->data()), span->size());
}

// Width and height from a PNG's header; {0, 0} when the bytes are no PNG.
std::pair<int, int> pngSize(const std::string& bytes) {
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    const auto be32 = [&](std::size_t at) {
        int value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    return {be32(16), be32(20)};
}

TEST(Resources, CarriesTheBannerAndTheIconUnderTheirNumbers) {
    struct Case {
        int id;
        const char* file;
        std::pair<int, int> size;
    };
    const Case cases[] = {
        {kBannerResource, "banner.png", {532, 94}},
        {kIconResource, "tollane-icon.png", {64, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string bytes = bytesOf(findResource(c.id));
        EXPECT_EQ(bytes, testing::readFile(std::string(TOLLANE_RESOURCES_DIR) + "/" + c.file));
        EXPECT_EQ(pngSize(bytes), c.size);
    }
    EXPECT_EQ(kBannerResource, 102);
    EXPECT_EQ(kIconResource, 107);
}

TEST(Resources, AnUnknownNumberFindsNothing) {
    for (const int id : {0, -1, 101, 103, 300, 303, 402, 404}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(findResource(id).has_value());
    }
}

}  // namespace
}  // namespace dorevodar::platform

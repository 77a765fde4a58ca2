// Feeds arbitrary UTF-16 text (the input read as little-endian pairs of bytes) to the manifest
// path rule. Refusals are expected; a crash, a sanitizer report or an accepted path that is not
// in normal form is a fault.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/patch_error.h"
#include "core/text.h"
#include "manifest/manifest_path.h"

namespace {

std::u16string unitsOf(const std::uint8_t* data, std::size_t size) {
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    return text;
}

void checkNormalForm(std::u16string_view input, std::u16string_view normal) {
    using namespace dorevodar;
    if (normal.empty() || normal.size() != input.size() || normal.size() > 1024)
        std::abort();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= normal.size(); ++i) {
        if (i < normal.size() && normal[i] == u'/')
            std::abort();
        if (i < normal.size() && normal[i] != u'\\') {
            // Apart from the separators the text is the input's.
            if (normal[i] != input[i])
                std::abort();
            continue;
        }
        if (i < normal.size() && input[i] != u'/' && input[i] != u'\\')
            std::abort();
        const std::u16string_view segment = normal.substr(start, i - start);
        if (segment.empty() || segment == u"." || segment == u"..")
            std::abort();
        if (segment.back() == u'.' || segment.back() == u' ')
            std::abort();
        if (isReservedDeviceName(segment))
            std::abort();
        for (char16_t c : segment) {
            if (c < 0x20 || c == u':' ||
                std::u16string_view(u"\"*<>?|").find(c) != std::u16string_view::npos) {
                std::abort();
            }
        }
        start = i + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dorevodar;
    const std::u16string input = unitsOf(data, size);
    std::u16string normal;
    try {
        normal = normalizeManifestPath(input);
    } catch (const PatchError&) {
        return 0;
    }
    checkNormalForm(input, normal);
    try {
        if (normalizeManifestPath(normal) != normal)
            std::abort();
    } catch (const PatchError&) {
        std::abort();
    }

    // Below a fixed absolute base the target is the plain join; nothing can climb out.
    const std::u16string base = u"/fuzz/Zarn";
    try {
        const std::u16string target = resolveInside(base, normal);
        std::u16string expected = base + u"/" + normal;
        for (char16_t& c : expected) {
            if (c == u'\\')
                c = u'/';
        }
        if (target != expected)
            std::abort();
    } catch (const PatchError&) {
        // Only a path without a native form (unpaired surrogates) may fail here.
        if (utf16ToUtf8(normal).has_value())
            std::abort();
    }
    return 0;
}

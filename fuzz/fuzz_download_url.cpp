// Feeds arbitrary UTF-16 text (the input read as little-endian pairs of bytes) to the download
// URL policy. Refusals are expected; a crash, a sanitizer report or accepted parts that break
// the policy's promises are faults.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/patch_error.h"
#include "core/text.h"
#include "net/download_url.h"

namespace {

std::u16string unitsOf(const std::uint8_t* data, std::size_t size) {
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    return text;
}

std::u16string upper(std::u16string_view text) {
    std::u16string result(text);
    for (char16_t& c : result) {
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return result;
}

bool hasControl(std::u16string_view text) {
    for (char16_t c : text) {
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dorevodar;
    const std::u16string url = unitsOf(data, size);

    try {
        const std::string utf8 = downloadUrlToUtf8(url);
        if (utf8ToUtf16(utf8) != url)
            std::abort();
    } catch (const PatchError&) {
        if (!url.empty() && utf16ToUtf8(url).has_value())
            std::abort();
    }

    UrlParts parts;
    try {
        parts = crackDownloadUrl(url);
    } catch (const PatchError&) {
        return 0;
    }
    if (upper(std::u16string_view(url).substr(0, 8)) != u"HTTPS://")
        std::abort();
    if (parts.host.empty() || parts.path.empty() || parts.path.front() != u'/')
        std::abort();
    if (parts.port == 0 || hasControl(url))
        std::abort();
    if (parts.host.find_first_of(u"/?#@\\ ") != std::u16string::npos)
        std::abort();
    // The host and the path are taken from the URL as written, nothing decoded or added,
    // except the "/" in front of a query or fragment that follows the host directly.
    if (url.find(parts.host) == std::u16string::npos)
        std::abort();
    const bool slashAdded = url.find(parts.path) == std::u16string::npos;
    if (slashAdded && url.find(parts.path.substr(1)) == std::u16string::npos)
        std::abort();

    try {
        requireAllowedHost(parts.host, {parts.host});
        requireAllowedHost(upper(parts.host), {u"other.example", parts.host});
        requireAllowedHost(parts.host, {upper(parts.host)});
    } catch (const PatchError&) {
        std::abort();
    }

    // The parts describe the URL completely: written out again they crack the same way.
    const std::u16string rebuilt =
        u"https://" + parts.host + u":" + asciiToUtf16(std::to_string(parts.port)) + parts.path;
    try {
        const UrlParts again = crackDownloadUrl(rebuilt);
        if (again.host != parts.host || again.path != parts.path || again.port != parts.port) {
            std::abort();
        }
    } catch (const PatchError&) {
        std::abort();
    }
    return 0;
}

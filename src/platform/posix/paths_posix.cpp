// POSIX paths: UTF-8 native paths with "/" as the separator.
#include <unistd.h>

#include <climits>

#include "core/text.h"
#include "platform/paths.h"
#include "platform/posix/native_path.h"

namespace dorevodar::platform {

const char16_t kPathSeparator = u'/';

std::optional<std::string> nativePath(std::u16string_view path) {
    if (path.empty()) return std::string();
    // Every file operation converts its path, an install of many files several times each:
    // paths of ASCII characters only, the usual case, take one pass without the general
    // conversion.
    std::string ascii;
    ascii.resize(path.size());
    std::size_t i = 0;
    for (; i < path.size(); ++i) {
        const char16_t c = path[i];
        if (c == u'\0' || c >= 0x80) break;
        ascii[i] = c == u'\\' ? '/' : static_cast<char>(c);
    }
    if (i == path.size()) return ascii;
    std::u16string slashed(path);
    for (char16_t& c : slashed) {
        // The kernel takes paths as C strings: a NUL would silently cut the path short and
        // make every call act on another file than the one checked.
        if (c == u'\0') return std::nullopt;
        if (c == u'\\') c = u'/';
    }
    return utf16ToUtf8(slashed);
}

std::size_t pathRootLength(std::u16string_view path) {
    return !path.empty() && (path.front() == u'/' || path.front() == u'\\') ? 1 : 0;
}

bool isLocalDiskRoot(std::u16string_view path) {
    // "//" may name a network root.
    return pathRootLength(path) == 1 && !(path.size() >= 2 && (path[1] == u'/' || path[1] == u'\\'));
}

bool isFinalPathOf(std::u16string_view finalPath, std::u16string_view path) {
    return finalPath == path;
}

std::optional<std::u16string> absolutePath(std::u16string_view path) {
    if (!path.empty() && (path.front() == u'/' || path.front() == u'\\')) {
        if (!nativePath(path)) return std::nullopt;
        return std::u16string(path);
    }
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return std::nullopt;
    auto cwd = utf8ToUtf16(buffer);
    if (!cwd) return std::nullopt;
    if (path.empty()) return cwd;
    if (!nativePath(path)) return std::nullopt;
    std::u16string result = std::move(*cwd);
    if (result.back() != u'/') result += u'/';
    result += path;
    return result;
}

}  // namespace dorevodar::platform

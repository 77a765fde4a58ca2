// The lexical path rules every platform shares; only the form of a root is the platform's.
#include "platform/paths.h"

#include <vector>

namespace dorevodar::platform {

// Worked example, assuming a root of length 1 for "/a/./b/../c/": the result starts as "/", "."
// and the empty tail are skipped, "b" is pushed then popped by "..", and "/a/c" is returned.
std::u16string lexicallyNormal(std::u16string_view path, char16_t separator) {
    const std::size_t rootLength = pathRootLength(path);
    std::u16string result(path.substr(0, rootLength));
    for (char16_t& unit : result) {
        if (unit == u'/' || unit == u'\\')
            unit = separator;
    }
    std::vector<std::u16string_view> kept;
    std::size_t start = rootLength;
    // Running to path.size() inclusive closes the last segment even when no separator follows it.
    for (std::size_t i = rootLength; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != u'/' && path[i] != u'\\')
            continue;
        const std::u16string_view segment = path.substr(start, i - start);
        start = i + 1;
        if (segment.empty() || segment == u".")
            continue;
        if (segment == u"..") {
            // A ".." with nothing kept is dropped, so the root is never climbed past.
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(segment);
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i != 0 || (!result.empty() && result.back() != separator))
            result += separator;
        result += kept[i];
    }
    // A path with no root and no kept segment, such as "" or "./", becomes a lone separator.
    if (result.empty())
        result += separator;
    return result;
}

}  // namespace dorevodar::platform

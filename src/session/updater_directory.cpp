#include "session/updater_directory.h"

#include "core/patch_error.h"
#include "platform/executable.h"

namespace dorevodar {
namespace {

bool isSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

}  // namespace

std::u16string parentDirectoryOf(std::u16string_view path) {
    std::size_t end = path.size();
    while (end > 0 && !isSeparator(path[end - 1]))
        --end;
    const std::size_t lastSeparator = end;
    while (end > 0 && isSeparator(path[end - 1]))
        --end;
    if (end == 0)
        // Only separators before the last component: that is the root ("/" or "\").
        return std::u16string(path.substr(0, lastSeparator > 0 ? 1 : 0));
    if (end == 2 && path[1] == u':')
        // A drive root ("C:\"): keep its separator.
        return std::u16string(path.substr(0, 3));
    return std::u16string(path.substr(0, end));
}

std::u16string updaterDirectory() {
    const std::optional<std::u16string> program = platform::executablePath();
    if (!program)
        throw PatchError("无法确定更新器所在目录。");
    return parentDirectoryOf(*program);
}

}  // namespace dorevodar

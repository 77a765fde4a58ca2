// POSIX executable path: the kernel's link /proc/self/exe, read into a buffer of the designed
// limit so that an over-long path is refused rather than cut.
#include <unistd.h>

#include <vector>

#include "core/text.h"
#include "platform/executable.h"

namespace dorevodar::platform {

std::optional<std::u16string> executablePath() {
    std::vector<char> buffer(kExecutablePathLimit);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size())
        return std::nullopt;
    std::optional<std::u16string> path =
        utf8ToUtf16(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
    if (!path || path->size() >= kExecutablePathLimit)
        return std::nullopt;
    return path;
}

}  // namespace dorevodar::platform

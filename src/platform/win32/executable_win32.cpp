// Windows executable path: GetModuleFileNameW into a buffer of the designed limit; a result that
// fills it is refused rather than cut.
#include "platform/win32/win32_support.h"

#include <vector>

#include "platform/executable.h"

namespace dorevodar::platform {

std::optional<std::u16string> executablePath() {
    std::vector<wchar_t> buffer(kExecutablePathLimit);
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= kExecutablePathLimit)
        return std::nullopt;
    return win32::utf16(std::wstring_view(buffer.data(), length));
}

}  // namespace dorevodar::platform

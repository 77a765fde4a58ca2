// Windows resources: the program's own resource section (compiled from the resource script by
// windres), looked up with FindResourceW. RCDATA first, then the bitmap and icon-group types that
// the banner and the icon have. Each updater compiles its own copy of this file beside its own
// resource object; only findResource is visible outside.
#include "platform/win32/win32_support.h"

#include "platform/resources.h"

// The symbol the build gives the resource object: referring to it links the object in.
extern "C" const unsigned char tollane_resource_section[];

namespace dorevodar::platform {
namespace {

[[maybe_unused]] __attribute__((used)) const void* const kResourceSection = tollane_resource_section;

}  // namespace

std::optional<std::span<const std::uint8_t>> findResource(int id) {
    if (id <= 0 || id > 0xFFFF)
        return std::nullopt;
    for (const LPCWSTR type : {MAKEINTRESOURCEW(10) /* RT_RCDATA */, MAKEINTRESOURCEW(2) /* RT_BITMAP */,
                               MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */}) {
        const HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
        if (found == nullptr)
            continue;
        const HGLOBAL loaded = ::LoadResource(nullptr, found);
        if (loaded == nullptr)
            return std::nullopt;
        const DWORD size = ::SizeofResource(nullptr, found);
        const void* bytes = ::LockResource(loaded);
        if (bytes == nullptr && size != 0)
            return std::nullopt;
        // Resources live in the mapped image: as long as the program.
        return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), size);
    }
    return std::nullopt;
}

}  // namespace dorevodar::platform

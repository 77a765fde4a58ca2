// POSIX resources: the files are assembled into the program's read-only data with .incbin, so
// the program needs nothing beside itself at run time. The build passes each file's path in a
// TOLLANE_RESOURCE_* macro and makes this file depend on the bytes.
#include <cstddef>
#include <cstdint>

#include "platform/resources.h"

#ifndef TOLLANE_RESOURCE_BANNER
#error "TOLLANE_RESOURCE_BANNER must name the banner image"
#endif
#ifndef TOLLANE_RESOURCE_ICON
#error "TOLLANE_RESOURCE_ICON must name the application icon"
#endif

// Each resource gets a begin and an end label; hidden, so they never clash with a symbol of
// another module or library.
// clang-format off
#define TOLLANE_EMBED(label, file)              \
    ".globl " label "_begin\n"                  \
    ".hidden " label "_begin\n"                 \
    ".globl " label "_end\n"                    \
    ".hidden " label "_end\n"                   \
    ".balign 16\n"                              \
    label "_begin:\n"                           \
    ".incbin \"" file "\"\n"                    \
    label "_end:\n"

__asm__(".pushsection .rodata.tollane_resources,\"a\",@progbits\n"
        TOLLANE_EMBED("tollane_resource_banner", TOLLANE_RESOURCE_BANNER)
        TOLLANE_EMBED("tollane_resource_icon", TOLLANE_RESOURCE_ICON)
        ".popsection\n");
// clang-format on

extern "C" {
extern const std::uint8_t tollane_resource_banner_begin[];
extern const std::uint8_t tollane_resource_banner_end[];
extern const std::uint8_t tollane_resource_icon_begin[];
extern const std::uint8_t tollane_resource_icon_end[];
}

namespace dorevodar::platform {
namespace {

struct Resource {
    int id;
    const std::uint8_t* begin;
    const std::uint8_t* end;
};

const Resource kResources[] = {
    {kBannerResource, tollane_resource_banner_begin, tollane_resource_banner_end},
    {kIconResource, tollane_resource_icon_begin, tollane_resource_icon_end},
};

}  // namespace

std::span<const std::uint8_t> findResource(int id) {
    for (const Resource& resource : kResources) {
        if (resource.id == id)
            // The labels are not one array to the compiler, so the length comes from addresses.
            return {resource.begin, reinterpret_cast<std::uintptr_t>(resource.end) -
                                        reinterpret_cast<std::uintptr_t>(resource.begin)};
    }
    return {};
}

}  // namespace dorevodar::platform

// POSIX implementation of the OS description: there is no Windows version to read, and the
// architecture comes from uname, which names the kernel's machine rather than the process's.
#include <sys/utsname.h>

#include <cstring>
#include <string_view>

#include "platform/os_info.h"

namespace dorevodar::platform {

std::optional<WindowsVersion> windowsVersion() {
    return std::nullopt;
}

std::uint16_t nativeProcessorArchitecture() {
    struct utsname names;
    if (::uname(&names) != 0)
        return arch::kUnknown;
    const std::string_view machine(names.machine, ::strnlen(names.machine, sizeof names.machine));
    if (machine == "x86_64" || machine == "amd64")
        return arch::kX64;
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") {
        return arch::kX86;
    }
    if (machine == "aarch64" || machine == "arm64")
        return arch::kArm64;
    // armv6l, armv7l, armv8l (a 32-bit userland on a 64-bit core) and plain "arm".
    if (machine.starts_with("arm"))
        return arch::kArm;
    return arch::kUnknown;
}

}  // namespace dorevodar::platform

// What the operating system tells about itself: the Windows version where there is one, and the
// native processor architecture as a Windows PROCESSOR_ARCHITECTURE_* code.
#pragma once

#include <cstdint>
#include <optional>

namespace dorevodar::platform {

// Windows processor architecture codes; reports print them the same way on every platform.
namespace arch {
inline constexpr std::uint16_t kX86 = 0;
inline constexpr std::uint16_t kArm = 5;
inline constexpr std::uint16_t kX64 = 9;
inline constexpr std::uint16_t kArm64 = 12;
inline constexpr std::uint16_t kUnknown = 0xFFFF;
}  // namespace arch

struct WindowsVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::uint16_t servicePackMajor = 0;
};

// The running Windows version; nullopt when it cannot be read (always, outside Windows).
std::optional<WindowsVersion> windowsVersion();
// The machine's native architecture (not the process's), as one of the codes above.
std::uint16_t nativeProcessorArchitecture();

}  // namespace dorevodar::platform

// Windows OS description: RtlGetVersion, looked up in ntdll at run time, reports the real version
// (GetVersionExW lies to programs without a compatibility manifest), and GetNativeSystemInfo the
// machine's architecture rather than the process's.
#include "platform/win32/win32_support.h"

#include "platform/os_info.h"

namespace dorevodar::platform {

std::optional<WindowsVersion> windowsVersion() {
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr)
        return std::nullopt;
    const auto rtlGetVersion = reinterpret_cast<RtlGetVersionFunction>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    if (rtlGetVersion == nullptr)
        return std::nullopt;
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;  // 284: the extended structure
    if (rtlGetVersion(&info) != 0)
        return std::nullopt;
    return WindowsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber,
                          info.wServicePackMajor};
}

std::uint16_t nativeProcessorArchitecture() {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_INTEL:
            return arch::kX86;
        case PROCESSOR_ARCHITECTURE_ARM:
            return arch::kArm;
        case PROCESSOR_ARCHITECTURE_AMD64:
            return arch::kX64;
        case 12:  // PROCESSOR_ARCHITECTURE_ARM64
            return arch::kArm64;
        default:
            return arch::kUnknown;
    }
}

}  // namespace dorevodar::platform

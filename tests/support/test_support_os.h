// The OS half of the shared test helpers (test_support_posix.cpp, test_support_win32.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace dorevodar::testing {

// Creates a fresh, uniquely named directory under the system's temporary folder.
std::filesystem::path makeTemporaryDirectory();
// The process environment's value of `name` (UTF-8), or nullopt when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);
// Sets `name` to `value` (UTF-8) in the process environment; nullopt removes it.
void setEnvironmentVariable(const std::string& name, const std::optional<std::string>& value);

// The setting the local application data folder comes from (see ScopedLocalAppData): its value
// (nullopt: not set) and, on Windows, the registry value's type.
struct LocalAppDataSetting {
    std::optional<std::u16string> value;
    std::uint32_t kind = 0;
};
LocalAppDataSetting localAppDataSetting();
void setLocalAppDataSetting(const LocalAppDataSetting& setting);

}  // namespace dorevodar::testing

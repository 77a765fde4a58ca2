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
// Removes `path` and everything below it, if it is there; throws std::filesystem_error on a
// failure unless `ignoreErrors`. On Windows the
// path is given in the "\\?\" form, so that names a plain Win32 path cannot name (the updater's
// staging files end in a dot) go too: std::filesystem::remove_all never ends on those.
void removeTree(const std::filesystem::path& path, bool ignoreErrors = false);
// `path` in a form that reaches every name: on Windows the absolute "\\?\" form, so that a name
// ending in a dot (the updater's staged downloads, "<name>.part.") is kept as it is; elsewhere
// unchanged.
std::filesystem::path verbatimPath(const std::filesystem::path& path);
// Makes `link` a symbolic link to `target` (a directory link when `directory`, which Windows
// tells apart); false where the system makes none for this process (Windows without the
// privilege or developer mode; Wine, whose CreateSymbolicLinkW makes nothing).
bool createSymbolicLink(const std::filesystem::path& target, const std::filesystem::path& link,
                        bool directory);

// Whether this Windows test program runs under Wine (its ntdll exports wine_get_version); false
// on Linux. For the few places where Wine's system libraries answer otherwise than Windows'.
bool runningUnderWine();

// The setting the local application data folder comes from (see ScopedLocalAppData): its value
// (nullopt: not set) and, on Windows, the registry value's type.
struct LocalAppDataSetting {
    std::optional<std::u16string> value;
    std::uint32_t kind = 0;
};
LocalAppDataSetting localAppDataSetting();
void setLocalAppDataSetting(const LocalAppDataSetting& setting);

}  // namespace dorevodar::testing

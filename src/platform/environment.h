// Environment and per-user folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorevodar::platform {

// The user's local application data folder ($XDG_DATA_HOME, else $HOME/.local/share), created
// when missing; nullopt when it cannot be determined or created.
std::optional<std::u16string> localAppDataFolder();
// The value of an environment variable; nullopt when it is not set or not valid UTF-8.
std::optional<std::u16string> environmentVariable(std::string_view name);
bool setEnvironmentVariable(std::string_view name, std::u16string_view value);

}  // namespace dorevodar::platform

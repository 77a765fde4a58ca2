// Where the running program lives.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace dorevodar::platform {

// Longest executable path accepted, in UTF-16 units (the buffer size of the Windows query).
inline constexpr std::size_t kExecutablePathLimit = 32768;

// The full path of the running executable; nullopt when it cannot be read, is not valid text,
// or is kExecutablePathLimit units or longer.
std::optional<std::u16string> executablePath();

}  // namespace dorevodar::platform

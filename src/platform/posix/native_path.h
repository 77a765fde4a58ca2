// Native form of the portable UTF-16 paths on POSIX.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorevodar::platform {

// Strict UTF-8 native form of a path with "\" turned into "/"; nullopt for invalid UTF-16 or
// an embedded NUL.
std::optional<std::string> nativePath(std::u16string_view path);

}  // namespace dorevodar::platform

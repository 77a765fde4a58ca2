// The one rule for every path a manifest may name, and the checks that turn a manifest path into
// a location inside the install directory.
#pragma once

#include <string>
#include <string_view>

namespace dorevodar {

// path: as written in a manifest, "/" or "\" as separator. Returns it with "\" separators.
std::u16string normalizeManifestPath(std::u16string_view path);
// segment: one path segment. True for CON, PRN, AUX, NUL, COM1-9, LPT1-9 (before any ".").
bool isReservedDeviceName(std::u16string_view segment);
// Absolute, lexically normalised form of a native path.
std::u16string fullNormalPath(std::u16string_view path);
// base: the install directory; path: a normalised manifest path. Refuses a symbolic link among
// the existing parent directories of the target below base.
void checkParentsNotReparse(std::u16string_view base, std::u16string_view path);
// base: the install directory; path: a normalised manifest path. Returns the target's full path.
std::u16string resolveInside(std::u16string_view base, std::u16string_view path);

}  // namespace dorevodar

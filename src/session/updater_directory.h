// The updater's own directory, which is the game's install directory.
#pragma once

#include <string>
#include <string_view>

namespace dorevodar {

// The directory that holds the running executable. Throws PatchError
// "无法确定更新器所在目录。" when the executable's path cannot be read.
std::u16string updaterDirectory();

// `path` without its last component and every separator before it ("\" and "/" both count);
// the root keeps its separator, so "/Tollane" gives "/" and "C:\Tollane.exe" gives "C:\".
std::u16string parentDirectoryOf(std::u16string_view path);

}  // namespace dorevodar

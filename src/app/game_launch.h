// Starting the game after a successful update.
#pragma once

#include <string_view>

namespace dorevodar {

// installDirectory: the updated install directory. Starts its Zarn.exe as a program of its own
// with the install directory as working directory, and returns without waiting for it.
// Throws PatchError when Zarn.exe is no regular file or cannot be started, and
// std::filesystem::filesystem_error ("status") when its status cannot be read.
void launchGame(std::u16string_view installDirectory);

}  // namespace dorevodar

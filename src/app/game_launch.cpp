#include "app/game_launch.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/patch_error.h"
#include "platform/detached_process.h"
#include "platform/file_ops.h"

namespace dorevodar {
namespace {

constexpr const char* kNoGame = "更新完成，但安装目录中没有 Zarn.exe。";
constexpr const char* kCannotStart = "更新完成，但无法启动 Zarn.exe。";

}  // namespace

void launchGame(std::u16string_view installDirectory) {
    // Whatever the manifest named as its launch executable, the game is always Zarn.exe.
    const std::u16string target = platform::joinPath(installDirectory, u"Zarn.exe");

    // "Missing" is a status; every other failure (a symbolic link loop, no permission on a
    // parent) is an error. The path is made from the UTF-16 text, never from narrow text
    // (which Windows would read in the ANSI code page).
    platform::FileStatus status;
    const platform::SystemError error = platform::linkTargetStatus(target, status);
    if (error != 0 && !platform::isNotFound(error)) {
        throw std::filesystem::filesystem_error(
            "status", std::filesystem::path(target),
            std::error_code(static_cast<int>(error), std::system_category()));
    }
    if (error != 0 || status.kind != platform::FileKind::Regular)
        throw PatchError(kNoGame);

    const std::u16string workingDirectory =
        installDirectory.empty() ? std::u16string(u".") : std::u16string(installDirectory);
    if (platform::startDetachedProcess(target, workingDirectory) != 0)
        throw PatchError(kCannotStart);
}

}  // namespace dorevodar

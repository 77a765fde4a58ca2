#include "app/game_launch.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/patch_error.h"
#include "platform/detached_process.h"
#include "platform/file_system.h"

namespace dorevodar {
namespace {

constexpr const char* kNoGame = "更新完成，但安装目录中没有 Zarn.exe。";
constexpr const char* kCannotStart = "更新完成，但无法启动 Zarn.exe。";

}  // namespace

void launchGame(std::u16string_view installDirectory) {
    // Whatever the manifest named as its launch executable, the game is always Zarn.exe.
    std::u16string target(installDirectory);
    if (!target.empty() && target.back() != u'/' && target.back() != u'\\')
        target += platform::kPathSeparator;
    target += u"Zarn.exe";

    const auto native = platform::nativePath(target);
    if (!native) {
        throw std::filesystem::filesystem_error("status",
                                                std::make_error_code(std::errc::invalid_argument));
    }
    // The throwing form reports "missing" and "unknown type" as a status and every other
    // failure (a symbolic link loop, no permission on a parent) as an error.
    const std::filesystem::file_status status = std::filesystem::status(*native);
    if (!std::filesystem::is_regular_file(status))
        throw PatchError(kNoGame);

    const std::u16string workingDirectory =
        installDirectory.empty() ? std::u16string(u".") : std::u16string(installDirectory);
    if (platform::startDetachedProcess(target, workingDirectory) != 0)
        throw PatchError(kCannotStart);
}

}  // namespace dorevodar

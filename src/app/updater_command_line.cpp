/*
 * Joins the process arguments into the updater's UTF-16 command line, throwing PatchError on
 * invalid UTF-8, and recognizes a restarted updater by that line's leading flag.
 */
#include "app/updater_command_line.h"

#include "core/command_line.h"
#include "core/patch_error.h"

namespace dorevodar {

std::u16string updaterCommandLine(std::span<const char* const> arguments) {
    std::optional<std::u16string> text = joinArguments(arguments);
    if (!text)
        throw PatchError("自更新重启参数无效。");
    return std::move(*text);
}

bool isRestartedCommandLine(std::u16string_view commandLine) {
    return commandLine.starts_with(u"--self-resume ") ||
           commandLine.starts_with(u"--self-recovered ");
}

}  // namespace dorevodar

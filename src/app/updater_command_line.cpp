#include "app/updater_command_line.h"

#include "core/patch_error.h"
#include "core/text.h"

namespace dorevodar {

std::u16string updaterCommandLine(std::span<const char* const> arguments) {
    std::string joined;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (i > 1)
            joined += ' ';
        if (arguments[i] != nullptr)
            joined += arguments[i];
    }
    if (joined.empty())
        return {};
    std::optional<std::u16string> text = utf8ToUtf16(joined);
    if (!text)
        throw PatchError("自更新重启参数无效。");
    return std::move(*text);
}

bool isRestartedCommandLine(std::u16string_view commandLine) {
    return commandLine.starts_with(u"--self-resume ") ||
           commandLine.starts_with(u"--self-recovered ");
}

}  // namespace dorevodar

#include "core/command_line.h"

#include "core/text.h"

namespace dorevodar {

std::optional<std::u16string> joinArguments(std::span<const char* const> arguments) {
    std::string joined;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (i > 1)
            joined += ' ';
        if (arguments[i] != nullptr)
            joined += arguments[i];
    }
    if (joined.empty())
        return std::u16string();
    return utf8ToUtf16(joined);
}

}  // namespace dorevodar

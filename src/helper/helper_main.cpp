// Tollane.Helper: the helper program's process entry. Everything it does is runHelper's; the
// entry turns the system's argument words into the command-line text and supplies the one
// message box.
#include <span>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "helper/run_helper.h"
#include "platform/message_box.h"
#include "platform/startup.h"

int main(int argc, char** argv) {
    using namespace dorevodar;
    platform::prepareProcess();
    const std::vector<std::string> words = platform::commandLineArguments(argc, argv);
    const std::vector<const char*> pointers = platform::argumentPointers(words);
    const std::span<const char* const> arguments(pointers.data(), pointers.size());
    // Arguments that are not UTF-8 cannot be handle numbers. They reach the helper as U+FFFD,
    // which no number reading accepts, so that the helper refuses them in its own words and in
    // its own order (its location is checked before its arguments).
    const std::u16string commandLine = joinArguments(arguments).value_or(u"\uFFFD");
    HelperSettings settings;
    settings.showErrorBox = [](std::u16string_view caption, std::u16string_view text) {
        return platform::showMessageBoxWithoutOwner(text, caption,
                                                    platform::MessageBoxIcon::error);
    };
    return runHelper(commandLine, settings);
}

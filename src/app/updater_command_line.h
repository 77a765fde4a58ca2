// The updater's command line: the text after the program name, as the self-update context and
// the restart test read it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace dorevodar {

// The arguments after the program name (arguments[0]), UTF-8, joined with single blanks. Throws
// PatchError "自更新重启参数无效。" when they are not valid UTF-8: only a restarted updater is
// given arguments, and those are plain ASCII.
std::u16string updaterCommandLine(std::span<const char* const> arguments);

// True when the command line begins with "--self-resume " or "--self-recovered " (each with its
// blank, compared exactly at position 0).
bool isRestartedCommandLine(std::u16string_view commandLine);

}  // namespace dorevodar

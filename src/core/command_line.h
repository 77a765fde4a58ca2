// The text of a program's command line as both programs read it: the words after the program
// name, converted from the UTF-8 the system passes them in.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace dorevodar {

// The arguments after the program name (arguments[0]), each UTF-8, joined with single blanks and
// converted to UTF-16; a null argument counts as empty. Nullopt when the joined text is not valid
// UTF-8.
std::optional<std::u16string> joinArguments(std::span<const char* const> arguments);

}  // namespace dorevodar

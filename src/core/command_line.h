// The text of a program's command line as both programs read it: the words after the program
// name, converted from the UTF-8 the system passes them in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorevodar {

// The arguments after the program name (arguments[0]), each UTF-8, joined with single blanks and
// converted to UTF-16; a null argument counts as empty. Nullopt when the joined text is not valid
// UTF-8.
std::optional<std::u16string> joinArguments(std::span<const char* const> arguments);

// The words of a command-line text: runs of blanks, tabs and line ends separate like one.
std::vector<std::u16string_view> commandLineWords(std::u16string_view text);

// A word of decimal digits only (no sign, no blanks) as an unsigned 64-bit number; nullopt for
// anything else, an empty word and a value that does not fit.
std::optional<std::uint64_t> parseUnsignedWord(std::u16string_view word);

}  // namespace dorevodar

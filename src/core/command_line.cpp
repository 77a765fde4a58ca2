/*
 * Turns raw arguments into UTF-16 text, splits such text into words and reads a word as an
 * unsigned 64-bit decimal, signalling bad input with nullopt instead of throwing.
 */
#include "core/command_line.h"

#include "core/text.h"

namespace dorevodar {

std::optional<std::u16string> joinArguments(std::span<const char* const> arguments) {
    std::string joined;
    // Starts at 1 to skip the program name; a blank precedes each later argument even when it is
    // null, so {"x", "a", nullptr, "b"} joins to "a  b".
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

std::vector<std::u16string_view> commandLineWords(std::u16string_view text) {
    std::vector<std::u16string_view> words;
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (blank(text[pos])) {
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        while (pos < text.size() && !blank(text[pos]))
            ++pos;
        words.push_back(text.substr(start, pos - start));
    }
    return words;
}

std::optional<std::uint64_t> parseUnsignedWord(std::u16string_view word) {
    if (word.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char16_t c : word) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const std::uint64_t digit = c - u'0';
        // Checked before multiplying: 1844674407370955161 followed by 6 exceeds (UINT64_MAX - 6) /
        // 10 = 1844674407370955160 and gives nullopt, while a final 5 still fits.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace dorevodar

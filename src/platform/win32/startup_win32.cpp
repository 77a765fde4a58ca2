// Windows process start-up: the current directory is taken out of the DLL search path, so that
// a DLL planted beside a downloaded file or in the directory the program was started from is
// never loaded in place of a system one. The arguments come from the UTF-16 command line.
#include "platform/win32/win32_support.h"

#include <shellapi.h>

#include "core/text.h"
#include "platform/startup.h"

namespace dorevodar::platform {

void prepareProcess() {
    // Its result is of no consequence: the program runs either way.
    ::SetDllDirectoryW(L"");
}

namespace {

// UTF-16 to UTF-8 where every unit pairs up; an unpaired surrogate becomes its three-byte form
// (ED A0 80 to ED BF BF), which a strict UTF-8 reading refuses.
std::string wordToUtf8(std::u16string_view word) {
    if (word.empty())
        return {};
    if (auto text = utf16ToUtf8(word))
        return std::move(*text);
    std::string text;
    for (std::size_t i = 0; i < word.size(); ++i) {
        std::uint32_t unit = word[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < word.size() && word[i + 1] >= 0xDC00 &&
            word[i + 1] <= 0xDFFF) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (word[i + 1] - 0xDC00);
            ++i;
        }
        if (unit < 0x80) {
            text += static_cast<char>(unit);
        } else if (unit < 0x800) {
            text += static_cast<char>(0xC0 | (unit >> 6));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        } else if (unit < 0x10000) {
            text += static_cast<char>(0xE0 | (unit >> 12));
            text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (unit >> 18));
            text += static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return text;
}

}  // namespace

std::vector<std::string> commandLineArguments(int, char**) {
    std::vector<std::string> words;
    int count = 0;
    LPWSTR* list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (list == nullptr)
        return words;
    for (int i = 0; i < count; ++i)
        words.push_back(wordToUtf8(win32::utf16(list[i])));
    ::LocalFree(list);
    return words;
}

}  // namespace dorevodar::platform

// Windows environment and per-user folders: SHGetFolderPathW for the local application data
// folder (created when missing), GetEnvironmentVariableW and SetEnvironmentVariableW.
#include "platform/win32/win32_support.h"

#include <shlobj.h>


#include "core/text.h"
#include "platform/environment.h"

namespace dorevodar::platform {
namespace {

// A name the environment can hold: not empty, no "=" and no NUL; ASCII by the callers' use.
std::optional<std::wstring> variableName(std::string_view name) {
    if (name.empty() || name.find('=') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::nullopt;
    const auto converted = utf8ToUtf16(name);
    if (!converted)
        return std::nullopt;
    return win32::wide(*converted);
}

bool isWellFormed(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::u16string> localAppDataFolder() {
    wchar_t buffer[MAX_PATH] = {};
    if (::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                           SHGFP_TYPE_CURRENT, buffer) != S_OK)
        return std::nullopt;
    std::u16string folder = win32::utf16(buffer);
    if (folder.empty())
        return std::nullopt;
    return folder;
}

std::optional<std::u16string> environmentVariable(std::string_view name) {
    const auto wideName = variableName(name);
    if (!wideName)
        return std::nullopt;
    // First with a 64-unit buffer (what the callers' values fit in), then with the size asked for.
    const std::optional<std::wstring> text = win32::growingText(
        [&wideName](wchar_t* buffer, DWORD size) {
            return ::GetEnvironmentVariableW(wideName->c_str(), buffer, size);
        },
        64);
    if (!text) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ENVVAR_NOT_FOUND || error == ERROR_FILENAME_EXCED_RANGE)
            return std::nullopt;
        return std::u16string();
    }
    std::u16string value = win32::utf16(*text);
    // The same rule as elsewhere: a value that is not valid text counts as not set.
    if (!isWellFormed(value))
        return std::nullopt;
    return value;
}

bool setEnvironmentVariable(std::string_view name, std::u16string_view value) {
    const auto wideName = variableName(name);
    if (!wideName || value.find(u'\0') != std::u16string_view::npos)
        return false;
    const std::wstring wideValue = win32::wide(value);
    return ::SetEnvironmentVariableW(wideName->c_str(), wideValue.c_str()) != 0;
}

}  // namespace dorevodar::platform

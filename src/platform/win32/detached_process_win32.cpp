// Windows implementation of detached program starts: ShellExecuteExW with the verb "open", the
// way Explorer starts a program, without asking for its process handle.
#include "platform/win32/win32_support.h"

#include <shellapi.h>

#include <algorithm>

#include "platform/detached_process.h"
#include "platform/paths.h"

namespace dorevodar::platform {

SystemError startDetachedProcess(std::u16string_view program,
                                 std::u16string_view workingDirectory) {
    // The program is named by its full path: a relative one is taken against our own current
    // directory, never the program's.
    const auto absoluteProgram = absolutePath(program);
    if (!absoluteProgram || program.empty() || workingDirectory.empty() ||
        workingDirectory.find(u'\0') != std::u16string_view::npos)
        return ERROR_INVALID_PARAMETER;
    std::wstring file = win32::wide(*absoluteProgram);
    std::wstring directory = win32::wide(workingDirectory);
    std::replace(file.begin(), file.end(), L'/', L'\\');
    std::replace(directory.begin(), directory.end(), L'/', L'\\');

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No error dialogs of the shell: the caller reports the failure itself. NOASYNC: the
    // start is complete when the call returns, also in a program that has no message loop
    // and may end right after it.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.hwnd = nullptr;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = nullptr;
    info.lpDirectory = directory.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
        const SystemError error = win32::lastError();
        return error != 0 ? error : ERROR_GEN_FAILURE;
    }
    return 0;
}

}  // namespace dorevodar::platform

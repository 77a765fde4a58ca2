// Windows implementation of the handoff's processes, events, pipes and inherited handles: manual
// reset events, process handles, anonymous pipes, and CreateProcessW with a handle list
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so that a child inherits exactly the listed handles, under
// the same values, and nothing else of ours.
#include "platform/win32/win32_support.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "platform/process.h"

namespace dorevodar::platform {
namespace {

using win32::lastError;
using win32::ScopedHandle;
using win32::toHandle;
using win32::toNumber;

HandleResult handleOrError(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return HandleResult{kNoHandle, lastError()};
    return HandleResult{toNumber(handle), 0};
}

bool isHandleValue(HandleNumber number) {
    return number != 0 && number != kNoHandle && number <= UINTPTR_MAX;
}

// One word of a command line as the C runtime's parser (and CommandLineToArgvW) reads it back:
// quoted when it is empty or holds a blank, a tab or a quote; backslashes doubled only where a
// quote follows them.
void appendArgument(std::wstring& line, std::u16string_view word) {
    if (!word.empty() && word.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
        line += win32::wide(word);
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const char16_t c : word) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += static_cast<wchar_t>(c);
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring withBackslashes(std::u16string_view path) {
    std::wstring text = win32::wide(path);
    std::replace(text.begin(), text.end(), L'/', L'\\');
    return text;
}

// A process-thread attribute list, deleted on scope exit.
class AttributeList {
  public:
    // Room for `count` attributes; false when the list cannot be made.
    bool prepare(DWORD count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        if (size == 0)
            return false;
        storage_ = std::make_unique<unsigned char[]>(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!::InitializeProcThreadAttributeList(list, count, 0, &size)) {
            storage_.reset();
            return false;
        }
        return true;
    }
    ~AttributeList() {
        if (storage_)
            ::DeleteProcThreadAttributeList(get());
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    }

  private:
    std::unique_ptr<unsigned char[]> storage_;
};

}  // namespace

void closeHandle(HandleNumber number) {
    if (isHandleValue(number))
        ::CloseHandle(toHandle(number));
}

HandleResult createEvent() {
    // No security attributes: not inheritable until listed for a child.
    return handleOrError(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

SystemError signalEvent(HandleNumber event) {
    return ::SetEvent(toHandle(event)) ? 0 : lastError();
}

HandleResult currentProcessHandle() {
    // GetCurrentProcess gives a pseudo handle that means "the process itself" wherever it is
    // used; a real handle is needed for another process to wait on.
    HANDLE handle = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(),
                           &handle, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0))
        return HandleResult{kNoHandle, lastError()};
    return HandleResult{toNumber(handle), 0};
}

PipeResult createPipe() {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, nullptr, 0))
        return PipeResult{kNoHandle, kNoHandle, lastError()};
    return PipeResult{toNumber(readEnd), toNumber(writeEnd), 0};
}

SystemError writeHandle(HandleNumber handle, const void* data, std::size_t size,
                        std::size_t& done) {
    done = 0;
    DWORD written = 0;
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::WriteFile(toHandle(handle), data, asked, &written, nullptr))
        return lastError();
    done = written;
    return 0;
}

SystemError readHandle(HandleNumber handle, void* buffer, std::size_t size, std::size_t& done) {
    done = 0;
    DWORD got = 0;
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(toHandle(handle), buffer, asked, &got, nullptr)) {
        // A pipe whose every writer has closed reports this instead of an end of data.
        if (::GetLastError() == ERROR_BROKEN_PIPE)
            return 0;
        return lastError();
    }
    done = got;
    return 0;
}

SystemError adoptInheritedHandle(HandleNumber number) {
    if (!isHandleValue(number))
        return ERROR_INVALID_HANDLE;
    DWORD flags = 0;
    if (!::GetHandleInformation(toHandle(number), &flags))
        return lastError();
    // Left inheritable, the handle would reach every program this process starts with
    // inheritance on, and a session lock would stay held by such a program.
    if (!::SetHandleInformation(toHandle(number), HANDLE_FLAG_INHERIT, 0))
        return lastError();
    return 0;
}

WaitResult waitForAny(std::initializer_list<HandleNumber> handles,
                      std::chrono::milliseconds timeout) {
    std::vector<HANDLE> objects;
    objects.reserve(handles.size());
    for (const HandleNumber handle : handles) {
        // kNoHandle would be INVALID_HANDLE_VALUE, which Windows takes for this very process:
        // a wait on no handle must fail, not wait for our own end.
        if (!isHandleValue(handle))
            return WaitResult{WaitResult::Status::Failed, 0, ERROR_INVALID_HANDLE};
        objects.push_back(toHandle(handle));
    }
    if (objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS)
        return WaitResult{WaitResult::Status::Failed, 0, ERROR_INVALID_PARAMETER};
    // INFINITE is all ones: the longest finite wait is one millisecond shorter, and longer
    // waits are made of several.
    constexpr std::int64_t kLongestWait = INFINITE - 1;
    std::int64_t remaining = std::max<std::int64_t>(timeout.count(), 0);
    for (;;) {
        const DWORD slice = static_cast<DWORD>(std::min(remaining, kLongestWait));
        // WaitForMultipleObjects reports the lowest index of the signalled objects: the first
        // in the caller's order wins.
        const DWORD result = ::WaitForMultipleObjects(static_cast<DWORD>(objects.size()),
                                                      objects.data(), FALSE, slice);
        if (result < WAIT_OBJECT_0 + objects.size())
            return WaitResult{WaitResult::Status::Signalled, result - WAIT_OBJECT_0, 0};
        if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + objects.size())
            return WaitResult{WaitResult::Status::Signalled, result - WAIT_ABANDONED_0, 0};
        if (result == WAIT_TIMEOUT) {
            remaining -= slice;
            if (remaining <= 0)
                return WaitResult{WaitResult::Status::TimedOut, 0, 0};
            continue;
        }
        return WaitResult{WaitResult::Status::Failed, 0, lastError()};
    }
}

ExitCodeResult processExitCode(HandleNumber process) {
    const HANDLE handle = toHandle(process);
    // STILL_ACTIVE (259) is also a code a process may exit with: the wait tells them apart.
    const DWORD state = ::WaitForSingleObject(handle, 0);
    if (state == WAIT_FAILED)
        return ExitCodeResult{0, lastError()};
    if (state == WAIT_TIMEOUT)
        return ExitCodeResult{0, STILL_ACTIVE};
    DWORD code = 0;
    if (!::GetExitCodeProcess(handle, &code))
        return ExitCodeResult{0, lastError()};
    return ExitCodeResult{code, 0};
}

SystemError terminateProcess(HandleNumber process) {
    return ::TerminateProcess(toHandle(process), 92) ? 0 : lastError();
}

StartResult startChildProcess(std::u16string_view program, std::u16string_view workingDirectory,
                              const std::vector<std::u16string>& arguments,
                              std::span<const HandleNumber> inherited) {
    const auto notStarted = [](SystemError error) {
        return StartResult{StartResult::Status::NotStarted, kNoHandle, error};
    };
    const auto notPrepared = [](SystemError error) {
        return StartResult{StartResult::Status::NotPrepared, kNoHandle, error};
    };
    if (program.empty() || workingDirectory.empty() ||
        program.find(u'\0') != std::u16string_view::npos ||
        workingDirectory.find(u'\0') != std::u16string_view::npos)
        return notStarted(ERROR_INVALID_PARAMETER);

    // Command line: the program quoted, then the words.
    const std::wstring application = withBackslashes(program);
    std::wstring commandLine = L"\"" + application + L"\"";
    for (const std::u16string& argument : arguments) {
        if (argument.find(u'\0') != std::u16string::npos)
            return notStarted(ERROR_INVALID_PARAMETER);
        commandLine += L' ';
        appendArgument(commandLine, argument);
    }
    if (commandLine.size() >= 32767)
        return notStarted(ERROR_FILENAME_EXCED_RANGE);
    const std::wstring directory = withBackslashes(workingDirectory);

    // Every listed handle must be open now; a list with a handle twice is refused by Windows.
    std::vector<HANDLE> handles;
    for (const HandleNumber number : inherited) {
        DWORD flags = 0;
        if (!isHandleValue(number) || !::GetHandleInformation(toHandle(number), &flags))
            return notStarted(ERROR_INVALID_HANDLE);
        handles.push_back(toHandle(number));
    }
    std::sort(handles.begin(), handles.end());
    handles.erase(std::unique(handles.begin(), handles.end()), handles.end());

    // Standard input, output and error are the null device: our own may be a pipe that someone
    // reads to its end, and the child must not keep it open.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ScopedHandle nullDevice(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                          OPEN_EXISTING, 0, nullptr));
    if (!nullDevice.valid())
        return notPrepared(lastError());
    std::vector<HANDLE> listed = handles;
    listed.push_back(nullDevice.get());

    AttributeList attributes;
    if (!attributes.prepare(1))
        return notPrepared(lastError());

    // Inheritance is on only for the time of the call, and only for the listed handles: the
    // handle list keeps every other inheritable handle of the process from the child.
    const auto restore = [&handles] {
        for (const HANDLE handle : handles)
            ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    };
    SystemError markError = 0;
    for (const HANDLE handle : handles) {
        DWORD flags = 0;
        // Windows refuses to start a child with a listed handle that is not inheritable; some
        // emulations skip it silently instead, so the flag is checked here.
        if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
            !::GetHandleInformation(handle, &flags) || !(flags & HANDLE_FLAG_INHERIT)) {
            markError = lastError() != 0 ? lastError() : ERROR_INVALID_HANDLE;
            break;
        }
    }
    if (markError != 0) {
        restore();
        return notStarted(markError);
    }
    if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     listed.data(), listed.size() * sizeof(HANDLE), nullptr,
                                     nullptr)) {
        const SystemError error = lastError();
        restore();
        return notPrepared(error);
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nullDevice.get();
    startup.StartupInfo.hStdOutput = nullDevice.get();
    startup.StartupInfo.hStdError = nullDevice.get();
    startup.lpAttributeList = attributes.get();
    PROCESS_INFORMATION created{};
    std::vector<wchar_t> mutableLine(commandLine.begin(), commandLine.end());
    mutableLine.push_back(L'\0');
    // Our own environment as it is now (a variable set just before is seen by the child).
    const BOOL started = ::CreateProcessW(
        application.c_str(), mutableLine.data(), nullptr, nullptr, TRUE,
        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
        directory.c_str(), &startup.StartupInfo, &created);
    const SystemError startError = started ? 0 : lastError();
    restore();
    if (!started)
        return notStarted(startError);
    ::CloseHandle(created.hThread);
    return StartResult{StartResult::Status::Started, toNumber(created.hProcess), 0};
}

}  // namespace dorevodar::platform

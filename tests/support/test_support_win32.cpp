// The Windows half of the shared test helpers. Paths and environment values are UTF-16 here;
// the helpers' UTF-8 texts are converted strictly.
#include <windows.h>
#include <tlhelp32.h>

#include <random>
#include <stdexcept>
#include <stdlib.h>
#include <string>

#include "core/text.h"
#include "support/test_support.h"
#include "support/test_support_os.h"

namespace dorevodar::testing {
namespace {

std::wstring wide(const std::string& utf8Text) {
    // Empty text returns without calling the converter. Otherwise invalid UTF-8 throws rather than
    // being replaced. Each UTF-16 unit is copied into a wchar_t, which is 16 bits wide on Windows.
    if (utf8Text.empty())
        return {};
    const auto text = utf8ToUtf16(utf8Text);
    if (!text)
        throw std::runtime_error("not UTF-8: " + utf8Text);
    return std::wstring(text->begin(), text->end());
}

// One argument of a command line as the C runtime's parser reads it back.
std::wstring commandLineArgument(const std::wstring& argument) {
    // An argument without space, tab or quote is passed bare. An empty argument still gets quotes,
    // since otherwise it would vanish from the parsed command line.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    // Backslashes are only counted at first, because whether they must be doubled depends on the
    // character that follows them.
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n pending backslashes become 2n+1, the last one escaping the quote: one
        // backslash and a quote become three backslashes and the quote. Before any other character
        // they are copied as they are.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes are doubled so that the closing quote stays unescaped: "a b\" is
    // written as "a b\\" inside the quotes.
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

}  // namespace

FileIdentity fileIdentity(const std::filesystem::path& path) {
    // Only attribute access is asked for, and every sharing mode is allowed, so a file that other
    // handles hold open can still be looked at. Backup semantics let directories be opened too.
    const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("CreateFileW failed: " + path.string());
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(file, &info);
    // Closed before ok is checked, so the handle is released on the failing path as well.
    CloseHandle(file);
    if (!ok)
        throw std::runtime_error("GetFileInformationByHandle failed: " + path.string());
    // The two 32-bit halves of the file index and of the last-write FILETIME are joined into
    // 64-bit values. The write time stays in 100-nanosecond intervals.
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
            static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                info.ftLastWriteTime.dwLowDateTime)};
}

std::filesystem::path buildPath(const std::string& path) {
    // An absolute POSIX path such as "/opt/tool" becomes "Z:/opt/tool". Relative paths are kept as
    // given.
    return path.starts_with("/") ? std::filesystem::path("Z:" + path) : std::filesystem::path(path);
}

int runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& log) {
    // The program is quoted like an argument, because the child reads the first command-line word
    // as its argv[0].
    std::wstring commandLine = commandLineArgument(program.wstring());
    for (const std::string& argument : arguments)
        commandLine += L" " + commandLineArgument(wide(argument));
    // The log handle is inheritable and CreateProcessW is told to inherit handles. Without both,
    // the child could not write to it through STARTF_USESTDHANDLES.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE output = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot create " + log.string());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // The child gets no standard input.
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                                        TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                                        &process);
    // The child has its own inherited copy of the handle, so this process's handle is closed
    // straight away, whether or not the start succeeded.
    CloseHandle(output);
    if (!started)
        throw std::runtime_error("cannot run " + program.string() + ": " +
                                 std::to_string(GetLastError()));
    // Waits without a time limit. code starts at 1, so an unread exit code still counts as a
    // failure.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

std::filesystem::path makeTemporaryDirectory() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    // When the buffer is too small, GetTempPathW returns the size it needs, which is larger than
    // MAX_PATH, and that case throws too.
    if (length == 0 || length > MAX_PATH)
        throw std::runtime_error("GetTempPathW failed");
    const std::filesystem::path base(std::wstring(buffer, length));
    std::random_device random;
    // Up to 100 random eight-hex-digit names are tried. Only an existing name moves on to the next
    // try, and any other error throws at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t name[32];
        swprintf(name, 32, L"tollane-test-%08x", static_cast<unsigned>(random()));
        const std::filesystem::path candidate = base / name;
        if (CreateDirectoryW(candidate.c_str(), nullptr))
            return candidate;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            throw std::runtime_error("CreateDirectoryW failed: " + std::to_string(GetLastError()));
    }
    throw std::runtime_error("no free temporary directory name");
}

std::u16string TempDir::u16() const {
    return path_.u16string();
}

std::optional<std::string> environmentVariable(const std::string& name) {
    const std::wstring key = wide(name);
    // The error code is cleared first, so that a zero size can be sorted: an unset variable gives
    // nullopt, and any other zero result gives an empty string.
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (size == 0)
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                        : std::optional<std::string>("");
    // The first call's size includes the terminating null. The second call returns the length
    // without it, which resize keeps.
    std::wstring value(size, L'\0');
    size = GetEnvironmentVariableW(key.c_str(), value.data(), size);
    value.resize(size);
    return utf8(std::u16string(value.begin(), value.end()));
}

void setEnvironmentVariable(const std::string& name, const std::optional<std::string>& value) {
    // _wputenv_s changes the C runtime's copy (getenv) and the process environment
    // (GetEnvironmentVariableW, child processes) together; an empty value removes the variable,
    // so an empty value that must stay set goes through the process environment alone.
    const std::wstring key = wide(name);
    if (!value) {
        _wputenv_s(key.c_str(), L"");
        SetEnvironmentVariableW(key.c_str(), nullptr);
    } else if (value->empty()) {
        _wputenv_s(key.c_str(), L"");
        SetEnvironmentVariableW(key.c_str(), L"");
    } else if (_wputenv_s(key.c_str(), wide(*value).c_str()) != 0) {
        throw std::runtime_error("cannot set the environment variable " + name);
    }
}

namespace {

constexpr wchar_t kUserShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kLocalAppData[] = L"Local AppData";

// RegCreateKeyExW also creates the key when it is missing. The caller therefore gets either an
// open key it must close, or an exception.
HKEY openUserShellFolders() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kUserShellFolders, 0, nullptr, 0,
                        KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        throw std::runtime_error("cannot open the user shell folders key");
    return key;
}

}  // namespace

LocalAppDataSetting localAppDataSetting() {
    HKEY key = openUserShellFolders();
    DWORD type = 0;
    DWORD size = 0;
    LocalAppDataSetting setting;
    // The first query only learns the type and byte size. One extra wchar_t is allocated, so a
    // stored value without a terminating null still ends in one.
    if (RegQueryValueExW(key, kLocalAppData, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
        size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        if (RegQueryValueExW(key, kLocalAppData, nullptr, &type,
                             reinterpret_cast<BYTE*>(value.data()), &size) == ERROR_SUCCESS) {
            // Cut at the first null within the returned bytes, which drops the terminator and
            // anything after it.
            value.resize(wcsnlen(value.c_str(), size / sizeof(wchar_t)));
            setting.value = std::u16string(value.begin(), value.end());
            // The registry type is kept, so restoring writes the value back with the same type.
            setting.kind = type;
        }
    }
    RegCloseKey(key);
    return setting;
}

void setLocalAppDataSetting(const LocalAppDataSetting& setting) {
    HKEY key = openUserShellFolders();
    LONG result = ERROR_SUCCESS;
    if (!setting.value) {
        // A value that is already absent counts as removed, so restoring an unset setting succeeds
        // however often it runs.
        result = RegDeleteValueW(key, kLocalAppData);
        if (result == ERROR_FILE_NOT_FOUND)
            result = ERROR_SUCCESS;
    } else {
        const std::wstring value(setting.value->begin(), setting.value->end());
        // Kind 0, as passed by ScopedLocalAppData::set, is written as REG_SZ. The byte count
        // includes the terminating null.
        result = RegSetValueExW(key, kLocalAppData, 0, setting.kind != 0 ? setting.kind : REG_SZ,
                                reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
    if (result != ERROR_SUCCESS)
        throw std::runtime_error("cannot set the local application data folder");
}

std::uint64_t duplicateHandleNumber(std::uint64_t handle) {
    HANDLE copy = nullptr;
    // The handle is duplicated into this same process with the same access and is not inheritable,
    // so a child started by runProgram does not receive it.
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(handle), GetCurrentProcess(),
                         &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        throw std::runtime_error("DuplicateHandle failed: " + std::to_string(GetLastError()));
    return reinterpret_cast<std::uint64_t>(copy);
}

std::uint64_t openFileForReading(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("CreateFileW failed: " + std::to_string(GetLastError()));
    return reinterpret_cast<std::uint64_t>(file);
}

std::vector<int> processesRunning(const std::filesystem::path& program) {
    std::vector<int> pids;
    // A snapshot of every process. Those that this process cannot open are skipped below.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        throw std::runtime_error("CreateToolhelp32Snapshot failed");
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        HANDLE process =
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (process == nullptr)
            continue;
        wchar_t image[32768];
        // size is given in characters and comes back as the length written, without the
        // terminating null.
        DWORD size = 32768;
        if (QueryFullProcessImageNameW(process, 0, image, &size)) {
            std::error_code error;
            // Compared by file identity through equivalent, so different spellings of the same
            // executable match. If either path cannot be looked at, the process counts as no
            // match.
            if (std::filesystem::equivalent(std::filesystem::path(std::wstring(image, size)),
                                            program, error) &&
                !error) {
                pids.push_back(static_cast<int>(entry.th32ProcessID));
            }
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return pids;
}

}  // namespace dorevodar::testing

namespace dorevodar::testing {

std::filesystem::path verbatimPath(const std::filesystem::path& path) {
    // The path is made absolute and normalised first, because the verbatim form is taken without
    // such processing: C:\a\..\b becomes \\?\C:\b. A path already in that form is not prefixed
    // twice.
    std::wstring text = std::filesystem::absolute(path).lexically_normal().wstring();
    if (!text.starts_with(L"\\\\?\\"))
        text = L"\\\\?\\" + text;
    return std::filesystem::path(text);
}

void removeTree(const std::filesystem::path& path, bool ignoreErrors) {
    std::error_code error;
    try {
        // absolute() inside verbatimPath can throw filesystem_error. Its code is folded into
        // error, so ignoreErrors covers that failure as well.
        std::filesystem::remove_all(verbatimPath(path), error);
    } catch (const std::filesystem::filesystem_error& failure) {
        error = failure.code();
    }
    if (error && !ignoreErrors)
        throw std::filesystem::filesystem_error("cannot remove", path, error);
}

bool createSymbolicLink(const std::filesystem::path& target, const std::filesystem::path& link,
                        bool directory) {
    DWORD flags = 0x2 /* SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE */;
    if (directory)
        flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    // Wine 8 answers success and makes nothing: only a link that is there counts.
    return CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0 &&
           GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool runningUnderWine() {
    // ntdll is mapped into every Windows process, so the export lookup alone decides the answer.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace dorevodar::testing

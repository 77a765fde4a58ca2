// Windows implementation of the file services: UTF-16 paths in the "\\?\" form, CreateFileW
// opens, attribute queries that report a reparse point as a link, MoveFileExW with write-through
// for durable renames.
#include "platform/win32/win32_support.h"

#include <algorithm>
#include <vector>

#include "core/text.h"
#include "platform/file_system.h"

namespace dorevodar::platform {

const char16_t kPathSeparator = u'\\';

namespace win32 {
namespace {

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Accepts only an ASCII letter, a colon and a separator, so "C:\x" and "c:/x" pass while "C:" and
// "C:x" (drive-relative) do not.
bool isDriveAbsolute(std::wstring_view path) {
    return path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') ||
                                (path[0] >= L'a' && path[0] <= L'z')) &&
           path[1] == L':' && isSeparator(path[2]);
}

std::optional<std::wstring> currentDirectory() {
    std::wstring buffer(MAX_PATH, L'\0');
    // On success GetCurrentDirectoryW returns the length without the terminator; if the buffer is
    // too small it returns the size needed with the terminator. So a 260-slot buffer for a
    // 300-character directory gets 301, is resized to 301, and the next call answers 300 < 301.
    // Four attempts allow for the directory changing between calls; after that the result is
    // empty.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0)
            return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length);
    }
    return std::nullopt;
}

// GetFullPathNameW for the rare drive-relative forms ("C:name", "\name").
std::optional<std::wstring> fullPathName(const std::wstring& path) {
    std::wstring buffer(MAX_PATH, L'\0');
    // Same sizing loop as currentDirectory: a length below the buffer size is a finished answer,
    // any other length is the size to retry with.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length =
            ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (length == 0)
            return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length);
    }
    return std::nullopt;
}

// Joins `rest` (components below a root) onto `root` with "." and ".." resolved and repeated
// separators dropped; ".." never climbs above the root.
std::wstring joinNormalised(std::wstring root, std::wstring_view rest) {
    std::vector<std::wstring_view> parts;
    std::size_t pos = 0;
    // Using <= also visits the empty piece after a trailing separator or in an empty `rest`; empty
    // pieces are skipped like ".". For example "a\.\b\..\c" leaves the parts a and c.
    while (pos <= rest.size()) {
        std::size_t end = pos;
        while (end < rest.size() && !isSeparator(rest[end]))
            ++end;
        const std::wstring_view part = rest.substr(pos, end - pos);
        if (part == L"..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != L".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    // No separator goes before the first part, so `root` must already end in one. Every caller
    // passes a root ending in "\".
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0)
            root += L'\\';
        root += parts[i];
    }
    return root;
}

// Length of the root of a "\\?\" path: "\\?\C:\" or "\\?\UNC\server\share\".
std::size_t rootLength(std::wstring_view path) {
    if (path.starts_with(L"\\\\?\\UNC\\")) {
        // Skips the eight characters of "\\?\UNC\", then passes the server and share names. For
        // "\\?\UNC\srv\sh\x" the result is 15, which covers "\\?\UNC\srv\sh\". If either separator
        // is missing, the whole path counts as root.
        std::size_t pos = 8;
        for (int part = 0; part < 2; ++part) {
            const std::size_t next = path.find(L'\\', pos);
            if (next == std::wstring_view::npos)
                return path.size();
            pos = next + 1;
        }
        return pos;
    }
    if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) {
        // For "\\?\C:\x" the next separator is at index 6, so the root is "\\?\C:\" (7
        // characters). A path in neither device form has a root length of 0.
        const std::size_t next = path.find(L'\\', 4);
        return next == std::wstring_view::npos ? path.size() : next + 1;
    }
    return 0;
}

}  // namespace

std::optional<std::wstring> win32Path(std::u16string_view path) {
    // Empty input and embedded NULs are refused; a NUL would silently cut the path short at the
    // system call.
    if (path.empty() || path.find(u'\0') != std::u16string_view::npos)
        return std::nullopt;
    std::wstring text = wide(path);
    // Already in a device form: taken as it is, as the system would.
    if (text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\"))
        return text;
    // Slashes become backslashes only after the device-form check, so "\\?\" paths keep their
    // exact text.
    std::replace(text.begin(), text.end(), L'/', L'\\');
    if (text.starts_with(L"\\\\")) {
        // \\server\share\rest
        const std::wstring_view body = std::wstring_view(text).substr(2);
        const std::size_t serverEnd = body.find(L'\\');
        // A separator at 0 means an empty server name ("\\\x"); none at all means there is no
        // share. Both are refused.
        if (serverEnd == 0 || serverEnd == std::wstring_view::npos)
            return std::nullopt;
        std::size_t shareEnd = body.find(L'\\', serverEnd + 1);
        if (shareEnd == std::wstring_view::npos)
            shareEnd = body.size();
        // An empty share name ("\\srv\\x") is refused too. "\\srv\sh\a\..\b" becomes
        // "\\?\UNC\srv\sh\b".
        if (shareEnd == serverEnd + 1)
            return std::nullopt;
        std::wstring root = L"\\\\?\\UNC\\" + std::wstring(body.substr(0, shareEnd)) + L"\\";
        return joinNormalised(std::move(root),
                              shareEnd < body.size() ? body.substr(shareEnd + 1) : std::wstring_view());
    }
    if (isDriveAbsolute(text)) {
        std::wstring root = L"\\\\?\\" + text.substr(0, 2) + L"\\";
        // Index 4 is the drive letter after "\\?\". It is upper-cased so that "c:\x" and "C:\x"
        // give the same text.
        if (root[4] >= L'a' && root[4] <= L'z')
            root[4] = static_cast<wchar_t>(root[4] - L'a' + L'A');
        return joinNormalised(std::move(root), std::wstring_view(text).substr(3));
    }
    // Rooted ("\name") and drive-relative ("C:name") forms depend on the current drive or that
    // drive's directory, so the system resolves them. The result must be drive-absolute or UNC,
    // which keeps the recursion from coming back to this branch.
    if (text.front() == L'\\' || (text.size() >= 2 && text[1] == L':')) {
        const auto full = fullPathName(text);
        if (!full || !(isDriveAbsolute(*full) || full->starts_with(L"\\\\")))
            return std::nullopt;
        return win32Path(utf16(*full));
    }
    const auto cwd = currentDirectory();
    if (!cwd || cwd->empty())
        return std::nullopt;
    std::wstring absolute = *cwd;
    if (!isSeparator(absolute.back()))
        absolute += L'\\';
    absolute += text;
    // Checking the joined form first makes sure the recursive call lands in the UNC or drive
    // branch rather than looping back here.
    if (!(isDriveAbsolute(absolute) || absolute.starts_with(L"\\\\")))
        return std::nullopt;
    return win32Path(utf16(absolute));
}

std::wstring parentOf(const std::wstring& path) {
    const std::size_t root = rootLength(path);
    const std::size_t slash = path.find_last_of(L'\\');
    // A last separator inside the root means the path is the root or just below it. The answer is
    // then the root itself, so "\\?\C:\a" and "\\?\C:\" both give "\\?\C:\". A path with no root
    // and no separator keeps only its first character.
    if (slash == std::wstring::npos || slash < root)
        return path.substr(0, std::max<std::size_t>(root, 1));
    return path.substr(0, std::max(slash, root));
}

}  // namespace win32

using win32::lastError;
using win32::win32Path;

std::optional<std::string> nativePath(std::u16string_view path) {
    // An empty path gives an empty string, not a failure. Unlike win32Path, no "\\?\" prefix is
    // added and nothing is normalised.
    if (path.empty())
        return std::string();
    std::u16string text(path);
    for (char16_t& c : text) {
        if (c == u'\0')
            return std::nullopt;
        if (c == u'/')
            c = u'\\';
    }
    return utf16ToUtf8(text);
}

std::optional<std::u16string> absolutePath(std::u16string_view path) {
    if (path.find(u'\0') != std::u16string_view::npos)
        return std::nullopt;
    const std::wstring text = win32::wide(path);
    // UNC and drive-absolute paths come back unchanged, without "." or ".." resolved and with
    // their slashes kept.
    if (text.starts_with(L"\\\\") || text.starts_with(L"//") || win32::isDriveAbsolute(text))
        return std::u16string(path);
    if (!text.empty() && (text.front() == L'\\' || text.front() == L'/' ||
                          (text.size() >= 2 && text[1] == L':'))) {
        const auto full = win32::fullPathName(text);
        if (!full)
            return std::nullopt;
        return win32::utf16(*full);
    }
    const auto cwd = win32::currentDirectory();
    if (!cwd)
        return std::nullopt;
    std::u16string result = win32::utf16(*cwd);
    // An empty path gives the current directory alone.
    if (path.empty())
        return result;
    if (result.back() != u'\\' && result.back() != u'/')
        result += u'\\';
    result += path;
    return result;
}

LinkCheck checkLink(std::u16string_view path) {
    const auto native = win32Path(path);
    if (!native)
        return LinkCheck::Error;
    // GetFileAttributesW reports the entry itself, so a reparse point of any kind counts as a
    // link. A path that cannot be converted is reported as an Error, not as Missing.
    const DWORD attributes = ::GetFileAttributesW(native->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                   ? LinkCheck::Missing
                   : LinkCheck::Error;
    }
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? LinkCheck::Link : LinkCheck::NotLink;
}

// The classes keep their handle in an int: Windows gives kernel handles 32 significant bits
// (HandleToLong/LongToHandle), and INVALID_HANDLE_VALUE is -1 either way.
namespace {

HANDLE handleOf(int fd) {
    return LongToHandle(fd);
}
int intOf(HANDLE handle) {
    return HandleToLong(handle);
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile() {
    // INVALID_HANDLE_VALUE is never stored, so -1 marks "no handle". Every kernel handle maps to a
    // non-negative int here.
    if (fd_ >= 0)
        ::CloseHandle(handleOf(fd_));
}

bool ReadOnlyFile::open(std::u16string_view path) {
    // The path is checked before the old handle is closed, so a bad path leaves the previous file
    // open. A failed CreateFileW leaves fd_ at -1.
    const auto native = win32Path(path);
    if (!native)
        return false;
    if (fd_ >= 0) {
        ::CloseHandle(handleOf(fd_));
        fd_ = -1;
    }
    const HANDLE handle = ::CreateFileW(native->c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    fd_ = intOf(handle);
    return true;
}

std::ptrdiff_t ReadOnlyFile::read(void* buffer, std::size_t size) {
    DWORD got = 0;
    // The request is capped at 1 GiB so the DWORD cast cannot truncate it. Callers must loop: a
    // short count is normal, 0 means end of file and -1 means failure.
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(handleOf(fd_), buffer, asked, &got, nullptr))
        return -1;
    return static_cast<std::ptrdiff_t>(got);
}

bool isDiskFull(SystemError error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

bool isNotFound(SystemError error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

SystemError createDirectories(std::u16string_view path) {
    // A path that cannot be converted answers ERROR_INVALID_PARAMETER. 0 means the directory
    // exists on return.
    const auto native = win32Path(path);
    if (!native)
        return ERROR_INVALID_PARAMETER;
    DWORD attributes = ::GetFileAttributesW(native->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return 0;
    // Each prefix below the root is created in turn. For "\\?\C:\a\b" these are "\\?\C:\a" and
    // then "\\?\C:\a\b".
    std::size_t pos = win32::rootLength(*native);
    while (pos < native->size()) {
        std::size_t end = native->find(L'\\', pos);
        if (end == std::wstring::npos)
            end = native->size();
        const std::wstring current = native->substr(0, end);
        if (!::CreateDirectoryW(current.c_str(), nullptr)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED)
                return error;
            // Access denied comes also for a directory that exists where we may not create.
            const DWORD existing = ::GetFileAttributesW(current.c_str());
            // A prefix that exists in any form is passed over; only a denial or collision with
            // nothing there is reported.
            if (existing == INVALID_FILE_ATTRIBUTES)
                return error;
        }
        pos = end + 1;
    }
    attributes = ::GetFileAttributesW(native->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return lastError();
    // Something that exists at the path but is not a directory, such as a file, answers
    // ERROR_DIRECTORY.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_DIRECTORY;
}

SystemError removeFile(std::u16string_view path) {
    const auto native = win32Path(path);
    if (!native)
        return ERROR_INVALID_PARAMETER;
    return ::DeleteFileW(native->c_str()) ? 0 : lastError();
}

SystemError replaceFile(std::u16string_view from, std::u16string_view to) {
    const auto nativeFrom = win32Path(from);
    const auto nativeTo = win32Path(to);
    if (!nativeFrom || !nativeTo)
        return ERROR_INVALID_PARAMETER;
    // The target is replaced if present. Write-through makes the call return only after the move
    // has been flushed to disk.
    return ::MoveFileExW(nativeFrom->c_str(), nativeTo->c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : lastError();
}

WritableFile::~WritableFile() {
    close();
}

SystemError WritableFile::open(std::u16string_view path, Mode mode, Kind /*kind*/) {
    // Closing first leaves fd_ at -1 and the counters at 0 if anything below fails.
    close();
    const auto native = win32Path(path);
    if (!native)
        return ERROR_INVALID_PARAMETER;
    // CreateNew fails if the file exists, OpenOrCreate keeps the content, and every other mode
    // empties or creates the file. Share mode 0 keeps other openers out while the handle is held.
    const DWORD disposition = mode == Mode::CreateNew      ? CREATE_NEW
                              : mode == Mode::OpenOrCreate ? OPEN_ALWAYS
                                                           : CREATE_ALWAYS;
    // A reparse point at the path is opened as itself, never followed, and then refused.
    const HANDLE handle = ::CreateFileW(native->c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return lastError();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        const SystemError error = lastError();
        ::CloseHandle(handle);
        return error;
    }
    // The handle is closed before refusing, so nothing leaks.
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(handle);
        return ERROR_CANT_RESOLVE_FILENAME;
    }
    if (mode == Mode::OpenOrCreate) {
        LARGE_INTEGER end{};
        // Moving to the end makes later writes append. written_ and flushed_ start at the existing
        // size, while the other modes leave them at 0 from close().
        if (!::SetFilePointerEx(handle, LARGE_INTEGER{}, &end, FILE_END)) {
            const SystemError error = lastError();
            ::CloseHandle(handle);
            return error;
        }
        written_ = flushed_ = static_cast<std::uint64_t>(end.QuadPart);
    }
    fd_ = intOf(handle);
    return 0;
}

SystemError WritableFile::write(const void* data, std::size_t size, std::size_t& written) {
    written = 0;
    DWORD done = 0;
    // A single WriteFile call capped at 1 GiB may write fewer bytes than asked. `written` reports
    // the count, and the caller writes the rest.
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::WriteFile(handleOf(fd_), data, asked, &done, nullptr))
        return lastError();
    written = done;
    written_ += done;
    return 0;
}

SystemError WritableFile::flush() {
    return ::FlushFileBuffers(handleOf(fd_)) ? 0 : lastError();
}

SystemError WritableFile::length(std::uint64_t& bytes) const {
    LARGE_INTEGER size{};
    // The size comes from the file itself, not from written_.
    if (!::GetFileSizeEx(handleOf(fd_), &size))
        return lastError();
    bytes = static_cast<std::uint64_t>(size.QuadPart);
    return 0;
}

SystemError WritableFile::truncate() {
    const HANDLE handle = handleOf(fd_);
    // Rewinding before SetEndOfFile cuts the file to zero bytes, and later writes start at offset
    // 0.
    if (!::SetFilePointerEx(handle, LARGE_INTEGER{}, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle))
        return lastError();
    written_ = flushed_ = 0;
    return 0;
}

SystemError WritableFile::close() {
    if (fd_ < 0)
        return 0;
    const BOOL closed = ::CloseHandle(handleOf(fd_));
    // fd_ and the counters are reset even when CloseHandle fails, so a second close does nothing
    // and never closes the handle twice.
    fd_ = -1;
    written_ = flushed_ = 0;
    return closed ? 0 : lastError();
}

}  // namespace dorevodar::platform

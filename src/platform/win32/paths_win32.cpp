// Windows paths: UTF-16 with "\" as the separator, and the "\\?\" form the file layer hands to
// the system; the error questions of system_error.h.
#include "platform/win32/win32_support.h"

#include <algorithm>
#include <vector>

#include "platform/paths.h"
#include "platform/system_error.h"

namespace dorevodar::platform {

const char16_t kPathSeparator = u'\\';

namespace win32 {
namespace {

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Needs a letter, a colon and a separator, so "C:", "C:name" and "1:\x" all give false and go down
// the drive-relative or relative paths of the callers.
bool isDriveAbsolute(std::wstring_view path) {
    return path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') ||
                                (path[0] >= L'a' && path[0] <= L'z')) &&
           path[1] == L':' && isSeparator(path[2]);
}

std::optional<std::wstring> currentDirectory() {
    return growingText([](wchar_t* buffer, DWORD size) {
        return ::GetCurrentDirectoryW(size, buffer);
    });
}

// GetFullPathNameW for the rare drive-relative forms ("C:name", "\name").
std::optional<std::wstring> fullPathName(const std::wstring& path) {
    return growingText([&path](wchar_t* buffer, DWORD size) {
        return ::GetFullPathNameW(path.c_str(), size, buffer, nullptr);
    });
}

// Joins `rest` (components below a root) onto `root` with "." and ".." resolved and repeated
// separators dropped; ".." never climbs above the root.
std::wstring joinNormalised(std::wstring root, std::wstring_view rest) {
    // Example: root "\\?\C:\" with rest "a\.\b\..\\c" gives parts a, then a b, then a, then a c,
    // and the result "\\?\C:\a\c". The loop runs while pos <= size so that the last component is
    // taken too; empty parts from doubled or trailing separators are skipped, and a ".." with no
    // parts left is dropped. Components are joined with "\" after the root's own separator, with
    // none at the end.
    std::vector<std::wstring_view> parts;
    std::size_t pos = 0;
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
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0)
            root += L'\\';
        root += parts[i];
    }
    return root;
}

// Length of the root of a "\\?\" path: "\\?\C:\" or "\\?\UNC\server\share\".
std::size_t rootLength(std::wstring_view path) {
    // Example: "\\?\UNC\srv\sh\x" finds the separators at 11 and 14 and returns 15, i.e.
    // "\\?\UNC\srv\sh\"; with no separator after the share the whole path is the root. "\\?\C:\x"
    // returns 7.
    if (path.starts_with(L"\\\\?\\UNC\\")) {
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
        const std::size_t next = path.find(L'\\', 4);
        return next == std::wstring_view::npos ? path.size() : next + 1;
    }
    return 0;
}

}  // namespace

std::optional<std::wstring> win32Path(std::u16string_view path) {
    // An embedded NUL would cut the path short at the system call, so it is refused rather than
    // passed on.
    if (path.empty() || path.find(u'\0') != std::u16string_view::npos)
        return std::nullopt;
    std::wstring text = wide(path);
    // Already in a device form: taken as it is, as the system would.
    if (text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\"))
        return text;
    std::replace(text.begin(), text.end(), L'/', L'\\');
    if (text.starts_with(L"\\\\")) {
        // \\server\share\rest
        const std::wstring_view body = std::wstring_view(text).substr(2);
        const std::size_t serverEnd = body.find(L'\\');
        // 0 is an empty server ("\\\x"), npos a server with no share.
        if (serverEnd == 0 || serverEnd == std::wstring_view::npos)
            return std::nullopt;
        std::size_t shareEnd = body.find(L'\\', serverEnd + 1);
        if (shareEnd == std::wstring_view::npos)
            shareEnd = body.size();
        if (shareEnd == serverEnd + 1)
            return std::nullopt;
        // Example: "\\srv\sh\a\..\b" has serverEnd 3 and shareEnd 6, so the root is
        // "\\?\UNC\srv\sh\", the rest "a\..\b", and the result "\\?\UNC\srv\sh\b".
        std::wstring root = L"\\\\?\\UNC\\" + std::wstring(body.substr(0, shareEnd)) + L"\\";
        return joinNormalised(std::move(root),
                              shareEnd < body.size() ? body.substr(shareEnd + 1) : std::wstring_view());
    }
    if (isDriveAbsolute(text)) {
        std::wstring root = L"\\\\?\\" + text.substr(0, 2) + L"\\";
        // Index 4 is the drive letter after "\\?\"; it is upper-cased so that "c:\x" and "C:\x"
        // give the same text.
        if (root[4] >= L'a' && root[4] <= L'z')
            root[4] = static_cast<wchar_t>(root[4] - L'a' + L'A');
        return joinNormalised(std::move(root), std::wstring_view(text).substr(3));
    }
    if (text.front() == L'\\' || (text.size() >= 2 && text[1] == L':')) {
        const auto full = fullPathName(text);
        // The result must be drive-absolute or start with "\\", so the call below ends in one of
        // the branches above and recurses at most once.
        if (!full || !(isDriveAbsolute(*full) || full->starts_with(L"\\\\")))
            return std::nullopt;
        return win32Path(utf16(*full));
    }
    const auto cwd = currentDirectory();
    if (!cwd || cwd->empty())
        return std::nullopt;
    // Example: a current directory "C:\w" and "a\..\b" give "C:\w\a\..\b", which the call below
    // turns into "\\?\C:\w\b".
    std::wstring absolute = *cwd;
    if (!isSeparator(absolute.back()))
        absolute += L'\\';
    absolute += text;
    if (!(isDriveAbsolute(absolute) || absolute.starts_with(L"\\\\")))
        return std::nullopt;
    return win32Path(utf16(absolute));
}

std::wstring parentOf(const std::wstring& path) {
    const std::size_t root = rootLength(path);
    const std::size_t slash = path.find_last_of(L'\\');
    // A path that is its own root, or has no separator past it, gets the root back: the parent of
    // "\\?\C:\" is "\\?\C:\", and that of "\\?\C:\a" is also "\\?\C:\".
    if (slash == std::wstring::npos || slash < root)
        return path.substr(0, std::max<std::size_t>(root, 1));
    return path.substr(0, std::max(slash, root));
}

}  // namespace win32

std::optional<std::u16string> absolutePath(std::u16string_view path) {
    if (path.find(u'\0') != std::u16string_view::npos)
        return std::nullopt;
    const std::wstring text = win32::wide(path);
    // Unlike win32Path, nothing is normalised and no "\\?\" is added: absolute forms come back
    // unchanged.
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
    // An empty path gives the current directory itself.
    if (path.empty())
        return result;
    if (result.back() != u'\\' && result.back() != u'/')
        result += u'\\';
    result += path;
    return result;
}

namespace {

// From `pos`: two components ("server\share") and the separator after them; 0 when either is
// missing.
std::size_t shareRootEnd(std::u16string_view path, std::size_t pos) {
    // Example: "\\srv\sh\x" from 2 stops at 5, then at 8, and returns 9, i.e. "\\srv\sh\"; an
    // empty server or share gives 0.
    const auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
    for (int part = 0; part < 2; ++part) {
        const std::size_t start = pos;
        while (pos < path.size() && !separator(path[pos]))
            ++pos;
        if (pos == start)
            return 0;
        if (pos < path.size())
            ++pos;
    }
    return pos;
}

}  // namespace

std::size_t pathRootLength(std::u16string_view path) {
    const auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
    const auto drive = [&](std::u16string_view p) {
        return p.size() >= 3 && ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z')) &&
               p[1] == u':' && separator(p[2]);
    };
    if (path.size() >= 4 && separator(path[0]) && separator(path[1]) && path[2] == u'?' &&
        separator(path[3])) {
        // The long forms "\\?\C:\" and "\\?\UNC\server\share\".
        const std::u16string_view rest = path.substr(4);
        if (drive(rest))
            return 7;
        // Only "UNC" and "unc" are taken; mixed case gives 0, like other "\\?\" forms.
        if (rest.size() >= 4 && (rest.substr(0, 3) == u"UNC" || rest.substr(0, 3) == u"unc") &&
            separator(rest[3]))
            return shareRootEnd(path, 8);
        return 0;
    }
    if (drive(path))
        return 3;
    // "\\.\" forms also land here, with "." taken as the server.
    if (path.size() >= 2 && separator(path[0]) && separator(path[1]))
        return shareRootEnd(path, 2);
    return 0;
}

bool isLocalDiskRoot(std::u16string_view path) {
    // Only the plain "C:\" form counts: "\\?\C:\" has a root length of 7.
    return pathRootLength(path) == 3 && path[1] == u':';
}

bool isFinalPathOf(std::u16string_view finalPath, std::u16string_view path) {
    constexpr std::u16string_view kLongPathPrefix = u"\\\\?\\";
    // Only the "\\?\" prefix is stripped, so a final path "\\?\UNC\srv\sh\x" leaves "UNC\srv\sh\x"
    // and never matches "\\srv\sh\x".
    if (!finalPath.starts_with(kLongPathPrefix) || path.size() > 32767)
        return false;
    const std::u16string_view rest = finalPath.substr(kLongPathPrefix.size());
    // The file system's own rule for names that differ only in case.
    const std::wstring a = win32::wide(rest);
    const std::wstring b = win32::wide(path);
    // Example: "\\?\C:\Data\x" matches "c:\data\X", since the comparison ignores case.
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Both codes report a full disk; callers can treat them as one case.
bool isDiskFull(SystemError error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

// A missing file and a missing directory on the way to it are not told apart here.
bool isNotFound(SystemError error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace dorevodar::platform

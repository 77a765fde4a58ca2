// POSIX implementation of the environment and per-user folders. The local application data
// folder is the XDG data home; the environment is read and written as strict UTF-8.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/environment.h"

namespace dorevodar::platform {
namespace {

std::optional<std::u16string> strictUtf16(std::string_view utf8) {
    // The strict conversion reports nothing for empty input; an empty value is still a value.
    if (utf8.empty())
        return std::u16string();
    return utf8ToUtf16(utf8);
}

// $HOME, or the password database's home directory when HOME is unset or empty.
std::optional<std::string> homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return std::string(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

// Creates `path` and its missing parents. Folders made here are private to the user, as the
// XDG base directory rules ask for the data home.
bool makeDirectories(const std::string& path) {
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        const std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::u16string> localAppDataFolder() {
    std::string folder;
    // A relative XDG_DATA_HOME is invalid by the XDG rules and must be ignored.
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
        folder = dataHome;
    } else {
        const auto home = homeDirectory();
        if (!home || home->front() != '/')
            return std::nullopt;
        folder = *home + "/.local/share";
    }
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    auto wide = utf8ToUtf16(folder);
    if (!wide || !makeDirectories(folder))
        return std::nullopt;
    return wide;
}

std::optional<std::u16string> environmentVariable(std::string_view name) {
    if (name.empty() || name.find('=') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return strictUtf16(value);
}

bool setEnvironmentVariable(std::string_view name, std::u16string_view value) {
    if (name.empty() || name.find('=') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos ||
        value.find(u'\0') != std::u16string_view::npos) {
        return false;
    }
    std::string utf8;
    if (!value.empty()) {
        auto converted = utf16ToUtf8(value);
        if (!converted)
            return false;
        utf8 = std::move(*converted);
    }
    return ::setenv(std::string(name).c_str(), utf8.c_str(), 1) == 0;
}

}  // namespace dorevodar::platform

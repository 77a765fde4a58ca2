// The POSIX half of the shared test helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "core/text.h"
#include "support/test_support.h"
#include "support/test_support_os.h"

namespace dorevodar::testing {

namespace {

// Wraps text in single quotes for the shell that std::system runs. An embedded quote becomes '\''
// (close, escaped quote, reopen), so "it's" becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

FileIdentity fileIdentity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw std::runtime_error("stat failed: " + path.string());
    // The modification time becomes nanoseconds since the epoch: 2 s and 5 ns give 2000000005.
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

// On POSIX the build's paths are reachable as they are.
std::filesystem::path buildPath(const std::string& path) {
    return path;
}

int runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& log) {
    std::string command = shellQuoted(program.string());
    for (const std::string& argument : arguments)
        command += " " + shellQuoted(argument);
    // Standard output and standard error both go to the log, which the redirect truncates first.
    command += " >" + shellQuoted(log.string()) + " 2>&1";
    const int status = std::system(command.c_str());
    if (status == -1)
        throw std::runtime_error("cannot run " + program.string());
    // A normal exit returns its code. A child ended by signal 9 returns 128 + 9 = 137, the same
    // number a shell reports.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::filesystem::path makeTemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tollane-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the created directory's path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::u16string TempDir::u16() const {
    // value() throws when the path is not valid UTF-8.
    return utf8ToUtf16(path_.string()).value();
}

std::optional<std::string> environmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void setEnvironmentVariable(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

LocalAppDataSetting localAppDataSetting() {
    const auto value = environmentVariable("XDG_DATA_HOME");
    if (!value)
        return {};
    // A value that is not valid UTF-8 throws through value(). The kind is 0 on POSIX.
    return {utf8ToUtf16(*value).value(), 0};
}

void setLocalAppDataSetting(const LocalAppDataSetting& setting) {
    setEnvironmentVariable("XDG_DATA_HOME",
                           setting.value ? std::optional<std::string>(utf8(*setting.value))
                                         : std::nullopt);
}

std::uint64_t duplicateHandleNumber(std::uint64_t handle) {
    // F_DUPFD_CLOEXEC with a minimum of 0 takes the lowest free descriptor and marks it
    // close-on-exec, so programs started later do not inherit it.
    const int copy = ::fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        throw std::runtime_error("cannot duplicate a descriptor");
    return static_cast<std::uint64_t>(copy);
}

std::uint64_t openFileForReading(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path.string());
    return static_cast<std::uint64_t>(fd);
}

std::vector<int> processesRunning(const std::filesystem::path& program) {
    std::vector<int> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names under /proc are process ids, so entries such as "self" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        // An exe link that cannot be read, such as another user's process or one that has just
        // ended, is skipped through the error code. The comparison is a lexical path comparison,
        // so program must be spelled the way the kernel reports it.
        if (!error && exe == program)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

}  // namespace dorevodar::testing

namespace dorevodar::testing {

std::filesystem::path verbatimPath(const std::filesystem::path& path) {
    return path;
}

void removeTree(const std::filesystem::path& path, bool ignoreErrors) {
    std::error_code error;
    // A path that is not there is not an error: remove_all then removes nothing.
    std::filesystem::remove_all(path, error);
    if (error && !ignoreErrors)
        throw std::filesystem::filesystem_error("cannot remove", path, error);
}

bool createSymbolicLink(const std::filesystem::path& target, const std::filesystem::path& link,
                        bool /*directory*/) {
    std::filesystem::create_symlink(target, link);  // throws: links always work here
    return true;
}

bool runningUnderWine() {
    return false;
}

}  // namespace dorevodar::testing

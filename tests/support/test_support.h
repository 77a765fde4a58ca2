// Shared test helpers: temporary directories, files, and UTF-8 views of UTF-16 texts.
#pragma once

#include <filesystem>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/connection_mode.h"

namespace dorevodar {

// Test messages show a connection mode by its number (values out of range included).
inline std::ostream& operator<<(std::ostream& out, ConnectionMode mode) {
    return out << "mode " << static_cast<std::uint32_t>(mode);
}

}  // namespace dorevodar

namespace dorevodar::testing {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::u16string u16() const;  // the path as UTF-16

  private:
    std::filesystem::path path_;
};

// Sets or removes environment variables; the destructor puts the previous values back.
class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    // Remembers these variables, unchanged, so that the test may change them freely.
    ScopedEnvironment(std::initializer_list<std::string> names);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void save(const std::string& name);
    // value: nullopt removes the variable.
    void set(const std::string& name, const std::optional<std::string>& value);

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Points the user's local application data folder at `folder` until destroyed, through what the
// system reads for it: XDG_DATA_HOME on POSIX, the user shell folder "Local AppData" in the
// registry on Windows (whose value is shared by every process of the user: the Windows test
// runs give the suites that use this a resource lock of their own). The previous setting is put
// back by the destructor.
class ScopedLocalAppData {
  public:
    explicit ScopedLocalAppData(const std::filesystem::path& folder);
    ~ScopedLocalAppData();
    ScopedLocalAppData(const ScopedLocalAppData&) = delete;
    ScopedLocalAppData& operator=(const ScopedLocalAppData&) = delete;
    void set(const std::filesystem::path& folder);

  private:
    std::optional<std::u16string> saved_;
    std::uint32_t savedKind_ = 0;
};

// A second handle of this process on what `handle` (a platform handle number) refers to, not
// inheritable; throws when the system refuses.
std::uint64_t duplicateHandleNumber(std::uint64_t handle);
// A handle of this process, open for reading, on the existing file at `path`; not inheritable.
std::uint64_t openFileForReading(const std::filesystem::path& path);

// Which file a path names and when it was last written: a file rewritten in place or replaced by
// another compares unequal.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::int64_t writeTime = 0;  // in the system's own units
    bool operator==(const FileIdentity&) const = default;
};
// Throws when the file cannot be looked at.
FileIdentity fileIdentity(const std::filesystem::path& path);

// A path the build wrote into a test program: the Windows build's programs, which run under
// Wine, reach the build host's paths through the Z: drive.
std::filesystem::path buildPath(const std::string& path);

// Runs `program` with `arguments`, its output and errors going to the file `log`; returns its
// exit code. Throws when it cannot be started.
int runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& log);

void writeFile(const std::filesystem::path& path, std::string_view bytes);
// The ids of every process whose executable is `program` (from /proc).
std::vector<int> processesRunning(const std::filesystem::path& program);
std::string readFile(const std::filesystem::path& path);
// UTF-8 of a UTF-16 text, for readable assertion messages.
std::string utf8(std::u16string_view text);

// Runs `call` and returns the what() of the PatchError it throws; fails the test (and returns
// "<no exception>") when nothing or something else is thrown.
template <typename Call>
std::string patchErrorOf(Call&& call);

}  // namespace dorevodar::testing

#include "support/test_support_inl.h"

// The single-instance guard between real processes: a lock held by one process refuses every
// other, dies with its holder even when the holder is killed, and never passes into a program the
// holder starts.
#include "platform/posix/single_instance_posix.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

extern char** environ;

namespace dorevodar::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;
using testing::TempDir;
using Result = SingleInstanceGuard::Result;

// Exit codes of a probing child.
int codeOf(Result result) {
    switch (result) {
        case Result::acquired:
            return 10;
        case Result::alreadyRunning:
            return 11;
        case Result::failed:
            return 12;
    }
    return 13;
}

// Tries the lock in a new process, which ends at once (giving the lock up if it got it).
Result acquireInChild(const std::string& directory) {
    const pid_t child = ::fork();
    if (child == 0) {
        SingleInstanceGuard guard;
        ::_exit(codeOf(acquireSingleInstanceLock(guard, directory)));
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    switch (WEXITSTATUS(status)) {
        case 10:
            return Result::acquired;
        case 11:
            return Result::alreadyRunning;
        default:
            return Result::failed;
    }
}

// A process that takes the lock and keeps it until it is killed.
pid_t startHolder(const std::string& directory) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        SingleInstanceGuard guard;
        const char answer = acquireSingleInstanceLock(guard, directory) == Result::acquired ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    EXPECT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(answer, 'y');
    return child;
}

TEST(SingleInstanceGuard, RefusesOtherProcessesUntilTheHolderIsKilled) {
    TempDir dir;
    const std::string directory = dir.path().string();
    const pid_t holder = startHolder(directory);

    EXPECT_EQ(acquireInChild(directory), Result::alreadyRunning);
    // Another open of the same lock inside one process is refused as well.
    SingleInstanceGuard second;
    EXPECT_EQ(acquireSingleInstanceLock(second, directory), Result::alreadyRunning);
    EXPECT_FALSE(second.held());

    // No clean-up runs in a killed process: the kernel alone gives the lock back.
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    EXPECT_EQ(acquireInChild(directory), Result::acquired);
    EXPECT_EQ(acquireSingleInstanceLock(second, directory), Result::acquired);
    EXPECT_TRUE(second.held());
    EXPECT_EQ(acquireInChild(directory), Result::alreadyRunning);
    second.release();
    EXPECT_EQ(acquireInChild(directory), Result::acquired);
}

TEST(SingleInstanceGuard, AStartedProgramDoesNotInheritTheLock) {
    TempDir dir;
    const std::string directory = dir.path().string();
    SingleInstanceGuard guard;
    ASSERT_EQ(acquireSingleInstanceLock(guard, directory), Result::acquired);

    // A plain spawn passes on every descriptor that is not close-on-exec.
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    guard.release();
    // Were the descriptor inherited, the sleeping program would keep the lock.
    EXPECT_EQ(acquireInChild(directory), Result::acquired);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(SingleInstanceGuard, FailsWhereNoPlainLockFileCanBeMade) {
    TempDir dir;
    fs::create_directory(dir.path() / "directory");
    fs::create_directory(dir.path() / "as-directory");
    fs::create_directory(dir.path() / "as-directory" / std::string(kSingleInstanceFileName));
    fs::create_directory(dir.path() / "as-link");
    testing::writeFile(dir.path() / "target", "");
    fs::create_symlink(dir.path() / "target",
                       dir.path() / "as-link" / std::string(kSingleInstanceFileName));

    struct Case {
        const char* what;
        std::string directory;
        std::string name;
    };
    const Case cases[] = {
        {"missing directory", (dir.path() / "missing").string(), std::string(kSingleInstanceFileName)},
        {"lock name is a directory", (dir.path() / "as-directory").string(),
         std::string(kSingleInstanceFileName)},
        {"lock name is a planted link", (dir.path() / "as-link").string(),
         std::string(kSingleInstanceFileName)},
        {"name with a separator", (dir.path() / "directory").string(), "sub/lock"},
        {"empty directory", "", std::string(kSingleInstanceFileName)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SingleInstanceGuard guard;
        EXPECT_EQ(acquireSingleInstanceLock(guard, c.directory, c.name), Result::failed);
        EXPECT_FALSE(guard.held());
    }
    // The link's target was not touched, let alone locked.
    EXPECT_EQ(testing::readFile(dir.path() / "target"), "");
}

TEST(SingleInstanceDirectory, UsesTheRuntimeDirectoryOnlyWhenItIsPrivate) {
    TempDir dir;
    const fs::path runtime = dir.path() / "runtime";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    const fs::path open = dir.path() / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    const fs::path temporary = dir.path() / "tmp";
    fs::create_directory(temporary);
    const std::string fallback = (temporary / ("tollane-" + std::to_string(::getuid()))).string();

    ScopedEnvironment environment{"XDG_RUNTIME_DIR", "TMPDIR"};
    environment.set("TMPDIR", temporary.string());
    struct Case {
        const char* what;
        std::optional<std::string> runtimeVariable;
        std::string expected;
    };
    const Case cases[] = {
        {"private runtime directory", runtime.string(), runtime.string()},
        {"unset", std::nullopt, fallback},
        {"relative", "runtime", fallback},
        {"open to others", open.string(), fallback},
        {"missing", (dir.path() / "missing").string(), fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        environment.set("XDG_RUNTIME_DIR", c.runtimeVariable);
        EXPECT_EQ(singleInstanceDirectory(), c.expected);
    }
    struct stat st;
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(SingleInstanceDirectory, RefusesAFallbackDirectoryItCannotTrust) {
    TempDir dir;
    const std::string name = "tollane-" + std::to_string(::getuid());
    ScopedEnvironment environment{"XDG_RUNTIME_DIR", "TMPDIR"};
    environment.set("XDG_RUNTIME_DIR", std::nullopt);

    // Left open to others (someone else may have made it, or swapped files in it).
    const fs::path open = dir.path() / "open";
    fs::create_directories(open / name);
    ::chmod((open / name).c_str(), 0755);
    environment.set("TMPDIR", open.string());
    EXPECT_EQ(singleInstanceDirectory(), std::nullopt);

    // A link, even to a private directory.
    const fs::path linked = dir.path() / "linked";
    fs::create_directories(linked);
    fs::create_directory(dir.path() / "private");
    ::chmod((dir.path() / "private").c_str(), 0700);
    fs::create_directory_symlink(dir.path() / "private", linked / name);
    environment.set("TMPDIR", linked.string());
    EXPECT_EQ(singleInstanceDirectory(), std::nullopt);

    SingleInstanceGuard guard;
    EXPECT_EQ(guard.acquire(), Result::failed);
}

}  // namespace
}  // namespace dorevodar::platform

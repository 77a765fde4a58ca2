/*
 * Tests launchGame against real processes: each test writes a shell script named Zarn.exe into a
 * temporary install directory, launches it and reads back the files the script leaves, which
 * record where and how it ran. The main test holds the game on a "go" file so that the launch is
 * seen to return before the game ends, then checks the game's session, working directory and
 * inherited descriptors, and that it is reaped. Other tests cover a relative install directory, a
 * link to the game, entries that cannot be run, and a link that cannot be resolved.
 */
#include "app/game_launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/text.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using testing::patchErrorOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Expected texts from patchErrorOf: the first for an entry that is missing, a directory or a
// dangling link; the second for an entry that exists but cannot be started.
constexpr char kNoGame[] = "更新完成，但安装目录中没有 Zarn.exe。";
constexpr char kCannotStart[] = "更新完成，但无法启动 Zarn.exe。";

// value() throws when the conversion fails, so a path that is not valid UTF-8 stops the test
// instead of launching with an empty directory.
std::u16string u16(const fs::path& path) {
    return utf8ToUtf16(path.string()).value();
}

void makeExecutable(const fs::path& path) {
    // perm_options::add only adds these bits and keeps the read and write bits writeFile left;
    // without them the scripts could not be executed.
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
}

// Polls for `condition` for up to ten seconds; only a broken launch ever waits that long.
template <typename Condition>
bool eventually(Condition condition) {
    // The condition is tested before any sleep, so a condition that already holds returns at once;
    // steady_clock keeps clock changes from shortening or stretching the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session, ...
std::vector<std::string> procStat(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> fields;
    // The command name sits in parentheses and may itself contain spaces or ')', so the split is
    // made after the last ')'; an unreadable or missing file gives empty text and so no fields.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(text.substr(close + 1));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

// The game: a script that waits until the test lets it go, so that the launch demonstrably
// returns while it still runs, then reports where and how it ran.
constexpr char kGameScript[] = R"(#!/bin/sh
echo $$ > started
i=0
while [ ! -e go ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done
cut -d' ' -f6 /proc/$$/stat > session
ls -l /proc/$$/fd/ > descriptors
pwd > cwd
echo done > ran.tmp && mv ran.tmp ran
)";

TEST(GameLaunch, StartsZarnExeIndependentlyInTheInstallDirectory) {
    TempDir dir;
    // A directory name with a space and non-ASCII characters checks that the path reaches the game
    // unsplit and unaltered.
    const fs::path game = dir.path() / "游戏 目录";
    fs::create_directories(game);
    writeFile(game / "Zarn.exe", kGameScript);
    makeExecutable(game / "Zarn.exe");
    // A descriptor of ours that is open without close-on-exec must not reach the game.
    const fs::path secret = dir.path() / "secret-descriptor";
    // fopen opens without close-on-exec, so this descriptor would be inherited unless the launch
    // closes it for the child.
    std::FILE* leak = std::fopen(secret.c_str(), "w");
    ASSERT_NE(leak, nullptr);

    // The script waits for "go" for at most about ten seconds, so the launch must return well
    // before then.
    launchGame(u16(game));
    // The launch has returned while the game is still waiting for "go".
    ASSERT_TRUE(eventually([&] { return fs::exists(game / "started"); }));
    EXPECT_FALSE(fs::exists(game / "ran"));
    // The game holds its own copy of any inherited descriptor, so closing ours here does not
    // change what the game's listing shows.
    std::fclose(leak);
    writeFile(game / "go", "");
    ASSERT_TRUE(eventually([&] { return fs::exists(game / "ran"); }));

    std::string pid = readFile(game / "started");
    // echo adds a newline, which is stripped before the comparison.
    pid.erase(pid.find_last_not_of('\n') + 1);
    std::string session = readFile(game / "session");
    session.erase(session.find_last_not_of('\n') + 1);
    // Field 6 of /proc/<pid>/stat is the session id; it equals the pid only when the game leads a
    // new session.
    EXPECT_EQ(session, pid) << "the game leads a session of its own";
    EXPECT_EQ(readFile(game / "cwd"), fs::canonical(game).string() + "\n");
    const std::string descriptors = readFile(game / "descriptors");
    EXPECT_EQ(descriptors.find("secret-descriptor"), std::string::npos) << descriptors;
    // At least one of the game's descriptors must point at /dev/null.
    EXPECT_NE(descriptors.find("/dev/null"), std::string::npos) << descriptors;

    // Once it has ended it is reaped: no zombie stays behind in our process table.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + pid); }))
        << "state " << (procStat(pid).empty() ? "?" : procStat(pid)[0]);
}

TEST(GameLaunch, RelativeInstallDirectory) {
    TempDir dir;
    fs::create_directories(dir.path() / "game");
    writeFile(dir.path() / "game" / "Zarn.exe", "#!/bin/sh\npwd > cwd\n");
    makeExecutable(dir.path() / "game" / "Zarn.exe");
    const fs::path previous = fs::current_path();
    // The working directory changes only around the call, so the game can end up in the right
    // place only if launchGame resolved the relative path when it was called.
    fs::current_path(dir.path());
    launchGame(u"game");
    fs::current_path(previous);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "game" / "cwd"); }));
    // pwd creates cwd before writing to it, so the file may be empty when first seen; its content
    // is polled as well.
    EXPECT_TRUE(eventually([&] {
        return readFile(dir.path() / "game" / "cwd") ==
               fs::canonical(dir.path() / "game").string() + "\n";
    }));
}

TEST(GameLaunch, RefusesWhatIsNotARunnableFile) {
    struct Case {
        const char* name;
        void (*arrange)(const fs::path& game);
        const char* message;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, kNoGame},
        {"directory", [](const fs::path& game) { fs::create_directories(game / "Zarn.exe"); },
         kNoGame},
        {"dangling link",
         [](const fs::path& game) { fs::create_symlink(game / "nowhere", game / "Zarn.exe"); },
         kNoGame},
        {"no execute permission",
         [](const fs::path& game) { writeFile(game / "Zarn.exe", "#!/bin/sh\ntouch ran\n"); },
         kCannotStart},
        {"not a program",
         [](const fs::path& game) {
             // Execute permission is set, so the launch gets as far as trying to run the file.
             writeFile(game / "Zarn.exe", "MZ\x90\x00 not an executable of this system");
             makeExecutable(game / "Zarn.exe");
         },
         kCannotStart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.arrange(dir.path());
        EXPECT_EQ(patchErrorOf([&] { launchGame(dir.u16()); }), c.message);
        // In the permission case the script would create "ran" if it had been run anyway.
        EXPECT_FALSE(fs::exists(dir.path() / "ran"));
    }
}

TEST(GameLaunch, FollowsALinkToTheGame) {
    TempDir dir;
    fs::create_directories(dir.path() / "real");
    writeFile(dir.path() / "real" / "game.sh", "#!/bin/sh\ntouch ran\n");
    makeExecutable(dir.path() / "real" / "game.sh");
    fs::create_directories(dir.path() / "install");
    fs::create_symlink(dir.path() / "real" / "game.sh", dir.path() / "install" / "Zarn.exe");
    launchGame(u16(dir.path() / "install"));
    // "ran" appears in the install directory rather than in "real": the game runs in the install
    // directory even when Zarn.exe is a link.
    EXPECT_TRUE(eventually([&] { return fs::exists(dir.path() / "install" / "ran"); }));
}

TEST(GameLaunch, UnreadableStatusIsAFileSystemError) {
    TempDir dir;
    // A link to itself cannot be resolved: that is neither "missing" nor "unknown type".
    fs::create_symlink("Zarn.exe", dir.path() / "Zarn.exe");
    try {
        launchGame(dir.u16());
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("status"), std::string::npos) << error.what();
        EXPECT_EQ(error.path1(), dir.path() / "Zarn.exe");
        EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels);
    }
}

}  // namespace
}  // namespace dorevodar

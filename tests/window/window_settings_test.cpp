// The connection-mode settings as the window handles them: start-up from real settings files
// and the handed-over network context, changes by the user with real saves and deletes, and the
// real functions withDefaults fills in.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/patch_error.h"
#include "net/connection_mode.h"
#include "window/main_window.h"
#include "window/window_test_support.h"

namespace dorevodar::testing {
namespace {

namespace fs = std::filesystem;
using C = Control;

// The hint line's initial text from the control table; a case expects it when start-up or a
// command leaves the hint as it was.
const std::u16string kDefaultHint = std::u16string(kMainWindowControls[indexOf(C::hintLine)].text);
const std::u16string kCannotRead = u"无法读取连接设置，本次使用默认直连。";
const std::u16string kInvalid = u"连接设置无效或无法读取，本次使用默认直连。";
const std::u16string kApplied = u"已应用；始终使用 HTTPS，仅影响本程序。";
const std::u16string kNotSaved = u"本次已生效，但未能保存设置。";
const std::u16string kNotCleared = u"本次已生效，但旧设置未能清除，下次可能仍被读取。";

// Adds per-case data folders to WindowTest, so that each table row reads and writes its own
// settings file.
class WindowSettingsTest : public WindowTest {
  protected:
    // Points the settings at a fresh folder (or at one that cannot be created) and returns the
    // settings file the window is expected to use, empty for none. The updater directory is a
    // fresh one too, so that the settings folder named after it is new even where the data
    // folder is the system's own (Windows).
    fs::path useDataFolder(const std::string& name, bool available = true) {
        // Each case gets its own folder under the temporary directory, so files from one case
        // never reach the next.
        const fs::path folder = dir_.path() / name;
        setup_.updaterDirectory = u16(dir_.path() / ("game-" + name));
        if (!available) {
            // A regular file where the folder should be makes XDG_DATA_HOME/data impossible to
            // create, so the window has no settings path at all.
            writeFile(folder, "not a folder");
            environment_.set("XDG_DATA_HOME", (folder / "data").string());
            return {};
        }
        environment_.set("XDG_DATA_HOME", folder.string());
        // The window is expected to use this path, named after the updater directory just set.
        return fs::path(utf8(settingsDirectory(setup_.updaterDirectory))) / "network-settings.txt";
    }
};

TEST_F(WindowSettingsTest, StartUpSelectsTheRememberedOrHandedOverMode) {
    struct Case {
        const char* name;
        bool available;
        std::optional<std::string> file;
        bool restarted;
        std::optional<std::u16string> context;
        int mode;
        bool remember;
        std::u16string hint;
        std::uint64_t notBeforeTick;
        bool ipv4Failed;
    };
    // "ipv4:" is 5 units and the zeros 59, giving 64; the case expects such a context to be
    // ignored in favour of the remembered auto mode.
    const std::u16string tooLong = u"ipv4:" + std::u16string(59, u'0');
    ASSERT_EQ(tooLong.size(), 64u);
    // Mode indices follow the file words: direct 0, system 1, auto 2, ipv4 3. For example, a
    // restart with "system:123:auto" selects 1, sets notBeforeTick to 123 and marks IPv4 as
    // failed. A fresh start ignores any context, and a file ending in CRLF counts as malformed.
    const Case cases[] = {
        {"nothing stored", true, std::nullopt, false, std::nullopt, 0, false, kDefaultHint, 0,
         false},
        {"remembered mode", true, "v1 ipv4\n", false, std::nullopt, 3, true, kDefaultHint, 0,
         false},
        {"malformed file", true, "v1 direct\r\n", false, std::nullopt, 0, false, kInvalid, 0,
         false},
        {"restarted with context", true, "v1 ipv4\n", true, u"system:123:auto", 1, true,
         kDefaultHint, 123, true},
        {"context without fallback", true, std::nullopt, true, u"auto:007", 2, false, kDefaultHint,
         7, false},
        {"fresh start ignores context", true, "v1 ipv4\n", false, u"system:123:auto", 3, true,
         kDefaultHint, 0, false},
        {"invalid context", true, "v1 auto\n", true, u"direct:-1", 2, true, kDefaultHint, 0, false},
        {"empty context", true, "v1 auto\n", true, u"", 2, true, kDefaultHint, 0, false},
        {"missing context", true, "v1 auto\n", true, std::nullopt, 2, true, kDefaultHint, 0, false},
        {"over-long context", true, "v1 auto\n", true, tooLong, 2, true, kDefaultHint, 0, false},
        {"no settings folder", false, std::nullopt, true, u"ipv4:5", 3, false, kCannotRead, 5,
         false},
    };
    int folder = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        // Windows names the user's local application data folder itself; a test cannot take it
        // away the way an unusable XDG_DATA_HOME does on POSIX.
        if (!c.available)
            continue;
#endif
        // The folder number is part of both the data folder name and the updater directory name,
        // so every case starts on empty disk state.
        const fs::path file = useDataFolder("data" + std::to_string(++folder), c.available);
        if (c.file) {
            fs::create_directories(file.parent_path());
            writeFile(file, *c.file);
        }
        // These must be set before create(), because the window reads the settings and the context
        // in onCreated.
        setup_.restarted = c.restarted;
        context_ = c.context;
        create();

        // An unusable folder gives an empty settingsPath, which matches the empty path
        // useDataFolder returned.
        EXPECT_EQ(utf8(w().settingsPath()), file.string());
        EXPECT_EQ(v().selected, c.mode);
        EXPECT_EQ(v().remember, c.remember);
        EXPECT_EQ(utf8(v().text(C::hintLine)), utf8(c.hint));
        EXPECT_EQ(w().gate()->notBeforeTick.load(), c.notBeforeTick);
        EXPECT_EQ(w().gate()->ipv4Failed.load(), c.ipv4Failed);
        // Start-up reads the file and changes nothing on disk.
        if (c.file) {
            EXPECT_EQ(readFile(file), *c.file);
        }
        // Every start-up case starts exactly two timers, whatever it read.
        EXPECT_EQ(v().startedTimers.size(), 2u);
    }
}

TEST_F(WindowSettingsTest, ChangeSavesOrDeletesAndReportsTheResult) {
    enum class Existing { nothing, file, directory };
    struct Case {
        const char* name;
        bool available;
        Existing existing;
        C command;
        int selected;
        bool remember;
        std::u16string hint;
        std::optional<std::string> fileAfter;
    };
    // With no selection (-1), a save writes the default, direct. A directory in the file's place
    // makes both the save and the delete fail.
    const Case cases[] = {
        {"remember saves the mode", true, Existing::nothing, C::rememberBox, 2, true, kApplied,
         "v1 auto\n"},
        {"a new mode replaces the old", true, Existing::file, C::modeList, 1, true, kApplied,
         "v1 system\n"},
        {"no selection saves the default", true, Existing::nothing, C::modeList, -1, true, kApplied,
         "v1 direct\n"},
        {"clearing deletes the file", true, Existing::file, C::rememberBox, 3, false, kApplied,
         std::nullopt},
        {"clearing without a file", true, Existing::nothing, C::rememberBox, 3, false, kApplied,
         std::nullopt},
        {"save fails", true, Existing::directory, C::modeList, 3, true, kNotSaved, std::nullopt},
        {"delete fails", true, Existing::directory, C::rememberBox, 3, false, kNotCleared,
         std::nullopt},
        {"no path, remember", false, Existing::nothing, C::modeList, 1, true, kNotSaved,
         std::nullopt},
        {"no path, cleared", false, Existing::nothing, C::rememberBox, 1, false, kNotCleared,
         std::nullopt},
    };
    int folder = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        if (!c.available)
            continue;  // see StartUpSelectsTheRememberedOrHandedOverMode
#endif
        const fs::path file = useDataFolder("data" + std::to_string(++folder), c.available);
        if (c.existing != Existing::nothing) {
            fs::create_directories(file.parent_path());
            if (c.existing == Existing::file) {
                writeFile(file, "v1 ipv4\n");
            } else {
                // The nested entry keeps the directory non-empty, so removing the settings path
                // cannot succeed.
                fs::create_directories(file / "kept");
            }
        }
        create();
        // Set before the command so the check below can show that any handled change clears the
        // IPv4 failure, even when saving fails.
        w().gate()->ipv4Failed = true;
        v().selected = c.selected;
        v().remember = c.remember;
        w().onCommand(c.command);

        EXPECT_EQ(utf8(v().text(C::hintLine)), utf8(c.hint));
        EXPECT_FALSE(w().gate()->ipv4Failed.load());
        // Without a settings path there is nothing on disk to inspect.
        if (!c.available)
            continue;
        if (c.existing == Existing::directory) {
            // The failed save left no temporary file behind.
            EXPECT_TRUE(fs::is_directory(file / "kept"));
            // Only the blocking directory may remain in the settings folder; any temporary file
            // from the failed save would appear in this listing.
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(file.parent_path()))
                names.push_back(entry.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"network-settings.txt"});
        } else if (c.fileAfter) {
            EXPECT_EQ(readFile(file), *c.fileAfter);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

TEST_F(WindowSettingsTest, ChangesDuringARunAreIgnored) {
    const fs::path file = useDataFolder("data");
    // The script keeps the run open until the window cancels it, so the commands below arrive
    // while a run is going on.
    script_ = waitingForCancel({});
    create();
    // The first-run timer starts the run with the selection read at start-up, which is 0 because
    // no file exists.
    w().onTimer(kFirstRunTimer);
    w().gate()->ipv4Failed = true;
    v().selected = 3;
    v().remember = true;
    // Both commands are dropped: the hint keeps its text, the IPv4 flag stays set and no file is
    // written.
    w().onCommand(C::modeList);
    w().onCommand(C::rememberBox);
    EXPECT_EQ(v().text(C::hintLine), kDefaultHint);
    EXPECT_TRUE(w().gate()->ipv4Failed.load());
    EXPECT_FALSE(fs::exists(file));

    // The close request cancels the run; the script then posts its failure, which ends the run.
    w().onCloseRequest();
    EXPECT_EQ(v().pumpUntilOutcome(w()), MSG_FAILED);
    // The run took the mode selected when it started.
    EXPECT_EQ(runs().back().mode, ConnectionMode::Direct);
    // Once the run is over, the same command applies the selection 3 and the remembered box still
    // set, and so saves "v1 ipv4".
    w().onCommand(C::modeList);
    EXPECT_EQ(v().text(C::hintLine), kApplied);
    EXPECT_EQ(readFile(file), "v1 ipv4\n");
}

TEST_F(WindowSettingsTest, DefaultsFillOnlyWhatIsUnset) {
    // An empty setup receives real functions for every unset member, along with the default delays
    // checked below.
    MainWindowSetup filled = withDefaults({}, nullptr);
    ASSERT_TRUE(filled.runBody && filled.tick && filled.launchGame &&
                filled.networkContextVariable);
    EXPECT_EQ(filled.firstRunDelayMs, 120u);
    EXPECT_EQ(filled.retryGateIntervalMs, 250u);

    // The real context function reads TOLLANE_NETWORK_CONTEXT at each call, so later changes to
    // the environment are seen; an unset variable gives nullopt.
    environment_.set("TOLLANE_NETWORK_CONTEXT", "system:42");
    EXPECT_EQ(filled.networkContextVariable(), std::optional<std::u16string>(u"system:42"));
    environment_.set("TOLLANE_NETWORK_CONTEXT", std::nullopt);
    EXPECT_EQ(filled.networkContextVariable(), std::nullopt);

    // The real tick is positive and never goes backwards between two calls.
    const std::uint64_t before = filled.tick();
    EXPECT_GT(before, 0u);
    EXPECT_GE(filled.tick(), before);

    // The real launcher: a directory without the game is refused.
    EXPECT_THROW(filled.launchGame(dir_.u16()), PatchError);

    // Members the caller already set are kept as they are; withDefaults fills only the empty ones.
    MainWindowSetup own;
    own.tick = [] { return std::uint64_t{42}; };
    own.networkContextVariable = [] { return std::optional<std::u16string>(u"ipv4:1"); };
    own = withDefaults(std::move(own), nullptr);
    EXPECT_EQ(own.tick(), 42u);
    EXPECT_EQ(own.networkContextVariable(), std::optional<std::u16string>(u"ipv4:1"));
}

}  // namespace
}  // namespace dorevodar::testing

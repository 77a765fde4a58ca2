// Smoke tests of the real Tollane.exe on a private Xvfb display: the window, the exit codes of
// the entry, the single-instance guard between two updaters. No CDN answers on the build's host,
// so every run the program starts ends in the failure display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "net/connection_mode.h"
#include "support/test_support.h"
#include "support/x_display.h"

extern char** environ;

namespace dorevodar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitleRegex = "^Zarn 自动更新$";
// Generous: the first GTK start on a fresh machine builds the font cache.
constexpr auto kWindowLimit = 30s;
// Three refused attempts with the designed back-offs (2 s, 5 s), plus start-up.
constexpr auto kFailureLimit = 60s;
constexpr auto kExitLimit = 15s;

// One Tollane.exe copied into an install directory of its own, started with a private user
// environment; killed if still running when the test ends.
class Updater {
  public:
    Updater(const fs::path& root, const std::string& name) : directory_(root / name) {
        fs::create_directories(directory_);
        fs::copy_file(TOLLANE_WINDOW_PROGRAM, directory_ / "Tollane.exe");
    }
    ~Updater() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // environment: "NAME=value" entries added to (or replacing those of) the test's own.
    void start(const std::vector<std::string>& environment,
               const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> words = {(directory_ / "Tollane.exe").string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<std::string> variables;
        const auto overridden = [&](const std::string& entry) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            for (const std::string& e : environment)
                if (e.compare(0, name.size(), name) == 0)
                    return true;
            // Nothing of the test's own session may leak into the program.
            for (const char* dropped : {"DISPLAY=", "XAUTHORITY=", "WAYLAND_DISPLAY=",
                                        "TOLLANE_NETWORK_CONTEXT=", "XDG_RUNTIME_DIR="})
                if (name == dropped)
                    return true;
            return false;
        };
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (!overridden(*entry))
                variables.push_back(*entry);
        variables.insert(variables.end(), environment.begin(), environment.end());

        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        const std::string out = (directory_ / "stdout.txt").string();
        const std::string err = (directory_ / "stderr.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, directory_.c_str());
        ASSERT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    int pid() const { return pid_; }
    const fs::path& directory() const { return directory_; }

    // The exit code, or nullopt when the program is still running after `limit` (it is left
    // running). A program ended by a signal reports 128 + the signal.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_)
                break;
            if (done < 0 || Clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string standardError() const { return readFile(directory_ / "stderr.txt"); }

  private:
    fs::path directory_;
    pid_t pid_ = -1;
};

class TollaneWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { display_ = std::make_unique<XDisplay>(1024, 768); }
    static void TearDownTestSuite() { display_.reset(); }

    void SetUp() override {
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(dir_.path() / "data");
    }

    fs::path runtime() const { return dir_.path() / "runtime"; }

    // The environment of a program on the test display, with a user of its own.
    std::vector<std::string> environment(bool withDisplay = true) const {
        std::vector<std::string> result = {
            "XDG_RUNTIME_DIR=" + runtime().string(),
            "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
            "NO_AT_BRIDGE=1",
            "GDK_BACKEND=x11",
        };
#ifdef TOLLANE_SANITIZED_PROGRAM
        // GTK, GLib and fontconfig keep process-long caches that LeakSanitizer would report.
        result.push_back("LSAN_OPTIONS=suppressions=" TOLLANE_GUI_LSAN_SUPPRESSIONS
                         ":print_suppressions=0");
#endif
        if (withDisplay) {
            const std::vector<std::string> x = display_->environment();
            result.insert(result.end(), x.begin(), x.end());
        }
        return result;
    }

    // The program's one visible window with the updater's title.
    XWindow windowOf(const Updater& updater) const {
        const std::optional<XWindow> window =
            display_->findWindow({updater.pid(), kTitleRegex}, kWindowLimit);
        if (!window)
            throw std::runtime_error("no window titled \"Zarn 自动更新\" appeared");
        return *window;
    }

    static std::unique_ptr<XDisplay> display_;
    TempDir dir_;
};

std::unique_ptr<XDisplay> TollaneWindow::display_;

// The inode of a file; 0 when there is none.
ino_t inodeOf(const fs::path& file) {
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(TollaneWindow, ShowsTheWindowFailsWithoutACdnAndEndsOnTheCloseRequest) {
    Updater updater(dir_.path(), "install");
    // The user remembered the IPv4 mode in an earlier run.
    fs::path settings;
    {
        ScopedEnvironment data{"XDG_DATA_HOME"};
        data.set("XDG_DATA_HOME", (dir_.path() / "data").string());
        settings = fs::path(utf8(settingsDirectory(*utf8ToUtf16(updater.directory().string())))) /
                   "network-settings.txt";
        ASSERT_TRUE(saveNetworkSettings(utf8ToUtf16(settings.string()).value(), ConnectionMode::Ipv4, true));
    }
    const ino_t remembered = inodeOf(settings);
    ASSERT_NE(remembered, 0u);

    updater.start(environment());
    const XWindow window = windowOf(updater);
    const WindowGeometry start = display_->geometry(window);
    EXPECT_EQ(start.width, 534);
    EXPECT_EQ(start.height, 392);
    // Centred on the 1024 x 768 screen (no window manager, so no frame).
    EXPECT_EQ(start.x, (1024 - 534) / 2);
    EXPECT_EQ(start.y, (768 - 392) / 2);

    // The failure display grows the client area to 534 x 674 and, since that no longer fits
    // below the window's top edge, moves the window up inside the screen.
    WindowGeometry grown = start;
    const auto deadline = Clock::now() + kFailureLimit;
    while (grown.height == 392 && Clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        grown = display_->geometry(window);
    }
    EXPECT_EQ(grown.width, 534);
    EXPECT_EQ(grown.height, 674);
    EXPECT_EQ(grown.x, start.x);
    EXPECT_EQ(grown.y, 768 - 674);

    // Showing the remembered mode and the ticked box at start-up is no change of the user's:
    // the settings file was left alone.
    EXPECT_EQ(inodeOf(settings), remembered);

    // The copy button puts the diagnostics on the clipboard; they name the remembered mode.
    display_->click(window, 288 + 55, 352 + 15);
    std::optional<std::string> copied;
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
        copied = display_->clipboardText();
        if (copied && !copied->empty())
            break;
    }
    ASSERT_TRUE(copied.has_value());
    EXPECT_TRUE(copied->starts_with("更新器版本：1.1.5\r\n")) << *copied;
    EXPECT_NE(copied->find(utf8(connectionModeLabel(ConnectionMode::Ipv4))), std::string::npos) << *copied;

    // Unticking the remember box forgets the mode: the settings file goes.
    display_->click(window, 16 + 40, 297 + 11);
    for (auto until = Clock::now() + 5s; fs::exists(settings) && Clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(settings));

    // No run is in progress any more: the close request closes the window and ends the program.
    display_->closeWindow(window);
    EXPECT_EQ(updater.waitForExit(kExitLimit), 0) << updater.standardError();
}

TEST_F(TollaneWindow, ASecondUpdaterShowsThatOneIsRunningAndEndsWithZero) {
    Updater first(dir_.path(), "install-a");
    first.start(environment());
    const XWindow window = windowOf(first);

    // Another install directory: only the user's single-instance lock stands in its way.
    Updater second(dir_.path(), "install-b");
    second.start(environment());
    const XWindow box = windowOf(second);
    EXPECT_NE(box, window);
    EXPECT_LT(display_->geometry(box).height, 392) << "a message box, not a main window";
    EXPECT_EQ(second.waitForExit(500ms), std::nullopt) << "the box waits for the user";
    display_->key(box, "Return");
    EXPECT_EQ(second.waitForExit(kExitLimit), 0) << second.standardError();

    // The first updater goes on undisturbed.
    EXPECT_TRUE(display_->isVisible(window));
    EXPECT_EQ(first.waitForExit(0ms), std::nullopt);
}

TEST_F(TollaneWindow, AStartUpFailureIsShownInABoxAndEndsWithThree) {
    Updater updater(dir_.path(), "install");
    updater.start(environment(), {"--self-resume", "\xff"});
    const XWindow box = windowOf(updater);
    EXPECT_LT(display_->geometry(box).height, 392);
    display_->key(box, "Return");
    EXPECT_EQ(updater.waitForExit(kExitLimit), 3) << updater.standardError();
}

TEST_F(TollaneWindow, WithoutADisplayTheWindowCannotBeCreated) {
    Updater updater(dir_.path(), "install");
    updater.start(environment(false));
    EXPECT_EQ(updater.waitForExit(kExitLimit), 2);
    EXPECT_NE(updater.standardError().find("display"), std::string::npos)
        << updater.standardError();

    // A start-up failure without a display still tells its reason, on standard error.
    Updater failing(dir_.path(), "install-b");
    failing.start(environment(false), {"\xff"});
    EXPECT_EQ(failing.waitForExit(kExitLimit), 3);
    EXPECT_NE(failing.standardError().find("自更新重启参数无效。"), std::string::npos)
        << failing.standardError();
}

TEST_F(TollaneWindow, ALockThatCannotBeCreatedEndsWithTwoAndNoMessage) {
    // No usable runtime directory, and the fallback under TMPDIR is open to others.
    const fs::path temporary = dir_.path() / "tmp";
    const fs::path untrusted = temporary / ("tollane-" + std::to_string(::getuid()));
    fs::create_directories(untrusted);
    fs::permissions(untrusted, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all,
                    fs::perm_options::replace);
    std::vector<std::string> variables = environment();
    for (std::string& variable : variables)
        if (variable.starts_with("XDG_RUNTIME_DIR="))
            variable = "XDG_RUNTIME_DIR=relative/runtime";
    variables.push_back("TMPDIR=" + temporary.string());

    Updater updater(dir_.path(), "install");
    updater.start(variables);
    EXPECT_EQ(updater.waitForExit(kExitLimit), 2);
    EXPECT_EQ(updater.standardError(), "");
}

}  // namespace
}  // namespace dorevodar::testing

// The real Tollane.exe under Xvfb, as a player meets it: a copy of the program in a fresh install
// directory, updated from nginx on the CDN port built into it, driven with the X tools. What the
// window shows is judged from what can be observed outside the program (exit codes, files, window
// geometry, the clipboard, the program log); the screenshots under <build>/tests/screenshots are
// for people.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/release_cdn.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"
#include "support/x_display.h"

extern char** environ;

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::NginxOptions;
using testing::readFile;
using testing::ReleaseCdn;
using testing::ReleaseTree;
using testing::TempDir;
using testing::WindowGeometry;
using testing::writeFile;
using testing::XDisplay;
using testing::XWindow;

constexpr std::string_view kCdnHost = TOLLANE_TEST_CDN_HOST;
constexpr std::uint16_t kCdnPort = TOLLANE_TEST_CDN_PORT;
constexpr std::string_view kExtraCaFile = TOLLANE_TEST_EXTRA_CA_FILE;
constexpr std::string_view kBuildDir = TOLLANE_TEST_BUILD_DIR;

// Client sizes of the window before and after a failure; the screen is large enough for both.
constexpr int kClientWidth = 534;
constexpr int kClientHeight = 392;
constexpr int kGrownClientHeight = 674;
// The buttons' centres, in client coordinates.
constexpr int kCopyX = 288 + 55, kCopyY = 352 + 15;
constexpr int kCloseX = 406 + 55, kCloseY = 352 + 15;
// A point on the first visible line of the diagnostics box, in client coordinates.
constexpr int kDiagnosticsTopX = 16 + 40, kDiagnosticsTopY = 396 + 8;

// A program under a sanitizer starts slowly, and a run against a CDN that is down spends its
// designed backoffs (2 s and 5 s) before it fails.
constexpr auto kWindowLimit = 60s;
constexpr auto kRunLimit = 120s;

// Why this build cannot run the tests; empty when it can.
std::string unusableBuild() {
    if (kCdnHost != "localhost")
        return "the build's CDN host is not localhost";
    if (kCdnPort == 443)
        return "the build has no test CDN port: configure -DTOLLANE_CDN_PORT=<free port> "
               "-DTOLLANE_EXTRA_CA_FILE=<build>/tests/cdn-test-ca.pem as scripts/test.sh does";
    if (kExtraCaFile.empty())
        return "the build trusts no extra CA file (TOLLANE_EXTRA_CA_FILE), so a test CDN cannot "
               "be trusted";
    const std::string inside = std::string(kBuildDir) + "/";
    if (!kExtraCaFile.starts_with(inside))
        return "the build's extra CA file " + std::string(kExtraCaFile) +
               " lies outside the build tree, and the tests would overwrite it";
    return {};
}

// Waits until `done` holds or `limit` has passed; returns whether it holds.
bool waitFor(const std::function<bool()>& done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// One started Tollane.exe; killed if the test leaves it running.
class Program {
  public:
    Program(const fs::path& executable, const std::vector<std::string>& environment,
            const fs::path& output) {
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('=') + 1);
            bool replaced = false;
            for (const std::string& variable : environment)
                replaced = replaced || variable.starts_with(name);
            if (!replaced)
                variables.push_back(text);
        }
        variables.insert(variables.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (std::string& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::string program = executable.string();
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            throw std::runtime_error("cannot start " + program);
    }
    ~Program() {
        if (!exitCode_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    int pid() const { return pid_; }
    // The exit code (128 + signal for a killed program); nullopt while it runs.
    std::optional<int> exitCode() {
        poll();
        return exitCode_;
    }
    bool running() { return !exitCode().has_value(); }
    // The exit code (128 + signal for a killed program), or nullopt while it still runs after
    // `limit`.
    std::optional<int> waitExit(Clock::duration limit) {
        waitFor([this] { return !running(); }, limit);
        return exitCode_;
    }

  private:
    void poll() {
        int status = 0;
        if (!exitCode_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

class TollaneProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string reason = unusableBuild(); !reason.empty())
            GTEST_SKIP() << reason;
        display_ = std::make_unique<XDisplay>(1024, 768);
        install_ = work_.path() / "install";
        fs::create_directories(install_);
        fs::create_directories(work_.path() / "data");
        fs::create_directories(work_.path() / "runtime");
        fs::permissions(work_.path() / "runtime", fs::perms::owner_all);
        // The program updates the directory it was started from.
        fs::copy_file(TOLLANE_WINDOW_PROGRAM, install_ / "Tollane.exe");
        // Until a test serves a CDN, the build's extra CA file holds a CA of this test alone, so
        // that a run fails on the CDN being down and not on a missing file.
        fs::create_directories(work_.path() / "pki");
        testing::writeTestCertificates(work_.path() / "pki");
        trust(work_.path() / "pki" / "ca.crt");
    }

    // nginx as the CDN on the port built into the program, trusted through the build's extra CA
    // file.
    std::unique_ptr<ReleaseCdn> serveCdn(NginxOptions options = {}) {
        options.port = kCdnPort;
        auto cdn = std::make_unique<ReleaseCdn>(TOLLANE_RELEASE_TOOL, TOLLANE_DEV_PRIVATE_KEY,
                                                std::move(options));
        trust(cdn->caFile());
        return cdn;
    }

    std::unique_ptr<Program> start() {
        const fs::path& work = work_.path();
        std::vector<std::string> environment = display_->environment();
        environment.push_back("XDG_DATA_HOME=" + (work / "data").string());
        environment.push_back("XDG_RUNTIME_DIR=" + (work / "runtime").string());
        environment.push_back("NO_AT_BRIDGE=1");
        // No settings daemon, and no message bus started on the test's behalf.
        environment.push_back("GSETTINGS_BACKEND=memory");
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                              (work / "runtime" / "no-bus").string());
#ifdef TOLLANE_SANITIZED_PROGRAM
        // GTK, GLib and fontconfig keep caches for the life of the process; only they are
        // exempt from the leak check.
        environment.push_back("LSAN_OPTIONS=suppressions=" TOLLANE_LSAN_SUPPRESSIONS
                              ":print_suppressions=0");
#endif
        return std::make_unique<Program>(install_ / "Tollane.exe", environment,
                                         work / "program-output.txt");
    }

    // Waits while the program runs until `done` holds; fails, with what the program said, when
    // the program ends first or `limit` passes.
    ::testing::AssertionResult waitWhileRunning(Program& program, const std::function<bool()>& done,
                                                Clock::duration limit, std::string_view what) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            if (const std::optional<int> code = program.exitCode()) {
                return ::testing::AssertionFailure() << "the program ended with exit code " << *code
                                                     << " before " << what << "; it said:\n"
                                                     << output();
            }
            if (Clock::now() >= deadline) {
                return ::testing::AssertionFailure()
                       << "timed out before " << what << "; the program said:\n"
                       << output();
            }
            std::this_thread::sleep_for(50ms);
        }
        return ::testing::AssertionSuccess();
    }

    // The window's geometry; nullopt once the window is gone.
    std::optional<WindowGeometry> geometryOf(XWindow window) const {
        try {
            return display_->geometry(window);
        } catch (const std::runtime_error&) {
            return std::nullopt;
        }
    }

    // The program's main window: its visible window with the designed client width.
    XWindow mainWindow(Program& program) {
        XWindow found = 0;
        const ::testing::AssertionResult appeared = waitWhileRunning(
            program,
            [&] {
                for (const XWindow window : display_->findWindows({program.pid(), "^Zarn"}, 0ms)) {
                    if (const auto geometry = geometryOf(window);
                        geometry && geometry->width == kClientWidth)
                        found = window;
                }
                return found != 0;
            },
            kWindowLimit, "its window appeared");
        if (!appeared)
            throw std::runtime_error(appeared.message());
        return found;
    }

    // Waits until the window has grown to the failure display.
    ::testing::AssertionResult showsFailure(Program& program, XWindow window) {
        return waitWhileRunning(
            program,
            [&] {
                const std::optional<WindowGeometry> geometry = geometryOf(window);
                return geometry && geometry->width == kClientWidth &&
                       geometry->height == kGrownClientHeight;
            },
            kRunLimit, "its window showed the failure display");
    }

    // Saves a picture of the window once it has finished drawing: a resized window is repainted
    // a frame later, so the picture is taken again until two in a row are the same.
    fs::path screenshot(XWindow window, const std::string& step) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const fs::path file =
            fs::path(TOLLANE_SCREENSHOT_DIR) / (std::string(test->name()) + "-" + step + ".png");
        const fs::path previous = work_.path() / "previous-screenshot.png";
        display_->screenshot(window, file);
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(100ms);
            fs::copy_file(file, previous, fs::copy_options::overwrite_existing);
            display_->screenshot(window, file);
            if (readFile(file) == readFile(previous))
                break;
        }
        return file;
    }

    // Clicks "复制诊断" and returns the clipboard's text.
    std::string copyDiagnostics(XWindow window) {
        display_->click(window, kCopyX, kCopyY);
        std::optional<std::string> text;
        waitFor(
            [&] {
                text = display_->clipboardText();
                return text.has_value();
            },
            10s);
        return text.value_or("<the clipboard stayed empty>");
    }

    std::string output() const {
        std::error_code missing;
        return fs::exists(work_.path() / "program-output.txt", missing)
                   ? readFile(work_.path() / "program-output.txt")
                   : std::string();
    }

    std::string programLog() const {
        const fs::path log = work_.path() / "data/Kelvory/Tollane/Tollane.log";
        return fs::exists(log) ? readFile(log) : std::string();
    }

    static void trust(const fs::path& ca) {
        fs::create_directories(fs::path(kExtraCaFile).parent_path());
        fs::copy_file(ca, kExtraCaFile, fs::copy_options::overwrite_existing);
    }

    TempDir work_;
    fs::path install_;
    std::unique_ptr<XDisplay> display_;
};

TEST_F(TollaneProgramTest, InstallsTheReleaseStartsTheGameAndExits) {
    const ReleaseTree release = {
        {"Zarn.exe", "#!/bin/sh\necho \"started in $PWD\" >zarn-started.txt\n"},
        {"readme.txt", "Welcome to Zarn.\n"},
        {"data/maps/world.map", std::string(300000, 'w')},
    };
    const auto cdn = serveCdn();
    cdn->publish("R1", release);

    const auto program = start();
    EXPECT_EQ(program->waitExit(kRunLimit), 0) << output();

    const fs::path marker = install_ / "zarn-started.txt";
    ASSERT_TRUE(waitFor([&] { return fs::exists(marker); }, 10s)) << output();
    EXPECT_EQ(readFile(marker), "started in " + install_.string() + "\n");
    for (const auto& [path, content] : release)
        EXPECT_EQ(readFile(install_ / path), content) << path;
    EXPECT_NE(programLog().find("更新事务提交成功。"), std::string::npos) << programLog();
}

TEST_F(TollaneProgramTest, ABannerImageThatCannotBeLoadedDoesNotStopTheUpdate) {
    // A build whose banner resource is no image: the window draws the banner in its own colour
    // and updates as usual.
    fs::copy_file(TOLLANE_WINDOW_PROGRAM_BAD_BANNER, install_ / "Tollane.exe",
                  fs::copy_options::overwrite_existing);
    const ReleaseTree release = {
        {"Zarn.exe", "#!/bin/sh\necho started >zarn-started.txt\n"},
        {"data/world.pak", "world"},
    };
    const auto cdn = serveCdn();
    cdn->publish("R3", release);

    const auto program = start();
    // Ends either way: by closing after the game started, or by showing a failure.
    const bool failureShown = [&] {
        bool grown = false;
        waitFor(
            [&] {
                for (const XWindow window : display_->findWindows({program->pid(), "^Zarn"}, 0ms))
                    if (const auto geometry = geometryOf(window))
                        grown = grown || geometry->height == kGrownClientHeight;
                return grown || !program->running();
            },
            kRunLimit);
        return grown;
    }();
    ASSERT_FALSE(failureShown) << programLog();
    EXPECT_EQ(program->waitExit(30s), 0) << output();
    ASSERT_TRUE(waitFor([&] { return fs::exists(install_ / "zarn-started.txt"); }, 10s))
        << programLog();
    for (const auto& [path, content] : release)
        EXPECT_EQ(readFile(install_ / path), content) << path;
}

TEST_F(TollaneProgramTest, CdnDownLeavesTheFailureOpenWithCopyableDiagnostics) {
    const auto program = start();
    const XWindow window = mainWindow(*program);
    ASSERT_TRUE(showsFailure(*program, window));
    // The grown window stays inside the screen (moved up where its old place was too low).
    const WindowGeometry grown = display_->geometry(window);
    EXPECT_GE(grown.y, 0);
    EXPECT_LE(grown.y + grown.height, 768);

    const fs::path shot = screenshot(window, "failed");
    EXPECT_EQ(testing::pngSize(shot), std::make_pair(kClientWidth, kGrownClientHeight));

    // The box shows the failure from its top, not the end of the long request record below:
    // a triple click on its first visible line selects the version line.
    display_->click(window, kDiagnosticsTopX, kDiagnosticsTopY, 3);
    std::optional<std::string> firstLine;
    waitFor(
        [&] {
            firstLine = display_->primarySelectionText();
            return firstLine.has_value();
        },
        10s);
    EXPECT_TRUE(firstLine.value_or("").starts_with("更新器版本：1.1.5"))
        << firstLine.value_or("<nothing was selected>");

    const std::string diagnostics = copyDiagnostics(window);
    EXPECT_TRUE(diagnostics.starts_with("更新器版本：1.1.5\r\n")) << diagnostics;
    for (const char* part :
         {"诊断编号：DL-N002\r\n", "检测并重试仅按本程序选择的连接方式重建 HTTPS 请求。",
          "\r\n\r\n本轮请求记录：\r\n"}) {
        EXPECT_NE(diagnostics.find(part), std::string::npos) << part << "\n" << diagnostics;
    }
    EXPECT_TRUE(program->running());

    display_->click(window, kCloseX, kCloseY);
    EXPECT_EQ(program->waitExit(30s), 0) << output();
    EXPECT_FALSE(fs::exists(install_ / ".zarn-update/journal.txt"));
}

TEST_F(TollaneProgramTest, ASecondProgramIsTurnedAwayAndTheFirstCarriesOn) {
    const auto first = start();
    const XWindow window = mainWindow(*first);
    ASSERT_TRUE(showsFailure(*first, window));

    const auto second = start();
    const std::optional<XWindow> box = display_->findWindow({second->pid(), "^Zarn"}, kWindowLimit);
    ASSERT_TRUE(box.has_value()) << output();
    screenshot(*box, "already-running");
    // The box waits for the player; it is not the updater's window.
    EXPECT_TRUE(second->running());
    EXPECT_NE(display_->geometry(*box).width, kClientWidth);

    display_->key(*box, "Return");
    EXPECT_EQ(second->waitExit(30s), 0) << output();

    EXPECT_TRUE(first->running());
    EXPECT_TRUE(display_->isVisible(window));
    EXPECT_EQ(display_->geometry(window).height, kGrownClientHeight);
    display_->closeWindow(window);
    EXPECT_EQ(first->waitExit(30s), 0) << output();
}

TEST_F(TollaneProgramTest, ClosingDuringADownloadCancelsTheRunAndLeavesTheGameAlone) {
    const ReleaseTree installed = {
        {"Zarn.exe", "#!/bin/sh\necho old >zarn-started.txt\n"},
        {"data/world.pak", "old world"},
    };
    for (const auto& [path, content] : installed) {
        fs::create_directories((install_ / path).parent_path());
        writeFile(install_ / path, content);
    }
    NginxOptions slow;
    slow.serverDirectives = "    location /objects/ { limit_rate 256k; }\n";
    const auto cdn = serveCdn(slow);
    cdn->publish("R2", {{"Zarn.exe", "#!/bin/sh\necho new >zarn-started.txt\n"},
                        {"data/world.pak", std::string(16 << 20, 'n')}});

    const auto program = start();
    const XWindow window = mainWindow(*program);
    // Wait until the large object is arriving.
    const fs::path staging = install_ / ".zarn-update/staging";
    ASSERT_TRUE(waitWhileRunning(
        *program,
        [&] {
            std::error_code ignored;
            for (const auto& entry : fs::recursive_directory_iterator(staging, ignored)) {
                if (entry.is_regular_file(ignored) && entry.file_size(ignored) >= (256 << 10))
                    return true;
            }
            return false;
        },
        kRunLimit, "the large object was arriving"));

    screenshot(window, "downloading");
    display_->closeWindow(window);
    // The window waits for the worker, then shows the cancelled run and stays open.
    ASSERT_TRUE(showsFailure(*program, window));
    EXPECT_TRUE(program->running());
    screenshot(window, "cancelled");
    const std::string diagnostics = copyDiagnostics(window);
    EXPECT_TRUE(diagnostics.starts_with("更新器版本：1.1.5\r\n操作已取消，不需要修复系统。"))
        << diagnostics;

    display_->closeWindow(window);
    EXPECT_EQ(program->waitExit(30s), 0) << output();
    for (const auto& [path, content] : installed)
        EXPECT_EQ(readFile(install_ / path), content) << path;
    EXPECT_FALSE(fs::exists(install_ / ".zarn-update/journal.txt"));
    EXPECT_FALSE(fs::exists(install_ / "zarn-started.txt"));
}

}  // namespace
}  // namespace dorevodar

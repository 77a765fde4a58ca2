// The fixture of the end-to-end tests of the windowed program: a copy of the real Tollane.exe in
// a fresh install directory under Xvfb, nginx as the CDN on the port built into the program, and
// the X tools to drive and observe the window.
#pragma once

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

namespace dorevodar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
inline std::string unusableBuild() {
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
inline bool waitFor(const std::function<bool()>& done, Clock::duration limit) {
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

    // directory: the install directory the program is started from (install_ by default).
    std::unique_ptr<Program> start(std::optional<fs::path> directory = std::nullopt) {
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
        return std::make_unique<Program>(directory.value_or(install_) / "Tollane.exe", environment,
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


}  // namespace dorevodar::testing

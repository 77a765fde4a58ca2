// The real Tollane.exe under Xvfb, as a player meets it: a copy of the program in a fresh install
// directory, updated from nginx on the CDN port built into it, driven with the X tools. What the
// window shows is judged from what can be observed outside the program (exit codes, files, window
// geometry, the clipboard, the program log); the screenshots under <build>/tests/screenshots are
// for people.
#include "program/program_fixture.h"

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Program;
using testing::ReleaseTree;
using testing::TollaneProgramTest;
using testing::waitFor;
using testing::WindowGeometry;
using testing::XWindow;
using testing::kCloseX;
using testing::kCloseY;
using testing::kDiagnosticsTopX;
using testing::kDiagnosticsTopY;
using testing::kClientWidth;
using testing::kGrownClientHeight;
using testing::kRunLimit;
using testing::kWindowLimit;
using testing::NginxOptions;
using testing::readFile;
using testing::writeFile;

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

    // From the same install directory the second updater cannot have the session lock: its
    // start-up fails with the reason in an error box. From another install directory it gets
    // its own lock and is stopped by the single-instance guard instead.
    fs::create_directories(work_.path() / "other");
    fs::copy_file(TOLLANE_WINDOW_PROGRAM, work_.path() / "other" / "Tollane.exe");
    struct Case {
        fs::path directory;
        const char* shot;
        int exitCode;
    };
    for (const Case& c : {Case{install_, "same-directory", 3},
                          Case{work_.path() / "other", "already-running", 0}}) {
        SCOPED_TRACE(c.shot);
        const auto second = start(c.directory);
        const std::optional<XWindow> box =
            display_->findWindow({second->pid(), "^Zarn"}, kWindowLimit);
        ASSERT_TRUE(box.has_value()) << output();
        screenshot(*box, c.shot);
        // The box waits for the player; it is not the updater's window.
        EXPECT_TRUE(second->running());
        EXPECT_NE(display_->geometry(*box).width, kClientWidth);
        display_->key(*box, "Return");
        EXPECT_EQ(second->waitExit(30s), c.exitCode) << output();
    }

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

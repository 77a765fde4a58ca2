// The Win32 view of the main window with the real MainWindow, inside Wine on a display (run by
// tests/wine/window_smoke.sh): the controls the run reads, the worker's records through the
// window's message queue in order, close ending the loop with 0, and posts refused once the
// window is gone.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "net/connection_mode.h"
#include "platform/gui.h"
#include "support/test_support.h"
#include "window/main_window.h"

namespace dorevodar {
namespace {

struct RunSeen {
    std::atomic<int> runs{0};
    ConnectionMode mode = ConnectionMode::Direct;
    bool userStarted = true;
};

MainWindowSetup setupFor(const testing::TempDir& directory, RunSeen& seen, int progressReports) {
    MainWindowSetup setup;
    setup.updaterDirectory = directory.u16();
    setup.firstRunDelayMs = 10;
    setup.retryGateIntervalMs = 50;
    setup.tick = [] { return ::GetTickCount64(); };
    setup.launchGame = [](std::u16string_view) { throw std::runtime_error("no game here"); };
    setup.networkContextVariable = [] { return std::optional<std::u16string>(); };
    setup.runBody = [&seen, progressReports](const RunRequest& request) {
        seen.mode = request.mode;
        seen.userStarted = request.userStarted;
        ++seen.runs;
        for (int index = 0; index < progressReports; ++index) {
            auto progress = std::make_unique<Progress>();
            progress->stage = u"下载中";
            progress->done = static_cast<std::uint64_t>(index);
            progress->total = static_cast<std::uint64_t>(progressReports);
            request.window->postProgress(progress);
        }
        for (const char16_t* text : {u"第一行", u"第二行", u"第三行"}) {
            auto line = std::make_unique<std::u16string>(text);
            ASSERT_TRUE(request.window->postNetworkLog(line));
            EXPECT_FALSE(line);  // the queue owns it now
        }
        auto failure = std::make_unique<SessionFailure>();
        failure->message = u"无法连接下载服务器";
        failure->report = u"诊断编号：DL-N002";
        failure->network = true;
        ASSERT_TRUE(request.window->postFailed(failure));
        // Queued behind the failure: the window is idle by the time it is handled, so it closes.
        const HWND window = ::FindWindowW(L"TollaneWindow", nullptr);
        ASSERT_NE(window, nullptr);
        ::PostMessageW(window, WM_CLOSE, 0, 0);
    };
    return setup;
}

TEST(Win32MainView, RunsWithTheListsModeHandlesRecordsInOrderAndClosesWithZero) {
    ASSERT_TRUE(platform::startWindowSystem());
    testing::TempDir directory;
    RunSeen seen;
    std::unique_ptr<platform::NativeMainView> view = platform::makeMainView();
    MainWindow window(*view, setupFor(directory, seen, 500));
    ASSERT_TRUE(view->create(window));
    EXPECT_TRUE(view->resourcesReady());

    // The list holds the four modes with the default selected; a selection or check made by the
    // program is no user's change, so no settings file is written.
    EXPECT_EQ(view->selectedMode(), 0);
    view->selectMode(static_cast<unsigned>(ConnectionMode::Ipv4));
    EXPECT_EQ(view->selectedMode(), static_cast<int>(ConnectionMode::Ipv4));
    view->selectMode(7);
    EXPECT_EQ(view->selectedMode(), -1);
    view->selectMode(static_cast<unsigned>(ConnectionMode::Ipv4));
    view->setRememberChecked(true);
    EXPECT_TRUE(view->rememberChecked());
    view->setRememberChecked(false);
    EXPECT_FALSE(view->rememberChecked());

    // The client area the window was made with, and the frame its style adds.
    const Rect outer = view->windowRect();
    const Rect frame = view->frameForClient(kClientWidth, kClientHeight);
    EXPECT_EQ(outer.width, frame.width);
    EXPECT_EQ(outer.height, frame.height);

    EXPECT_EQ(view->runMessageLoop(), 0);
    EXPECT_EQ(seen.runs.load(), 1);
    EXPECT_EQ(seen.mode, ConnectionMode::Ipv4);
    EXPECT_FALSE(seen.userStarted);
    EXPECT_FALSE(window.running());
    // Every line arrived, in order, before the failure that follows them in the queue.
    EXPECT_EQ(window.networkLogText(), u"第一行\r\n\r\n第二行\r\n\r\n第三行\r\n\r\n");
    const std::u16string& text = window.diagnosticsText();
    EXPECT_NE(text.find(u"诊断编号：DL-N002"), std::u16string::npos);
    EXPECT_NE(text.find(u"本轮请求记录：\r\n第一行"), std::u16string::npos);
    if (!window.settingsPath().empty())
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(window.settingsPath())));

    // The window is gone: a post is refused and the record stays with the caller.
    auto message = std::make_unique<UiMessage>();
    message->id = MSG_NETWORK_LOG;
    message->line = std::make_unique<std::u16string>(u"太晚了");
    EXPECT_FALSE(view->post(message));
    ASSERT_TRUE(message);
    EXPECT_EQ(*message->line, u"太晚了");
}

TEST(Win32MainView, RefusesMessagesThatAreNoWorkerMessages) {
    ASSERT_TRUE(platform::startWindowSystem());
    testing::TempDir directory;
    RunSeen seen;
    std::unique_ptr<platform::NativeMainView> view = platform::makeMainView();
    MainWindow window(*view, setupFor(directory, seen, 0));
    ASSERT_TRUE(view->create(window));
    for (const std::uint32_t id : {0u, 0x8000u, 0x8006u, 0x0010u /* WM_CLOSE */}) {
        auto message = std::make_unique<UiMessage>();
        message->id = id;
        EXPECT_FALSE(view->post(message)) << id;
        EXPECT_TRUE(message) << id;
    }
    EXPECT_EQ(view->runMessageLoop(), 0);
    EXPECT_EQ(seen.runs.load(), 1);
}

}  // namespace
}  // namespace dorevodar

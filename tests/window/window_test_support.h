// A recording view and a fixture for MainWindow: the view keeps every control's state and every
// window-wide request, and queues posted messages until the test thread pumps them into the
// window; the fixture runs scripted run bodies on the window's real worker thread, with an
// injected tick and real settings files under a temporary XDG_DATA_HOME.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/patch_error.h"
#include "core/text.h"
#include "support/test_support.h"
#include "window/main_view.h"
#include "window/main_window.h"

namespace dorevodar::testing {

inline std::size_t indexOf(Control control) {
    return static_cast<std::size_t>(control);
}

inline std::u16string u16(const std::filesystem::path& path) {
    return utf8ToUtf16(path.string()).value();
}

class RecordingView final : public MainView {
  public:
    // The non-client part of the frames this view reports: 3-pixel borders and a 26-pixel
    // caption.
    static constexpr int kBorder = 3;
    static constexpr int kCaption = 26;

    RecordingView() {
        for (std::size_t i = 0; i < kControlCount; ++i) {
            texts[i] = kMainWindowControls[i].text;
            shown[i] = kMainWindowControls[i].shown;
            bounds[i] = kMainWindowControls[i].bounds;
        }
        enabled.fill(true);
    }

    void setText(Control control, std::u16string_view text) override {
        texts[indexOf(control)] = text;
        ++changes;
    }
    void setEnabled(Control control, bool value) override {
        enabled[indexOf(control)] = value;
        ++changes;
    }
    void setShown(Control control, bool value) override {
        shown[indexOf(control)] = value;
        ++changes;
    }
    void setBounds(Control control, Rect value) override {
        bounds[indexOf(control)] = value;
        ++changes;
    }
    void setProgressPosition(unsigned perMille) override {
        progress = perMille;
        ++changes;
    }
    void setDiagnosticsText(std::u16string_view text, DiagnosticsScroll scroll) override {
        texts[indexOf(Control::diagnosticsBox)] = text;
        diagnosticsScroll = scroll;
        ++changes;
    }
    int selectedMode() const override { return selected; }
    void selectMode(unsigned index) override { selected = static_cast<int>(index); }
    bool rememberChecked() const override { return remember; }
    void setRememberChecked(bool checked) override { remember = checked; }

    Rect windowRect() const override { return window; }
    Rect frameForClient(int clientWidth, int clientHeight) const override {
        return {-kBorder, -kCaption, clientWidth + 2 * kBorder, clientHeight + kCaption + kBorder};
    }
    Rect workArea() const override { return area; }
    void moveWindow(Rect outer) override {
        window = outer;
        ++changes;
    }

    void startTimer(unsigned id, unsigned milliseconds) override {
        startedTimers.emplace_back(id, milliseconds);
    }
    void killTimer(unsigned id) override { killedTimers.push_back(id); }

    void showError(std::u16string_view text) override { errors.emplace_back(text); }
    void showInformation(std::u16string_view text) override { informations.emplace_back(text); }
    void copyToClipboard(std::u16string_view text) override { clipboard = std::u16string(text); }
    void destroyWindow() override { ++destroyed; }

    bool post(std::unique_ptr<UiMessage>& message) override {
        std::lock_guard lock(mutex_);
        if (refusePosts)
            return false;
        if (refuseOutcomes && (message->id == MSG_SUCCEEDED || message->id == MSG_FAILED ||
                               message->id == MSG_HANDED_OFF))
            return false;
        queue_.push_back(std::move(message));
        posted_.notify_all();
        return true;
    }
    bool resourcesReady() const override { return resources; }

    // Test thread: the next posted message, waiting for it up to ten seconds; null on timeout.
    std::unique_ptr<UiMessage> take() {
        std::unique_lock lock(mutex_);
        if (!posted_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); }))
            return nullptr;
        auto message = std::move(queue_.front());
        queue_.pop_front();
        return message;
    }
    // Hands the next posted message to the window; returns its id, or 0 when none came.
    std::uint32_t pumpOne(MainWindow& target) {
        auto message = take();
        if (!message) {
            ADD_FAILURE() << "no message was posted";
            return 0;
        }
        const std::uint32_t id = message->id;
        target.onMessage(std::move(message));
        return id;
    }
    // Pumps messages until the run's outcome has been handled; returns the outcome's id.
    std::uint32_t pumpUntilOutcome(MainWindow& target) {
        for (;;) {
            const std::uint32_t id = pumpOne(target);
            if (id == 0 || id == MSG_SUCCEEDED || id == MSG_FAILED || id == MSG_HANDED_OFF)
                return id;
        }
    }
    std::size_t queued() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    const std::u16string& text(Control control) const { return texts[indexOf(control)]; }
    bool isEnabled(Control control) const { return enabled[indexOf(control)]; }
    bool isShown(Control control) const { return shown[indexOf(control)]; }
    Rect boundsOf(Control control) const { return bounds[indexOf(control)]; }

    std::array<std::u16string, kControlCount> texts;
    std::array<bool, kControlCount> enabled{};
    std::array<bool, kControlCount> shown{};
    std::array<Rect, kControlCount> bounds{};
    unsigned progress = 0;
    // How the diagnostics box was last told to show its text; nullopt until it was.
    std::optional<DiagnosticsScroll> diagnosticsScroll;
    int selected = -1;
    bool remember = false;
    // Every change of a control or of the window's geometry.
    unsigned changes = 0;

    Rect window{100, 50, 534 + 2 * kBorder, 392 + kCaption + kBorder};
    Rect area{0, 0, 1920, 1040};

    std::vector<std::pair<unsigned, unsigned>> startedTimers;
    std::vector<unsigned> killedTimers;
    std::vector<std::u16string> errors;
    std::vector<std::u16string> informations;
    std::optional<std::u16string> clipboard;
    unsigned destroyed = 0;

    // Read by the worker thread; set by the test only while no run goes on.
    bool refusePosts = false;
    bool refuseOutcomes = false;
    std::atomic<bool> resources{true};

  private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::unique_ptr<UiMessage>> queue_;
};

// What a run body saw of its request.
struct RunRecord {
    ConnectionMode mode = ConnectionMode::Direct;
    bool userStarted = false;
    bool cancelledAtStart = false;
    bool sawCancel = false;
    const SessionMessageSink* window = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    const NetworkGate* gate = nullptr;
    const bool* selfUpdateSettled = nullptr;
};

// Helpers for run bodies: they post through the request's window, as the session does.
inline void postLine(const RunRequest& request, std::u16string text) {
    auto line = std::make_unique<std::u16string>(std::move(text));
    request.window->postNetworkLog(line);
}
inline void postProgress(const RunRequest& request, Progress progress) {
    auto record = std::make_unique<Progress>(std::move(progress));
    request.window->postProgress(record);
}
inline void postSuccess(const RunRequest& request, bool changed, std::u16string directory) {
    auto record = std::make_unique<SessionSuccess>();
    record->result.changed = changed;
    record->installDirectory = std::move(directory);
    request.window->postSucceeded(record);
}
inline void postFailure(const RunRequest& request, SessionFailure failure) {
    auto record = std::make_unique<SessionFailure>(std::move(failure));
    request.window->postFailed(record);
}
// Waits up to ten seconds for the window to ask the run to stop.
inline bool waitForCancel(const RunRequest& request) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!request.cancelRequested->load()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class WindowTest : public ::testing::Test {
  protected:
    WindowTest() {
        environment_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
        setup_.updaterDirectory = u16(dir_.path() / "game");
        setup_.runBody = [this](const RunRequest& request) {
            RunRecord record;
            record.mode = request.mode;
            record.userStarted = request.userStarted;
            record.cancelledAtStart = request.cancelRequested->load();
            record.window = request.window;
            record.cancel = request.cancelRequested;
            record.gate = request.gate.get();
            record.selfUpdateSettled = request.selfUpdateSettled;
            {
                std::lock_guard lock(runsMutex_);
                runs_.push_back(record);
            }
            script_(request);
        };
        setup_.tick = [this] { return now_.load(); };
        setup_.launchGame = [this](std::u16string_view directory) {
            launches_.emplace_back(directory);
            if (launchFails_)
                throw PatchError("无法启动游戏程序 Zarn.exe。");
        };
        setup_.networkContextVariable = [this] { return context_; };
    }

    // A new view and window (the old ones go, the window first), created as the view would.
    void create() {
        window_.reset();
        view_ = std::make_unique<RecordingView>();
        window_ = std::make_unique<MainWindow>(*view_, setup_);
        window_->onCreated();
    }

    std::vector<RunRecord> runs() {
        std::lock_guard lock(runsMutex_);
        return runs_;
    }
    void markSawCancel() {
        std::lock_guard lock(runsMutex_);
        runs_.back().sawCancel = true;
    }

    // A run script that posts `failure` at once.
    static std::function<void(const RunRequest&)> failing(SessionFailure failure) {
        return [failure](const RunRequest& request) { postFailure(request, failure); };
    }
    // A run script that waits for the cancellation and then ends as the session would.
    std::function<void(const RunRequest&)> waitingForCancel(std::vector<std::u16string> lines) {
        return [this, lines](const RunRequest& request) {
            for (const auto& line : lines)
                postLine(request, line);
            if (waitForCancel(request))
                markSawCancel();
            postFailure(request, {u"下载已取消", u"诊断编号：DL-N000", true, true});
        };
    }

    RecordingView& v() { return *view_; }
    MainWindow& w() { return *window_; }

    TempDir dir_;
    ScopedEnvironment environment_{"XDG_DATA_HOME", "TOLLANE_NETWORK_CONTEXT"};
    MainWindowSetup setup_;
    std::atomic<std::uint64_t> now_{100000};
    std::function<void(const RunRequest&)> script_;
    std::optional<std::u16string> context_;
    std::vector<std::u16string> launches_;
    bool launchFails_ = false;
    // Written by run bodies; declared before the window, whose destructor joins the last one.
    std::mutex runsMutex_;
    std::vector<RunRecord> runs_;

    std::unique_ptr<RecordingView> view_;
    std::unique_ptr<MainWindow> window_;
};

}  // namespace dorevodar::testing

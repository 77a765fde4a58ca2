// MainWindow: the logic of the updater's one window. It owns the run state (the shared network
// gate, the worker thread, the cancel flag), decides every text, state and size of the controls,
// and handles the worker's messages and the user's actions. It draws nothing itself: everything
// visible goes through a MainView, and everything it is told arrives on the UI thread through the
// on... handlers, called by the view.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/request_engine.h"
#include "session/update_session.h"
#include "window/main_view.h"

namespace dorevodar {

// What differs between the real program and a test of the window's logic.
struct MainWindowSetup {
    // The updater's directory; the settings file lives in the settings directory made from it.
    std::u16string updaterDirectory;
    // The command line began with "--self-resume " or "--self-recovered ".
    bool restarted = false;
    // The body of one run on the worker thread: normally an UpdateSession's run. It must post
    // exactly one outcome message through request.window before it returns.
    std::function<void(const RunRequest&)> runBody;
    // Millisecond tick count (system-wide monotonic clock).
    std::function<std::uint64_t()> tick;
    // Starts the game from the install directory; throws std::exception on failure.
    std::function<void(std::u16string_view)> launchGame;
    // The value of TOLLANE_NETWORK_CONTEXT, or nullopt when it is not set.
    std::function<std::optional<std::u16string>()> networkContextVariable;
    // Timer periods: the first run starts this long after creation; the retry buttons are gated
    // this often.
    unsigned firstRunDelayMs = 120;
    unsigned retryGateIntervalMs = 250;
};

// Fills the unset functions of a setup with the real ones (UpdateSession with the given
// self-update context, platform::tickMs, launchGame, the process environment).
MainWindowSetup withDefaults(MainWindowSetup setup, SelfUpdateContext* selfUpdate);

class MainWindow final : public SessionMessageSink {
  public:
    MainWindow(MainView& view, MainWindowSetup setup);
    // Asks a running worker to stop and joins it.
    ~MainWindow() override;

    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // --- UI thread ----------------------------------------------------------------------
    // The window and its controls now exist with their initial texts (the view made them from
    // kMainWindowControls, the mode list holds the four labels): settings start-up, then the
    // retry-gate timer and the first-run timer.
    void onCreated();
    void onTimer(unsigned id);
    // A worker message taken off the queue; the handler frees its record.
    void onMessage(std::unique_ptr<UiMessage> message);
    // The title bar's close and the close command; the cancel/close button does the same.
    void onCloseRequest();
    // A click on a push button or the remember box, or a change of the mode list's selection.
    void onCommand(Control control);

    // Run state, for the view and for tests.
    bool running() const { return running_; }
    const std::u16string& networkLogText() const { return networkLogText_; }
    const std::u16string& diagnosticsText() const { return diagnosticsText_; }
    const std::u16string& settingsPath() const { return settingsPath_; }
    const std::shared_ptr<NetworkGate>& gate() const { return gate_; }

    // --- Worker thread: SessionMessageSink ------------------------------------------------
    // An outcome is always taken: when the view refuses it, the window keeps it and handles it
    // itself (see MainView::post), so that a run never ends unnoticed. Progress reports and
    // request-record lines the view refuses stay with the caller.
    bool postProgress(std::unique_ptr<Progress>& record) override;
    bool postSucceeded(std::unique_ptr<SessionSuccess>& record) override;
    bool postFailed(std::unique_ptr<SessionFailure>& record) override;
    bool postHandedOff() override;
    bool postNetworkLog(std::unique_ptr<std::u16string>& line) override;
    bool resourcesReady() const override;

  private:
    void startRun(bool detectAndRetry, bool userStarted);
    void joinRun();

    // Settings start-up: the settings path, the remembered mode and, in a restarted updater,
    // the network state handed over by the previous process.
    void loadSettings();
    // The user changed the mode list or clicked the remember box.
    void applySettingsChange();
    // The close request and the cancel/close button.
    void requestClose();
    // Enables the retry buttons once the server-imposed wait is over.
    void applyRetryGate();
    bool serverWaitOver() const;
    // Handlers of the worker's messages.
    void showProgress(const Progress& progress);
    void showSuccess(const SessionSuccess& success);
    void showFailure(const SessionFailure& failure);
    void appendNetworkLog(const std::u16string& line);
    // Gives the window the client height of the failure display, within the work area.
    void growWindow();
    // Handles an outcome the view refused, once everything queued before it has been handled.
    void handleHeldOutcome();
    // Wraps a record into a message for the UI thread; when the view refuses it, an outcome is
    // held for handleHeldOutcome and any other record stays with the caller.
    template <typename Record>
    bool postRecord(std::uint32_t id, std::unique_ptr<Record> UiMessage::*slot,
                    std::unique_ptr<Record>& record);

    MainView& view_;
    MainWindowSetup setup_;

    std::shared_ptr<NetworkGate> gate_ = std::make_shared<NetworkGate>();
    std::thread worker_;
    bool running_ = false;
    std::atomic<bool> cancelRequested_{false};
    bool detectAndRetry_ = false;
    bool selfUpdateSettled_ = false;

    std::u16string settingsPath_;
    std::u16string networkLogText_;
    std::u16string diagnosticsText_;
    bool detectAllowed_ = false;
    std::uint64_t speedBaseTick_ = 0;
    std::uint64_t speedBaseBytes_ = 0;
    // The sequence number of the last queued message handled.
    std::uint64_t handledSequence_ = 0;

    // Shared with the worker's posts.
    std::mutex postMutex_;
    // Messages the view has accepted so far.
    std::uint64_t acceptedSequence_ = 0;
    // An outcome the view refused; its sequence is that of the last message accepted before it.
    std::unique_ptr<UiMessage> heldOutcome_;
};

}  // namespace dorevodar

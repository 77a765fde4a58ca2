// The window's logic: run lifecycle, progress display, failure display, retry gate and the
// connection-mode settings. Everything here runs on the UI thread except the post... functions,
// which only wrap a record and hand it to the view's queue.
#include "window/main_window.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <utility>

#include "app/game_launch.h"
#include "core/updater_version.h"
#include "core/text.h"
#include "net/connection_mode.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace dorevodar {

namespace {

constexpr char kContextVariableName[] = "TOLLANE_NETWORK_CONTEXT";
// The previous process's value is read into a buffer of this many units; a value that does not
// fit is not read at all.
constexpr std::size_t kContextBufferUnits = 64;

constexpr unsigned kProgressRange = 1000;
constexpr std::size_t kNetworkLogLimit = 48000;

constexpr int kDiagnosticsLeft = 16;
constexpr int kDiagnosticsTop = 396;
constexpr int kDiagnosticsWidth = 500;
constexpr int kDiagnosticsMinHeight = 60;
// Client height minus this is the diagnostics box's height: its top plus a bottom margin.
constexpr int kDiagnosticsHeightReserve = 412;
constexpr Rect kCancelButtonBounds{406, 352, 110, 30};

constexpr std::u16string_view kCannotReadSettings = u"无法读取连接设置，本次使用默认直连。";
constexpr std::u16string_view kSettingsApplied = u"已应用；始终使用 HTTPS，仅影响本程序。";
constexpr std::u16string_view kSettingsNotSaved = u"本次已生效，但未能保存设置。";
constexpr std::u16string_view kSettingsNotCleared =
    u"本次已生效，但旧设置未能清除，下次可能仍被读取。";

constexpr std::u16string_view kCancelLabel = u"取消";
constexpr std::u16string_view kCloseLabel = u"关闭";
constexpr std::u16string_view kStatusDetectAndRetry = u"正在检查系统能力、重建连接并重新验证更新……";
constexpr std::u16string_view kStatusRetry = u"正在重新检查更新……";
constexpr std::u16string_view kStatusCancelling = u"正在安全取消，请稍候……";
constexpr std::u16string_view kServerWait = u"服务器要求稍后重试，请等待诊断信息中指定的时间。";

constexpr std::u16string_view kStatusUpdated = u"更新完成，正在启动游戏。";
constexpr std::u16string_view kStatusUpToDate = u"客户端已经是最新版本，正在启动游戏。";
constexpr std::u16string_view kTotalUpdated = u"全部文件安装完成";
constexpr std::u16string_view kTotalUpToDate = u"无需下载文件";
constexpr std::u16string_view kNoSpeed = u"—";

constexpr std::u16string_view kStatusCancelled = u"已取消更新。";
constexpr std::u16string_view kStatusFailed = u"更新未完成，请查看下方原因与建议。";
constexpr std::u16string_view kVersionLabel = u"更新器版本：";
constexpr std::u16string_view kCancelledDiagnostics = u"操作已取消，不需要修复系统。";
constexpr std::u16string_view kDetectAndRetryAdvice =
    u"\r\n\r\n本次无法自动恢复，请复制诊断信息。\r\n建议安装全新完整windows 11操作系统.\r\n"
    u"上述建议不表示已确认系统损坏；网络或服务器故障可能无法通过重装解决。安装前须核实 Windows "
    u"11 硬件要求并备份个人文件。不符合要求的电脑请联系技术支持。";
constexpr std::u16string_view kDetectAndRetryExplanation =
    u"\r\n\r\n检测并重试仅按本程序选择的连接方式重建 HTTPS 请求。\r\n"
    u"不会更改系统代理、证书、注册表或自动安装补丁。未完成文件将重新下载。";
constexpr std::u16string_view kRequestRecordHeading = u"\r\n\r\n本轮请求记录：\r\n";

// The list answers -1 for no selection; that and anything past the last mode mean the default.
ConnectionMode modeFromSelection(int selected) {
    if (selected < 0 || static_cast<unsigned>(selected) >= kConnectionModeCount)
        return ConnectionMode::Direct;
    return static_cast<ConnectionMode>(selected);
}

// Fixed-point text of `value`, always with a '.' (the user's locale must not change the
// separator, which printf's would under a GTK program).
std::u16string fixedDecimal(double value, int precision) {
    char buffer[64];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    if (error != std::errc{})
        return u"?";
    return asciiToUtf16(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

// done * 1000 / total, rounded down. A report past its total fills the bar, as the progress
// control would clamp it.
unsigned perMille(std::uint64_t done, std::uint64_t total) {
    if (done >= total)
        return kProgressRange;
    if (done <= std::numeric_limits<std::uint64_t>::max() / kProgressRange)
        return static_cast<unsigned>(done * kProgressRange / total);
    // The product does not fit in 64 bits (counts of many petabytes): three steps of decimal
    // long division, each forming ten times the remainder by additions modulo total.
    unsigned result = 0;
    std::uint64_t remainder = done;
    for (int digit = 0; digit < 3; ++digit) {
        std::uint64_t next = 0;
        unsigned value = 0;
        for (int i = 0; i < 10; ++i) {
            if (remainder >= total - next) {
                next -= total - remainder;
                ++value;
            } else {
                next += remainder;
            }
        }
        result = result * 10 + value;
        remainder = next;
    }
    return result;
}

constexpr double kBytesPerMegabyte = 1048576.0;

}  // namespace

MainWindowSetup withDefaults(MainWindowSetup setup, SelfUpdateContext* selfUpdate) {
    if (!setup.runBody) {
        setup.runBody = [selfUpdate](const RunRequest& request) {
            UpdateSession(SessionConfig{}, selfUpdate).run(request);
        };
    }
    if (!setup.tick)
        setup.tick = platform::tickMs;
    if (!setup.launchGame)
        setup.launchGame = [](std::u16string_view directory) { launchGame(directory); };
    if (!setup.networkContextVariable) {
        setup.networkContextVariable = [] {
            return platform::environmentVariable(kContextVariableName);
        };
    }
    return setup;
}

MainWindow::MainWindow(MainView& view, MainWindowSetup setup)
    : view_(view), setup_(std::move(setup)) {}

MainWindow::~MainWindow() {
    // Normally the outcome handler has joined already; this covers a window torn down while
    // its run still goes on.
    cancelRequested_.exchange(true);
    if (worker_.joinable())
        worker_.join();
}

// --- UI thread ------------------------------------------------------------------------------

void MainWindow::onCreated() {
    loadSettings();
    view_.startTimer(kRetryGateTimer, setup_.retryGateIntervalMs);
    view_.startTimer(kFirstRunTimer, setup_.firstRunDelayMs);
}

void MainWindow::onTimer(unsigned id) {
    if (id == kFirstRunTimer) {
        view_.killTimer(kFirstRunTimer);
        startRun(false, false);
    } else if (id == kRetryGateTimer) {
        handleHeldOutcome();
        if (!running_)
            applyRetryGate();
    }
}

void MainWindow::handleHeldOutcome() {
    std::unique_ptr<UiMessage> outcome;
    {
        const std::lock_guard<std::mutex> lock(postMutex_);
        if (heldOutcome_ && handledSequence_ >= heldOutcome_->sequence)
            outcome = std::move(heldOutcome_);
    }
    if (outcome)
        onMessage(std::move(outcome));
}

void MainWindow::onMessage(std::unique_ptr<UiMessage> message) {
    // The message owns its record: it is freed when this returns, also when a step throws.
    if (!message)
        return;
    handledSequence_ = std::max(handledSequence_, message->sequence);
    switch (message->id) {
        case MSG_PROGRESS:
            if (message->progress)
                showProgress(*message->progress);
            break;
        case MSG_SUCCEEDED:
            if (message->success)
                showSuccess(*message->success);
            break;
        case MSG_FAILED:
            if (message->failure)
                showFailure(*message->failure);
            break;
        case MSG_HANDED_OFF:
            joinRun();
            view_.destroyWindow();
            break;
        case MSG_NETWORK_LOG:
            if (message->line)
                appendNetworkLog(*message->line);
            break;
        default:
            break;
    }
}

void MainWindow::onCloseRequest() {
    requestClose();
}

void MainWindow::onCommand(Control control) {
    switch (control) {
        case Control::cancelButton:
            requestClose();
            break;
        case Control::detectRetryButton:
        case Control::retryButton:
            if (running_)
                break;
            if (serverWaitOver()) {
                startRun(control == Control::detectRetryButton, true);
            } else {
                view_.showInformation(kServerWait);
            }
            break;
        case Control::copyButton:
            if (!diagnosticsText_.empty())
                view_.copyToClipboard(diagnosticsText_);
            break;
        case Control::modeList:
        case Control::rememberBox:
            if (!running_)
                applySettingsChange();
            break;
        default:
            break;
    }
}

void MainWindow::startRun(bool detectAndRetry, bool userStarted) {
    if (running_)
        return;
    if (worker_.joinable())
        worker_.join();
    cancelRequested_.exchange(false);

    detectAndRetry_ = detectAndRetry;
    networkLogText_.clear();
    const ConnectionMode mode = modeFromSelection(view_.selectedMode());

    view_.setEnabled(Control::modeList, false);
    view_.setEnabled(Control::rememberBox, false);
    view_.setEnabled(Control::detectRetryButton, false);
    view_.setEnabled(Control::retryButton, false);
    speedBaseTick_ = 0;
    speedBaseBytes_ = 0;
    view_.setEnabled(Control::cancelButton, true);
    view_.setText(Control::cancelButton, kCancelLabel);
    view_.setText(Control::statusLine, detectAndRetry ? kStatusDetectAndRetry : kStatusRetry);
    running_ = true;

    auto request = std::make_unique<RunRequest>();
    request->window = this;
    request->cancelRequested = &cancelRequested_;
    request->gate = gate_;
    request->selfUpdateSettled = &selfUpdateSettled_;
    request->mode = mode;
    request->userStarted = userStarted;
    try {
        // The thread owns the request and frees it as soon as the body returns.
        worker_ = std::thread([body = setup_.runBody, request = std::move(request)]() mutable {
            body(*request);
            request.reset();
        });
    } catch (...) {
        // No worker means no outcome message would ever end this run: back to idle.
        joinRun();
        throw;
    }
}

void MainWindow::joinRun() {
    if (worker_.joinable())
        worker_.join();
    running_ = false;
    view_.setEnabled(Control::modeList, true);
    view_.setEnabled(Control::rememberBox, true);
    view_.setEnabled(Control::cancelButton, false);
}

void MainWindow::requestClose() {
    if (!running_) {
        view_.destroyWindow();
        return;
    }
    // A second request while cancelling leaves everything as it is.
    if (cancelRequested_.exchange(true))
        return;
    view_.setEnabled(Control::cancelButton, false);
    view_.setText(Control::statusLine, kStatusCancelling);
}

// --- Settings -------------------------------------------------------------------------------

void MainWindow::loadSettings() {
    NetworkSettings settings;
    try {
        settingsPath_ = platform::joinPath(settingsDirectory(setup_.updaterDirectory),
                                           kNetworkSettingsFileName);
    } catch (const std::exception&) {
        settingsPath_.clear();
        settings.notice = kCannotReadSettings;
    }
    if (!settingsPath_.empty())
        settings = loadNetworkSettings(settingsPath_);

    ConnectionMode mode = settings.mode;
    if (setup_.restarted && setup_.networkContextVariable) {
        const std::optional<std::u16string> value = setup_.networkContextVariable();
        if (value && !value->empty() && value->size() < kContextBufferUnits) {
            // A malformed value is ignored silently: the loaded settings and a zero gate apply.
            if (const std::optional<NetworkContext> context = parseNetworkContext(*value)) {
                mode = context->mode;
                gate_->notBeforeTick.store(context->notBeforeTick);
                gate_->ipv4Failed.store(context->ipv4Failed);
            }
        }
    }

    view_.selectMode(static_cast<unsigned>(mode));
    view_.setRememberChecked(settings.remember);
    if (!settings.notice.empty())
        view_.setText(Control::hintLine, settings.notice);
}

void MainWindow::applySettingsChange() {
    // A new choice starts the default mode with IPv4 again.
    gate_->ipv4Failed.exchange(false);
    const bool remember = view_.rememberChecked();
    bool saved = false;
    if (!settingsPath_.empty())
        saved =
            saveNetworkSettings(settingsPath_, modeFromSelection(view_.selectedMode()), remember);
    if (saved) {
        view_.setText(Control::hintLine, kSettingsApplied);
    } else {
        view_.setText(Control::hintLine, remember ? kSettingsNotSaved : kSettingsNotCleared);
    }
}

// --- Retry gate ------------------------------------------------------------------------------

bool MainWindow::serverWaitOver() const {
    return setup_.tick() >= gate_->notBeforeTick.load();
}

void MainWindow::applyRetryGate() {
    const bool open = serverWaitOver();
    view_.setEnabled(Control::retryButton, open);
    view_.setEnabled(Control::detectRetryButton, open && detectAllowed_);
}

// --- Worker messages ------------------------------------------------------------------------

void MainWindow::showProgress(const Progress& progress) {
    // Once the user has asked to cancel, reports still queued from the worker must not replace
    // the cancelling status with a stage that is being abandoned.
    if (!(running_ && cancelRequested_.load()))
        view_.setText(Control::statusLine, progress.stage);
    view_.setText(Control::currentFileValue, progress.item);
    if (progress.total == 0) {
        view_.setProgressPosition(0);
        return;
    }

    const unsigned position = perMille(progress.done, progress.total);
    view_.setText(
        Control::totalValue,
        fixedDecimal(static_cast<double>(progress.done) / kBytesPerMegabyte, 2) + u" MB / " +
            fixedDecimal(static_cast<double>(progress.total) / kBytesPerMegabyte, 2) + u" MB");

    // The speed is averaged since the base; a count that went backwards (a restarted object)
    // starts a new base.
    const std::uint64_t now = setup_.tick();
    if (speedBaseTick_ == 0 || progress.done < speedBaseBytes_) {
        speedBaseTick_ = now;
        speedBaseBytes_ = progress.done;
    } else if (now > speedBaseTick_) {
        const double kilobytes = static_cast<double>(progress.done - speedBaseBytes_) / 1024.0;
        const double seconds = static_cast<double>(now - speedBaseTick_) / 1000.0;
        view_.setText(Control::speedValue, fixedDecimal(kilobytes / seconds, 1) + u" KB/秒");
    }
    view_.setProgressPosition(position);
}

void MainWindow::showSuccess(const SessionSuccess& success) {
    joinRun();
    const bool changed = success.result.changed;
    view_.setProgressPosition(kProgressRange);
    view_.setText(Control::statusLine, changed ? kStatusUpdated : kStatusUpToDate);
    view_.setText(Control::currentFileValue, u"");
    view_.setText(Control::totalValue, changed ? kTotalUpdated : kTotalUpToDate);
    view_.setText(Control::speedValue, kNoSpeed);
    try {
        setup_.launchGame(success.installDirectory);
    } catch (const std::exception& error) {
        // The window stays, idle, so that the player can read why the game did not start.
        view_.showError(messageToWide(error.what()));
        return;
    }
    view_.destroyWindow();
}

void MainWindow::showFailure(const SessionFailure& failure) {
    joinRun();
    view_.setEnabled(Control::cancelButton, true);
    view_.setText(Control::cancelButton, kCloseLabel);
    view_.setText(Control::statusLine, failure.cancelled ? kStatusCancelled : kStatusFailed);
    view_.setText(Control::currentFileValue, failure.message);

    std::u16string text(kVersionLabel);
    text += build::kUpdaterVersion;
    text += u"\r\n";
    if (failure.cancelled) {
        text += kCancelledDiagnostics;
    } else {
        text += failure.report;
        if (detectAndRetry_)
            text += kDetectAndRetryAdvice;
        text += kDetectAndRetryExplanation;
    }
    if (!networkLogText_.empty()) {
        text += kRequestRecordHeading;
        text += networkLogText_;
    }
    diagnosticsText_ = std::move(text);
    // The code, title and advice come first; a long request record must not push them out of
    // view.
    view_.setDiagnosticsText(diagnosticsText_, DiagnosticsScroll::top);

    growWindow();
    view_.setShown(Control::detectRetryButton, true);
    view_.setShown(Control::retryButton, true);
    view_.setShown(Control::copyButton, true);
    view_.setShown(Control::diagnosticsBox, true);

    detectAllowed_ = failure.network && !failure.cancelled;
    applyRetryGate();
}

void MainWindow::appendNetworkLog(const std::u16string& line) {
    networkLogText_ += line;
    networkLogText_ += u"\r\n\r\n";
    // Only the newest part of a long record is kept; the cut may fall inside an entry.
    if (networkLogText_.size() > kNetworkLogLimit)
        networkLogText_.erase(0, networkLogText_.size() - kNetworkLogLimit);
    diagnosticsText_ = networkLogText_;
    view_.setDiagnosticsText(diagnosticsText_, DiagnosticsScroll::followEnd);
}

void MainWindow::growWindow() {
    const Rect frame = view_.frameForClient(kClientWidth, kGrownClientHeight);
    const Rect area = view_.workArea();
    const Rect current = view_.windowRect();

    Rect outer{current.x, current.y, frame.width, std::min(frame.height, area.height)};
    if (outer.x + outer.width > area.x + area.width)
        outer.x = area.x + area.width - outer.width;
    if (outer.y + outer.height > area.y + area.height)
        outer.y = area.y + area.height - outer.height;
    outer.x = std::max(outer.x, area.x);
    outer.y = std::max(outer.y, area.y);
    view_.moveWindow(outer);

    const int clientHeight = outer.height - (frame.height - kGrownClientHeight);
    view_.setBounds(Control::diagnosticsBox,
                    {kDiagnosticsLeft, kDiagnosticsTop, kDiagnosticsWidth,
                     std::max(kDiagnosticsMinHeight, clientHeight - kDiagnosticsHeightReserve)});
    view_.setBounds(Control::cancelButton, kCancelButtonBounds);
}

// --- Worker thread ----------------------------------------------------------------------------

template <typename Record>
bool MainWindow::postRecord(std::uint32_t id, std::unique_ptr<Record> UiMessage::*slot,
                            std::unique_ptr<Record>& record) {
    auto message = std::make_unique<UiMessage>();
    message->id = id;
    if (slot != nullptr)
        (*message).*slot = std::move(record);
    // Numbering and posting under one lock keeps the numbers in the order of the view's queue.
    const std::lock_guard<std::mutex> lock(postMutex_);
    message->sequence = acceptedSequence_ + 1;
    if (view_.post(message)) {
        ++acceptedSequence_;
        return true;
    }
    if (id == MSG_SUCCEEDED || id == MSG_FAILED || id == MSG_HANDED_OFF) {
        // Without its outcome the window would wait for this run for ever: keep it, to be
        // handled after the messages already queued.
        message->sequence = acceptedSequence_;
        heldOutcome_ = std::move(message);
        return true;
    }
    // Refused: the record goes back to the caller, which frees it.
    if (slot != nullptr)
        record = std::move((*message).*slot);
    return false;
}

bool MainWindow::postProgress(std::unique_ptr<Progress>& record) {
    return postRecord(MSG_PROGRESS, &UiMessage::progress, record);
}

bool MainWindow::postSucceeded(std::unique_ptr<SessionSuccess>& record) {
    return postRecord(MSG_SUCCEEDED, &UiMessage::success, record);
}

bool MainWindow::postFailed(std::unique_ptr<SessionFailure>& record) {
    return postRecord(MSG_FAILED, &UiMessage::failure, record);
}

bool MainWindow::postHandedOff() {
    std::unique_ptr<std::u16string> none;
    return postRecord<std::u16string>(MSG_HANDED_OFF, nullptr, none);
}

bool MainWindow::postNetworkLog(std::unique_ptr<std::u16string>& line) {
    return postRecord(MSG_NETWORK_LOG, &UiMessage::line, line);
}

bool MainWindow::resourcesReady() const {
    return view_.resourcesReady();
}

}  // namespace dorevodar

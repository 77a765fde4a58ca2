// The window's logic driven through a recording view: the run lifecycle on a real worker thread,
// progress arithmetic, success and failure displays, the grow rule, the retry gate, copying and
// the hand-over of records between the threads.
#include "window/main_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "window/window_test_support.h"

namespace dorevodar::testing {
namespace {

using C = Control;

// Every expected diagnostics text in these tests begins with this line, followed by the failure
// report or by the cancellation text.
const std::u16string kVersionLine = u"更新器版本：1.1.5\r\n";
// A cancelled failure shows this instead of its report: the cancelled case with report 不显示 expects
// only the version line plus this text.
const std::u16string kCancelledText = u"操作已取消，不需要修复系统。";
// Expected only after a detect-and-retry run fails without being cancelled, between the report and
// the explanation.
const std::u16string kAdvice =
    u"\r\n\r\n本次无法自动恢复，请复制诊断信息。\r\n建议安装全新完整windows "
    u"11操作系统.\r\n上述建议不"
    u"表示已确认系统损坏；网络或服务器故障可能无法通过重装解决。安装前须核实 Windows 11 "
    u"硬件要求并备份个人文件。不符合要求的电脑请联系技术支持。";
// Follows the report, or the advice when there is one, for every failure that is not cancelled.
const std::u16string kExplanation =
    u"\r\n\r\n检测并重试仅按本程序选择的连接方式重建 HTTPS 请求。\r\n不会更改系统代理、证书、注册表"
    u"或自动安装补丁。未完成文件将重新下载。";
// Appears only when the run left a non-empty request record; each record entry follows it with a
// blank line after it.
const std::u16string kRecordHeading = u"\r\n\r\n本轮请求记录：\r\n";
// Status of a plain retry run; the first run started by the timer shows it as well.
const std::u16string kStatusRetry = u"正在重新检查更新……";
const std::u16string kStatusDetect = u"正在检查系统能力、重建连接并重新验证更新……";
const std::u16string kStatusCancelling = u"正在安全取消，请稍候……";
// Shown once for each retry click made while the gate's not-before time is still ahead of the
// clock.
const std::u16string kServerWait = u"服务器要求稍后重试，请等待诊断信息中指定的时间。";

// The third flag marks a cancelled failure. The last flag is set here and not on the local
// failure, and an uncancelled failure with it set leaves detect-and-retry enabled.
const SessionFailure kNetworkFailure{u"下载连接超时", u"诊断编号：DL-N003\r\n报告正文", false,
                                     true};
const SessionFailure kLocalFailure{u"下载文件的 SHA-256 与签名清单不一致，已阻止安装。",
                                   u"诊断编号：DL-I001", false, false};

// A bare message with only its id set, so every payload pointer stays empty.
std::unique_ptr<UiMessage> message(std::uint32_t id) {
    auto result = std::make_unique<UiMessage>();
    result->id = id;
    return result;
}
// Lets a test feed progress straight to onMessage on this thread, without a run or a worker.
std::unique_ptr<UiMessage> progressMessage(std::u16string stage, std::u16string item,
                                           std::uint64_t done, std::uint64_t total) {
    auto result = message(MSG_PROGRESS);
    result->progress = std::make_unique<Progress>(Progress{stage, item, done, total});
    return result;
}
// The failure is copied into the payload, so the shared constants stay intact for later
// comparisons.
std::unique_ptr<UiMessage> failureMessage(const SessionFailure& failure) {
    auto result = message(MSG_FAILED);
    result->failure = std::make_unique<SessionFailure>(failure);
    return result;
}

// The state every run shows while it goes on: the mode list, the remember box and both retry
// buttons are disabled, and the cancel button is enabled and labelled 取消.
void expectRunningState(const RecordingView& view, const std::u16string& status) {
    EXPECT_EQ(utf8(view.text(C::statusLine)), utf8(status));
    EXPECT_FALSE(view.isEnabled(C::modeList));
    EXPECT_FALSE(view.isEnabled(C::rememberBox));
    EXPECT_FALSE(view.isEnabled(C::detectRetryButton));
    EXPECT_FALSE(view.isEnabled(C::retryButton));
    EXPECT_TRUE(view.isEnabled(C::cancelButton));
    EXPECT_EQ(utf8(view.text(C::cancelButton)), "取消");
}

// Each entry's position must equal indexOf of its control, so the table order and the index order
// cannot drift apart.
TEST(MainWindowControls, TableListsTheControlsInCreationOrder) {
    std::set<int> commands;
    for (std::size_t i = 0; i < kControlCount; ++i) {
        const ControlSpec& layout = kMainWindowControls[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(indexOf(layout.control), i);
        // Everything but the failure display fits the initial client area.
        const bool failureDisplay =
            layout.control == C::detectRetryButton || layout.control == C::retryButton ||
            layout.control == C::copyButton || layout.control == C::diagnosticsBox;
        EXPECT_EQ(layout.shown, !failureDisplay);
        // The mode list and the diagnostics box are the only controls not held to the initial
        // client area.
        if (layout.control != C::modeList && layout.control != C::diagnosticsBox) {
            EXPECT_LE(layout.bounds.x + layout.bounds.width, kClientWidth);
            EXPECT_LE(layout.bounds.y + layout.bounds.height, kClientHeight);
        }
        // Exactly the controls the user acts on are tab stops; they and the banner report
        // events under distinct commands.
        const bool acts = layout.kind == ControlKind::pushButton ||
                          layout.kind == ControlKind::checkBox ||
                          layout.kind == ControlKind::dropDownList;
        EXPECT_EQ(layout.tabStop, acts);
        EXPECT_EQ(layout.command != 0, acts || layout.control == C::banner);
        if (layout.command != 0) {
            EXPECT_TRUE(commands.insert(layout.command).second) << layout.command;
        }
    }
    // The banner sits at the client origin at exactly its own size.
    EXPECT_EQ(kMainWindowControls[indexOf(C::banner)].bounds,
              (Rect{0, 0, kBannerWidth, kBannerHeight}));
}

// Each case runs a fresh window: a changed install reports completion, an unchanged one reports
// the client is already current, and a failing launch must leave the window open.
TEST_F(WindowTest, FirstRunStartsFromTimerOneAndSucceeds) {
    struct Case {
        bool changed;
        bool launchFails;
        std::string status;
        std::string total;
    };
    const Case cases[] = {
        {true, false, "更新完成，正在启动游戏。", "全部文件安装完成"},
        {false, false, "客户端已经是最新版本，正在启动游戏。", "无需下载文件"},
        {true, true, "更新完成，正在启动游戏。", "全部文件安装完成"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status + (c.launchFails ? " (launch fails)" : ""));
        // The launch record and the launch outcome are reset before create, because the same
        // fixture runs every case.
        launches_.clear();
        launchFails_ = c.launchFails;
        script_ = [&](const RunRequest& request) {
            postProgress(request, {u"正在下载", u"data/a.pak", 5000, 10000});
            postSuccess(request, c.changed, u"/games/zarn");
        };
        create();
        // Creating the window starts two timers: the retry gate timer at 250 and the one-shot
        // first-run timer at 120.
        EXPECT_EQ(v().startedTimers, (std::vector<std::pair<unsigned, unsigned>>{
                                         {kRetryGateTimer, 250}, {kFirstRunTimer, 120}}));

        // A measurement left from before the run does not carry into it.
        now_ = 100000;
        w().onMessage(progressMessage(u"准备", u"", 1000, 2000));
        // Index 2 is the Auto mode, which the run record must then carry.
        v().selected = 2;
        // The first-run timer kills itself before it starts the run, so it fires only once.
        w().onTimer(kFirstRunTimer);
        EXPECT_EQ(v().killedTimers, std::vector<unsigned>{kFirstRunTimer});
        EXPECT_TRUE(w().running());
        expectRunningState(v(), kStatusRetry);

        now_ = 101000;
        // Each pumpOne handles one queued message on this thread and returns its id; 5000 of 10000
        // is 500 per mille.
        EXPECT_EQ(v().pumpOne(w()), MSG_PROGRESS);
        EXPECT_EQ(utf8(v().text(C::speedValue)), "—");
        EXPECT_EQ(v().progress, 500u);
        EXPECT_EQ(v().pumpOne(w()), MSG_SUCCEEDED);

        EXPECT_FALSE(w().running());
        EXPECT_TRUE(v().isEnabled(C::modeList));
        EXPECT_TRUE(v().isEnabled(C::rememberBox));
        EXPECT_FALSE(v().isEnabled(C::cancelButton));
        // Success fills the bar to 1000 whatever the last reported count was, and clears the
        // current file.
        EXPECT_EQ(v().progress, 1000u);
        EXPECT_EQ(utf8(v().text(C::statusLine)), c.status);
        EXPECT_EQ(utf8(v().text(C::currentFileValue)), "");
        EXPECT_EQ(utf8(v().text(C::totalValue)), c.total);
        EXPECT_EQ(utf8(v().text(C::speedValue)), "—");
        EXPECT_EQ(launches_, std::vector<std::u16string>{u"/games/zarn"});

        // The record holds what the window handed to the worker: the selected mode, whether a
        // click started it, its window, its gate and non-null cancel and self-update pointers.
        const RunRecord run = runs().back();
        EXPECT_EQ(run.mode, ConnectionMode::Auto);
        EXPECT_FALSE(run.userStarted);
        EXPECT_FALSE(run.cancelledAtStart);
        EXPECT_EQ(run.window, window_.get());
        EXPECT_EQ(run.gate, w().gate().get());
        EXPECT_NE(run.cancel, nullptr);
        EXPECT_NE(run.selfUpdateSettled, nullptr);

        // A failed launch reports an error and keeps the window; otherwise success alone closes
        // it.
        if (c.launchFails) {
            EXPECT_EQ(v().errors, std::vector<std::u16string>{u"无法启动游戏程序 Zarn.exe。"});
            EXPECT_EQ(v().destroyed, 0u);
            // Idle: a close request now closes.
            w().onCloseRequest();
        } else {
            EXPECT_TRUE(v().errors.empty());
        }
        EXPECT_EQ(v().destroyed, 1u);
    }
}

// The script blocks until the run is cancelled and then posts its record line and a cancelled
// failure.
TEST_F(WindowTest, CloseWhileRunningCancelsAndWaitsForTheOutcome) {
    script_ = waitingForCancel({u"请求 1：连接超时"});
    create();
    w().onTimer(kFirstRunTimer);

    // Retry clicks during a run start nothing, and the gate timer leaves the buttons alone.
    w().onCommand(C::retryButton);
    w().onCommand(C::detectRetryButton);
    w().onTimer(kRetryGateTimer);
    EXPECT_FALSE(v().isEnabled(C::retryButton));
    EXPECT_TRUE(v().informations.empty());

    // The first close request while running cancels instead of closing: the status changes and the
    // cancel button is disabled.
    w().onCloseRequest();
    EXPECT_EQ(utf8(v().text(C::statusLine)), utf8(kStatusCancelling));
    EXPECT_FALSE(v().isEnabled(C::cancelButton));
    EXPECT_EQ(v().destroyed, 0u);
    // The view's change counter proves that a second close request and a cancel click while
    // cancelling alter nothing.
    const unsigned changes = v().changes;
    w().onCloseRequest();
    w().onCommand(C::cancelButton);
    EXPECT_EQ(v().changes, changes);
    EXPECT_EQ(v().destroyed, 0u);

    // pumpUntilOutcome handles queued messages until an outcome arrives.
    EXPECT_EQ(v().pumpUntilOutcome(w()), MSG_FAILED);
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_TRUE(runs()[0].sawCancel);
    EXPECT_FALSE(w().running());
    EXPECT_EQ(v().destroyed, 0u);
    // A close requested during the run does not close the window once the cancelled outcome
    // arrives. Instead the button turns into 关闭, and only plain retry is offered.
    EXPECT_EQ(utf8(v().text(C::statusLine)), "已取消更新。");
    EXPECT_EQ(utf8(v().text(C::cancelButton)), "关闭");
    EXPECT_TRUE(v().isEnabled(C::cancelButton));
    EXPECT_EQ(utf8(w().diagnosticsText()),
              utf8(kVersionLine + kCancelledText + kRecordHeading + u"请求 1：连接超时\r\n\r\n"));
    EXPECT_FALSE(v().isEnabled(C::detectRetryButton));
    EXPECT_TRUE(v().isEnabled(C::retryButton));

    // Now idle, the close request destroys the window.
    w().onCloseRequest();
    EXPECT_EQ(v().destroyed, 1u);
}

// The worker posts one report, waits for the cancellation, then posts a second report and a
// cancelled failure, so both reports arrive while cancelling.
TEST_F(WindowTest, ProgressWhileCancellingUpdatesTheFiguresButNotTheStatus) {
    script_ = [](const RunRequest& request) {
        postProgress(request, {u"正在下载", u"data/a.pak", 5242880, 10485760});
        waitForCancel(request);
        postProgress(request, {u"正在校验", u"data/b.pak", 0, 0});
        postFailure(request, {u"下载已取消", u"诊断编号：DL-N000", true, true});
    };
    create();
    w().onTimer(kFirstRunTimer);
    w().onCloseRequest();

    // Reports queued before and after the cancellation arrive while it is under way.
    ASSERT_EQ(v().pumpOne(w()), MSG_PROGRESS);
    EXPECT_EQ(utf8(v().text(C::statusLine)), utf8(kStatusCancelling));
    EXPECT_EQ(utf8(v().text(C::currentFileValue)), "data/a.pak");
    EXPECT_EQ(v().progress, 500u);
    // 5242880 bytes are 5 × 1048576, shown as 5.00 MB.
    EXPECT_EQ(utf8(v().text(C::totalValue)), "5.00 MB / 10.00 MB");
    ASSERT_EQ(v().pumpOne(w()), MSG_PROGRESS);
    EXPECT_EQ(utf8(v().text(C::statusLine)), utf8(kStatusCancelling));
    EXPECT_EQ(utf8(v().text(C::currentFileValue)), "data/b.pak");
    // A report without a byte count puts the bar at 0.
    EXPECT_EQ(v().progress, 0u);

    ASSERT_EQ(v().pumpOne(w()), MSG_FAILED);
    EXPECT_EQ(utf8(v().text(C::statusLine)), "已取消更新。");

    // The next run shows its stages again.
    script_ = [](const RunRequest& request) {
        postProgress(request, {u"正在验证线上清单", u"manifest.json", 0, 0});
        postFailure(request, kLocalFailure);
    };
    w().onCommand(C::retryButton);
    ASSERT_EQ(v().pumpOne(w()), MSG_PROGRESS);
    EXPECT_EQ(utf8(v().text(C::statusLine)), "正在验证线上清单");
    EXPECT_EQ(v().pumpUntilOutcome(w()), MSG_FAILED);
}

// Indexes 0 to 3 map to Direct, System, Auto and Ipv4, and any other selection, -1 included, falls
// back to Direct.
TEST_F(WindowTest, RunsGetAModeIndexFromZeroToThree) {
    using enum ConnectionMode;
    const std::pair<int, ConnectionMode> selections[] = {
        {-1, Direct}, {0, Direct}, {1, System}, {2, Auto}, {3, Ipv4}, {4, Direct}, {99, Direct}};
    script_ = failing(kLocalFailure);
    create();
    bool first = true;
    for (const auto& [selected, mode] : selections) {
        SCOPED_TRACE(selected);
        v().selected = selected;
        // Only the first run comes from the timer; each later one is a retry click, which the
        // record must mark as user-started.
        if (first) {
            w().onTimer(kFirstRunTimer);
        } else {
            w().onCommand(C::retryButton);
        }
        EXPECT_EQ(v().pumpUntilOutcome(w()), MSG_FAILED);
        EXPECT_EQ(runs().back().mode, mode);
        EXPECT_EQ(runs().back().userStarted, !first);
        first = false;
    }
    EXPECT_EQ(runs().size(), std::size(selections));
}

// The worker pushes the gate's not-before time 5000 past the current tick before it fails.
TEST_F(WindowTest, RetryButtonsWaitForTheServerAndStartUserRuns) {
    script_ = [this](const RunRequest& request) {
        request.gate->raiseNotBefore(now_.load() + 5000);
        postFailure(request, kNetworkFailure);
    };
    create();
    w().onTimer(kFirstRunTimer);
    EXPECT_EQ(v().pumpUntilOutcome(w()), MSG_FAILED);
    // A failure reveals the four controls that start hidden.
    for (C shown : {C::detectRetryButton, C::retryButton, C::copyButton, C::diagnosticsBox})
        EXPECT_TRUE(v().isShown(shown));
    // Both retry buttons stay disabled after the failure, because the gate is still closed.
    EXPECT_FALSE(v().isEnabled(C::retryButton));
    EXPECT_FALSE(v().isEnabled(C::detectRetryButton));

    // Clicks before the gate opens each show the wait notice and start no run.
    w().onCommand(C::retryButton);
    w().onCommand(C::detectRetryButton);
    EXPECT_EQ(v().informations, (std::vector<std::u16string>{kServerWait, kServerWait}));
    EXPECT_FALSE(w().running());

    // At 4999 past the raise the gate is still shut; at exactly 5000 the next tick enables both
    // buttons, so the not-before time itself already counts as open.
    now_ += 4999;
    w().onTimer(kRetryGateTimer);
    EXPECT_FALSE(v().isEnabled(C::retryButton));
    now_ += 1;
    w().onTimer(kRetryGateTimer);
    EXPECT_TRUE(v().isEnabled(C::retryButton));
    EXPECT_TRUE(v().isEnabled(C::detectRetryButton));

    script_ = failing(kLocalFailure);
    w().onCommand(C::detectRetryButton);
    expectRunningState(v(), kStatusDetect);
    EXPECT_EQ(v().pumpUntilOutcome(w()), MSG_FAILED);
    EXPECT_TRUE(runs().back().userStarted);
    // A local failure offers only the plain retry.
    EXPECT_TRUE(v().isEnabled(C::retryButton));
    EXPECT_FALSE(v().isEnabled(C::detectRetryButton));
    // The detect run's clicks, made with the gate open, added no notice to the two shown earlier.
    EXPECT_EQ(v().informations.size(), 2u);
}

// Each case first fails a run to leave an old record, then retries with the case's lines and
// failure, and checks the composed diagnostics.
TEST_F(WindowTest, FailureDisplayBuildsTheDiagnosticsText) {
    struct Case {
        const char* name;
        bool detectRun;
        SessionFailure failure;
        std::vector<std::u16string> lines;
        std::u16string diagnostics;
        bool detectEnabled;
    };
    // Each record line appears followed by a blank line, under the heading.
    const std::u16string record = kRecordHeading + u"第一行\r\n\r\n第二行\r\n\r\n";
    const Case cases[] = {
        {"network failure after retry",
         false,
         kNetworkFailure,
         {u"第一行", u"第二行"},
         kVersionLine + kNetworkFailure.report + kExplanation + record,
         true},
        {"network failure after detect-and-retry",
         true,
         kNetworkFailure,
         {u"第一行", u"第二行"},
         kVersionLine + kNetworkFailure.report + kAdvice + kExplanation + record,
         true},
        {"local failure after detect-and-retry",
         true,
         kLocalFailure,
         {},
         kVersionLine + kLocalFailure.report + kAdvice + kExplanation,
         false},
        {"cancelled after detect-and-retry",
         true,
         {u"下载已取消", u"不显示", true, true},
         {},
         kVersionLine + kCancelledText,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A first run that fails leaves a request record that the next run must not show.
        script_ = [](const RunRequest& request) {
            postLine(request, u"上一轮");
            postFailure(request, kNetworkFailure);
        };
        create();
        w().onTimer(kFirstRunTimer);
        ASSERT_EQ(v().pumpUntilOutcome(w()), MSG_FAILED);

        script_ = [&c](const RunRequest& request) {
            for (const auto& line : c.lines)
                postLine(request, line);
            postFailure(request, c.failure);
        };
        w().onCommand(c.detectRun ? C::detectRetryButton : C::retryButton);
        // Checked right after the click, with nothing pumped yet, so the clearing happens when the
        // run starts.
        EXPECT_TRUE(w().networkLogText().empty());
        ASSERT_EQ(v().pumpUntilOutcome(w()), MSG_FAILED);

        EXPECT_EQ(utf8(w().diagnosticsText()), utf8(c.diagnostics));
        EXPECT_EQ(v().text(C::diagnosticsBox), c.diagnostics);
        // Read from its diagnostic code down, however long the request record after it.
        EXPECT_EQ(v().diagnosticsScroll, DiagnosticsScroll::top);
        // The failure's message takes the current file line.
        EXPECT_EQ(v().text(C::currentFileValue), c.failure.message);
        EXPECT_EQ(utf8(v().text(C::statusLine)),
                  c.failure.cancelled ? "已取消更新。" : "更新未完成，请查看下方原因与建议。");
        EXPECT_EQ(utf8(v().text(C::cancelButton)), "关闭");
        EXPECT_TRUE(v().isEnabled(C::cancelButton));
        EXPECT_TRUE(v().isEnabled(C::modeList));
        EXPECT_TRUE(v().isEnabled(C::retryButton));
        // Detect-and-retry is enabled only for the uncancelled network failure.
        EXPECT_EQ(v().isEnabled(C::detectRetryButton), c.detectEnabled);
    }
}

// The record is capped at 48000 UTF-16 units, with the oldest units cut from its front.
TEST_F(WindowTest, RequestRecordKeepsItsNewest48000Units) {
    // 100 + 48000 units with the separators: the first entry goes entirely.
    const std::u16string first(96, u'a');
    const std::u16string second(47996, u'b');
    const std::u16string third = u"第三";
    script_ = [&](const RunRequest& request) {
        postLine(request, first);
        postLine(request, second);
        postLine(request, third);
        postFailure(request, kLocalFailure);
    };
    create();
    w().onTimer(kFirstRunTimer);

    ASSERT_EQ(v().pumpOne(w()), MSG_NETWORK_LOG);
    EXPECT_EQ(w().networkLogText(), first + u"\r\n\r\n");
    // While a run goes on the (hidden) box shows the live record, following its end.
    EXPECT_EQ(v().text(C::diagnosticsBox), w().networkLogText());
    EXPECT_EQ(v().diagnosticsScroll, DiagnosticsScroll::followEnd);
    EXPECT_EQ(w().diagnosticsText(), w().networkLogText());

    ASSERT_EQ(v().pumpOne(w()), MSG_NETWORK_LOG);
    EXPECT_EQ(w().networkLogText().size(), 48000u);
    EXPECT_EQ(w().networkLogText(), second + u"\r\n\r\n");

    // The cut may fall inside an entry.
    ASSERT_EQ(v().pumpOne(w()), MSG_NETWORK_LOG);
    EXPECT_EQ(w().networkLogText().size(), 48000u);
    EXPECT_EQ(w().networkLogText(), second.substr(6) + u"\r\n\r\n" + third + u"\r\n\r\n");

    ASSERT_EQ(v().pumpOne(w()), MSG_FAILED);
    // The trimmed record still follows the report and the explanation once the run fails, and the
    // box returns to the top.
    EXPECT_EQ(w().diagnosticsText(), kVersionLine + kLocalFailure.report + kExplanation +
                                         kRecordHeading + w().networkLogText());
    EXPECT_EQ(v().diagnosticsScroll, DiagnosticsScroll::top);
}

// Every report sets the status, the current file and the bar; the amounts and the speed change
// only as the steps below show. Ticks read as milliseconds and KB as 1024 bytes.
TEST_F(WindowTest, ProgressShowsPerMilleAmountsAndAverageSpeed) {
    struct Step {
        std::uint64_t tick;
        std::uint64_t done;
        std::uint64_t total;
        unsigned position;
        std::string totalText;
        std::string speedText;
    };
    const Step steps[] = {
        // No byte count: the bar goes to 0, the amounts stay.
        {1000, 0, 0, 0, "", "—"},
        // The first count only starts the speed measurement.
        {1000, 5242880, 10485760, 500, "5.00 MB / 10.00 MB", "—"},
        {2000, 5242880 + 2048000, 10485760, 695, "6.95 MB / 10.00 MB", "2000.0 KB/秒"},
        {2500, 0, 0, 0, "6.95 MB / 10.00 MB", "2000.0 KB/秒"},
        // A count below the base restarts the measurement ...
        {3000, 1000, 10485760, 0, "0.00 MB / 10.00 MB", "2000.0 KB/秒"},
        // ... no time has passed since ...
        {3000, 5000, 10485760, 0, "0.00 MB / 10.00 MB", "2000.0 KB/秒"},
        // ... and the average runs from the new base.
        {3500, 1000 + 3 * 1024, 10485760, 0, "0.00 MB / 10.00 MB", "6.0 KB/秒"},
        {4000, 1048575, 1048576, 999, "1.00 MB / 1.00 MB", "1023.0 KB/秒"},
        {5000, 1, 3, 333, "0.00 MB / 0.00 MB", "1023.0 KB/秒"},
        {6000, 3, 3, 1000, "0.00 MB / 0.00 MB", "0.0 KB/秒"},
        // A count past its total fills the bar and no more.
        {7000, 4, 3, 1000, "0.00 MB / 0.00 MB", "0.0 KB/秒"},
    };
    create();
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.tick) + ": " + std::to_string(step.done) + " of " +
                     std::to_string(step.total));
        now_ = step.tick;
        // Naming the item after its count gives every step a distinct current file to check.
        const std::u16string item = u"data/" + utf8ToUtf16(std::to_string(step.done)).value();
        w().onMessage(progressMessage(u"正在下载游戏文件", item, step.done, step.total));
        EXPECT_EQ(utf8(v().text(C::statusLine)), "正在下载游戏文件");
        EXPECT_EQ(v().text(C::currentFileValue), item);
        EXPECT_EQ(v().progress, step.position);
        EXPECT_EQ(utf8(v().text(C::totalValue)), step.totalText);
        EXPECT_EQ(utf8(v().text(C::speedValue)), step.speedText);
    }

    // Counts whose product with 1000 does not fit in 64 bits.
    create();
    const std::uint64_t total = std::numeric_limits<std::uint64_t>::max();
    w().onMessage(progressMessage(u"", u"", total / 2, total));
    EXPECT_EQ(v().progress, 499u);
    w().onMessage(progressMessage(u"", u"", total - 1, total));
    EXPECT_EQ(v().progress, 999u);
}

// Each case places the frame and work area, shows a failure, and checks the grown frame and the
// moved controls.
TEST_F(WindowTest, FailureGrowsTheWindowInsideTheWorkArea) {
    // The grown frame, and a client height of 674 - 412 left for the diagnostics box.
    constexpr int W = 534 + 2 * RecordingView::kBorder;
    constexpr int H = 674 + RecordingView::kCaption + RecordingView::kBorder;
    constexpr Rect kStart{100, 50, 540, 421};
    constexpr Rect kScreen{0, 0, 1920, 1040};
    struct Case {
        Rect window;
        Rect area;
        Rect grown;
        int boxHeight;
        const char* name;
    };
    const Case cases[] = {
        {kStart, kScreen, {100, 50, W, H}, 262, "room enough"},
        {{100, 400, 540, 421}, kScreen, {100, 1040 - H, W, H}, 262, "moved up"},
        {{1500, 10, 540, 421}, kScreen, {1920 - W, 10, W, H}, 262, "moved left"},
        {{-50, -20, 540, 421}, kScreen, {0, 0, W, H}, 262, "partly above and left of it"},
        {kStart, {0, 0, 1024, 600}, {100, 0, W, 600}, 600 - 29 - 412, "lower work area"},
        {{2000, 300, 540, 421}, {1920, 40, 1280, 500}, {2000, 40, W, 500}, 60, "second monitor"},
        {{100, 0, 540, 421}, {0, 0, 500, 800}, {0, 0, W, H}, 262, "narrow work area"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        create();
        v().window = c.window;
        v().area = c.area;
        w().onMessage(failureMessage(kLocalFailure));
        EXPECT_EQ(v().window, c.grown);
        // The diagnostics box starts at y 396 and the cancel button moves to 406, 352 in every
        // case.
        EXPECT_EQ(v().boundsOf(C::diagnosticsBox), (Rect{16, 396, 500, c.boxHeight}));
        EXPECT_EQ(v().boundsOf(C::cancelButton), (Rect{406, 352, 110, 30}));
    }
}

// Before any failure there is nothing to copy, so the clipboard is never set.
TEST_F(WindowTest, CopyPutsTheDiagnosticsOnTheClipboardOnlyWhenThereAreAny) {
    create();
    w().onCommand(C::copyButton);
    EXPECT_FALSE(v().clipboard.has_value());

    // Shown without a detect run and with an empty record, so no advice and no record section
    // appear in the copied text.
    w().onMessage(failureMessage(kNetworkFailure));
    w().onCommand(C::copyButton);
    ASSERT_TRUE(v().clipboard.has_value());
    EXPECT_EQ(*v().clipboard, w().diagnosticsText());
    EXPECT_EQ(*v().clipboard, kVersionLine + kNetworkFailure.report + kExplanation);
}

// A run that hands over destroys the window and launches nothing.
TEST_F(WindowTest, HandOverClosesTheWindowWithoutLaunching) {
    script_ = [](const RunRequest& request) { request.window->postHandedOff(); };
    create();
    w().onTimer(kFirstRunTimer);
    EXPECT_EQ(v().pumpUntilOutcome(w()), MSG_HANDED_OFF);
    EXPECT_FALSE(w().running());
    EXPECT_EQ(v().destroyed, 1u);
    EXPECT_TRUE(launches_.empty());
}

// With refuseOutcomes set, posting the outcome fails and only the progress report is queued, yet a
// gate timer tick must still finish the run.
TEST_F(WindowTest, AnOutcomeTheViewRefusesStillEndsTheRun) {
    struct Case {
        const char* name;
        std::function<void(const RunRequest&)> outcome;
        bool destroyed;
        bool launched;
    };
    const Case cases[] = {
        {"failed", [](const RunRequest& r) { postFailure(r, kLocalFailure); }, false, false},
        {"succeeded", [](const RunRequest& r) { postSuccess(r, true, u"/games/zarn"); }, true,
         true},
        {"handed off", [](const RunRequest& r) { EXPECT_TRUE(r.window->postHandedOff()); }, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        launches_.clear();
        std::atomic<bool> ended{false};
        script_ = [&](const RunRequest& request) {
            postProgress(request, {u"正在下载", u"data/a.pak", 1, 2});
            c.outcome(request);
            ended = true;
        };
        create();
        v().refuseOutcomes = true;
        w().onTimer(kFirstRunTimer);
        // The worker runs on its own thread, so the test polls for up to ten seconds until the
        // script has finished.
        for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !ended && std::chrono::steady_clock::now() < limit;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(ended);
        ASSERT_EQ(v().queued(), 1u);

        // Not before the report queued ahead of it, which would overwrite the outcome's texts.
        w().onTimer(kRetryGateTimer);
        EXPECT_TRUE(w().running());
        ASSERT_EQ(v().pumpOne(w()), MSG_PROGRESS);
        // With the queue drained, this tick ends the run and applies the refused outcome: success
        // launches and closes, hand-over closes, and failure shows its display.
        w().onTimer(kRetryGateTimer);
        EXPECT_FALSE(w().running());
        EXPECT_EQ(v().destroyed, c.destroyed ? 1u : 0u);
        EXPECT_EQ(launches_.size(), c.launched ? 1u : 0u);
        if (c.destroyed)
            continue;

        // The failure is on show, and the window is idle again: retry starts a run, and once
        // that has ended the close button closes.
        EXPECT_EQ(utf8(v().text(C::statusLine)), "更新未完成，请查看下方原因与建议。");
        EXPECT_EQ(utf8(v().text(C::cancelButton)), "关闭");
        v().refuseOutcomes = false;
        script_ = failing(kLocalFailure);
        const std::size_t started = runs().size();
        w().onCommand(C::retryButton);
        EXPECT_EQ(v().pumpUntilOutcome(w()), MSG_FAILED);
        EXPECT_EQ(runs().size(), started + 1);
        w().onCloseRequest();
        EXPECT_EQ(v().destroyed, 1u);
    }
}

// Resetting the owner must cancel the blocked script and join its thread before the pointer is
// gone.
TEST_F(WindowTest, DestroyingTheWindowStopsAndJoinsItsRun) {
    script_ = waitingForCancel({});
    create();
    w().onTimer(kFirstRunTimer);
    window_.reset();
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_TRUE(runs()[0].sawCancel);
    // The outcome stays queued, unhandled; the view frees it.
    EXPECT_EQ(v().queued(), 1u);
}

// Each post either moves its record into a queued message or returns false and leaves the record
// with the caller.
TEST_F(WindowTest, PostsHandRecordsToTheViewOrBackToTheCaller) {
    create();
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused" : "accepted");
        v().refusePosts = refuse;
        auto progress = std::make_unique<Progress>(Progress{u"阶段", u"a", 1, 2});
        auto success = std::make_unique<SessionSuccess>();
        success->installDirectory = u"/games/zarn";
        auto failure = std::make_unique<SessionFailure>(kLocalFailure);
        auto line = std::make_unique<std::u16string>(u"一行");

        EXPECT_EQ(w().postProgress(progress), !refuse);
        EXPECT_EQ(w().postNetworkLog(line), !refuse);
        // A refused post keeps the caller's records intact and queues nothing; the outcome posts
        // are checked only on the accepted pass.
        if (refuse) {
            ASSERT_TRUE(progress && line);
            EXPECT_EQ(progress->stage, u"阶段");
            EXPECT_EQ(*line, u"一行");
            EXPECT_EQ(v().queued(), 0u);
            continue;
        }
        EXPECT_TRUE(w().postSucceeded(success));
        EXPECT_TRUE(w().postFailed(failure));
        EXPECT_TRUE(w().postHandedOff());
        // Accepted posts empty every pointer handed in, and the queue holds one message per post,
        // in posting order, each carrying only its own payload.
        EXPECT_FALSE(progress || success || failure || line);
        ASSERT_EQ(v().queued(), 5u);
        auto m = v().take();
        EXPECT_EQ(m->id, MSG_PROGRESS);
        ASSERT_TRUE(m->progress);
        EXPECT_EQ(m->progress->done, 1u);
        m = v().take();
        EXPECT_EQ(m->id, MSG_NETWORK_LOG);
        ASSERT_TRUE(m->line);
        EXPECT_EQ(*m->line, u"一行");
        m = v().take();
        EXPECT_EQ(m->id, MSG_SUCCEEDED);
        ASSERT_TRUE(m->success);
        EXPECT_EQ(m->success->installDirectory, u"/games/zarn");
        m = v().take();
        EXPECT_EQ(m->id, MSG_FAILED);
        ASSERT_TRUE(m->failure);
        EXPECT_EQ(m->failure->report, kLocalFailure.report);
        m = v().take();
        EXPECT_EQ(m->id, MSG_HANDED_OFF);
        EXPECT_FALSE(m->progress || m->success || m->failure || m->line);
    }

    // resourcesReady reports whatever the view currently says, whichever way it changes.
    v().resources = false;
    EXPECT_FALSE(w().resourcesReady());
    v().resources = true;
    EXPECT_TRUE(w().resourcesReady());
}

}  // namespace
}  // namespace dorevodar::testing

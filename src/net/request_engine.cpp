/*
 * Runs each HTTPS request as a loop of attempts under per-object limits and a process-wide wait
 * gate. `execute` checks the URL's host and finds the object's shared record, keyed by the URL
 * without its query. It then waits out any server-imposed "not before" tick and stops once
 * attempts or the recovery budget run out. Otherwise it calls the caller's attempt function,
 * charges only its non-productive time, reports the outcome, and either backs off through
 * `countdown` or throws. Both sinks are wrapped by the constructor so that calls from several
 * threads are serialised.
 */
#include "net/request_engine.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "core/patch_error.h"
#include "core/text.h"
#include "net/diagnostics.h"
#include "net/download_url.h"
#include "platform/clock.h"

namespace dorevodar {
namespace {

// Counted per object, not per `execute` call: later requests for the same object start from the
// attempts already used. The progress text hardcodes "/3" to match.
constexpr std::uint32_t kMaxAttempts = 3;
// Upper bound for every stage limit and for the recovery budget.
constexpr std::uint64_t kMaxLimitMs = 120000;
constexpr std::uint32_t kCountdownSliceMs = 100;

constexpr char16_t kPreparingStage[] = u"准备请求";
constexpr char16_t kCancelledStage[] = u"操作已取消";
constexpr char16_t kServerWaitStage[] = u"服务器等待";
constexpr char16_t kReceivedStage[] = u"请求内容接收完成；尚须业务校验";

constexpr char16_t kServerWaitPath[] = u"未发起请求（服务器要求等待）";
constexpr char16_t kServerWaitOutcome[] =
    u"服务器要求的等待超过本轮恢复预算；切换连接方式不会提前重试";
constexpr char16_t kExhaustedPath[] = u"本次未发起新请求（次数或恢复预算已用尽）";
constexpr char16_t kExhaustedOutcome[] = u"本对象尝试次数或恢复预算已用尽（包含清单配对重取）";
constexpr char16_t kRetryOutcome[] = u"允许临时故障退避重试";
constexpr char16_t kStopOutcome[] = u"停止：错误不适合重试、次数已用尽或等待超过恢复预算";
constexpr char16_t kIpv4FallbackOutcome[] =
    u"IPv4 网络故障；下一次切换系统选择 IPv4/IPv6，仍使用 HTTPS";

constexpr char16_t kIpv4Policy[] = u"仅 IPv4";
constexpr char16_t kSystemPolicy[] = u"系统选择";
constexpr char16_t kSystemPathPending[] = u"跟随系统；实际路径尚未确认";
constexpr char16_t kDirectPathThisRequest[] = u"直连（本请求禁用 HTTP 代理）";
constexpr char16_t kPathUnconfirmed[] = u"尚未确认";
constexpr char16_t kDirectPath[] = u"直连（禁用 HTTP 代理）";

// Rounds up to whole seconds: 1001 ms gives 2, 2000 ms gives 2, 0 gives 0.
std::uint64_t ceilSeconds(std::uint64_t milliseconds) {
    return milliseconds / 1000 + (milliseconds % 1000 != 0 ? 1 : 0);
}

// A null flag means the request can never be cancelled.
bool cancelled(CancelFlag cancel) {
    return cancel != nullptr && cancel->load();
}

// The cancellation between attempts or during a wait: never reported, never retried.
void throwIfCancelled(CancelFlag cancel) {
    if (!cancelled(cancel))
        return;
    NetworkFailure record;
    record.stage = kCancelledStage;
    record.systemError = neterr::kOperationCancelled;
    throw NetworkError(std::move(record));
}

// Picks the exception type from the record. A 503 with systemError 0 becomes an HttpStatusError
// carrying status 503; a 503 alongside a timeout code stays a plain NetworkError.
[[noreturn]] void throwFinal(NetworkFailure record) {
    if (record.httpStatus != 0 && record.systemError == 0) {
        throw HttpStatusError(std::move(record));
    }
    throw NetworkError(std::move(record));
}

std::u16string objectKindOf(const std::u16string& path) {
    // The query is cut off before the suffix test, so "/m.json?x=.sig" counts as a manifest.
    // Without a '?', find returns npos and the whole path is kept.
    const std::u16string_view object = std::u16string_view(path).substr(0, path.find(u'?'));
    if (object.ends_with(u".sig"))
        return u"签名";
    if (object.ends_with(u".json"))
        return u"清单";
    return u"文件";
}

std::u16string utcStartText() {
    const platform::UtcTime now = platform::utcNow();
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.year, now.month, now.day,
                  now.hour, now.minute, now.second);
    return asciiToUtf16(text);
}

// These statuses count as transient only when no system error came with them (see isRetryable).
bool isTransientStatus(std::uint32_t status) {
    switch (status) {
        case 408:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
            return true;
        default:
            return false;
    }
}

// The failures after which IPv4 looks broken while the network as such may still work.
bool isIpv4NetworkFailure(std::uint32_t systemError) {
    return systemError == neterr::kTimeout || systemError == neterr::kNameNotResolved ||
           systemError == neterr::kCannotConnect || systemError == neterr::kConnectionError;
}

// Inclusive range 1 to 120000 ms; zero is rejected.
bool validStageLimit(std::uint64_t value) {
    return value >= 1 && value <= kMaxLimitMs;
}

}  // namespace

void NetworkGate::raiseNotBefore(std::uint64_t tick) {
    std::uint64_t current = notBeforeTick.load();
    // On failure compare_exchange_weak reloads `current`. The loop ends once the stored tick is
    // already at least `tick` or the swap succeeds, and spurious failures simply go round again.
    while (current < tick && !notBeforeTick.compare_exchange_weak(current, tick)) {
    }
}

bool isRetryable(const NetworkFailure& failure, std::uint32_t attempts,
                 std::uint64_t remainingSeconds) {
    // Hard stops are checked first: three attempts, fewer than 2 whole seconds left, a server
    // wait, or any TLS flag. Example: 503 with no system error, 1 attempt and 10 s left gives
    // true; the same failure with 1 s left gives false.
    const bool transientStatus = failure.systemError == 0 && isTransientStatus(failure.httpStatus);
    if (attempts >= kMaxAttempts || remainingSeconds < 2 || failure.serverWaitSeconds != 0 ||
        failure.securityFlags != 0) {
        return false;
    }
    return transientStatus || classifyFailure(failure).retryable;
}

RequestEngine::RequestEngine(RequestEngineConfig config) : config_(std::move(config)) {
    // An empty list is refused here because requireAllowedHost could never pass.
    if (config_.allowedHosts.empty())
        throw PatchError("允许的 CDN 主机列表不能为空。");
    if (!config_.gate)
        config_.gate = std::make_shared<NetworkGate>();
    // The header limit is a stage limit like the four others, so it gets the same bounds.
    for (const std::uint32_t limit :
         {config_.resolveTimeoutMs, config_.connectTimeoutMs, config_.sendTimeoutMs,
          config_.receiveTimeoutMs, config_.headerLimitMs}) {
        if (!validStageLimit(limit))
            throw PatchError("网络阶段超时参数无效。");
    }
    if (!validStageLimit(config_.recoveryBudgetMs))
        throw PatchError("网络恢复预算无效。");
    // Requests of several threads share the sinks: one call at a time, so that the network log
    // gets whole reports in order and the receiver needs no lock of its own.
    const auto sinkLock = std::make_shared<std::mutex>();
    if (config_.progressSink) {
        config_.progressSink = [sinkLock, sink = std::move(config_.progressSink)](
                                   const Progress& line) {
            const std::lock_guard<std::mutex> guard(*sinkLock);
            sink(line);
        };
    }
    if (config_.diagnosticSink) {
        config_.diagnosticSink = [sinkLock, sink = std::move(config_.diagnosticSink)](
                                     const std::u16string& report) {
            const std::lock_guard<std::mutex> guard(*sinkLock);
            sink(report);
        };
    }
}

void RequestEngine::execute(const std::u16string& url, CancelFlag cancel,
                            const AttemptFn& attempt) {
    // A refused address leaves no trace: nothing counted, nothing reported.
    const UrlParts parts = crackDownloadUrl(url);
    requireAllowedHost(parts.host, config_.allowedHosts);

    std::uint32_t requestNumber = 0;
    ObjectAttempts* entry = nullptr;
    {
        const std::lock_guard<std::mutex> guard(*mutex_);
        // operator[] creates a zeroed entry on first use. Requests for the same object with
        // different queries therefore share attempts and budget.
        entry = &objects_[url.substr(0, url.find(u'?'))];
        requestNumber = ++requestCounter_;
    }
    ObjectAttempts& object = *entry;
    // Process id, tick and counter together tell requests apart in the diagnostic reports.
    const std::u16string requestId = decimal(platform::processId()) + u"-" +
                                     decimal(platform::tickMs()) + u"-" + decimal(requestNumber);
    const std::u16string objectKind = objectKindOf(parts.path);
    NetworkGate& sharedGate = *config_.gate;
    const std::uint64_t budget = config_.recoveryBudgetMs;
    const bool followsSystem = config_.mode == ConnectionMode::System;

    // The latest failure of this request; what the caller finally sees.
    NetworkFailure failure;
    failure.stage = kPreparingStage;
    failure.host = parts.host;

    for (;;) {
        throwIfCancelled(cancel);

        const std::uint64_t now = platform::tickMs();
        const std::uint64_t notBefore = sharedGate.notBeforeTick.load();
        // The shared wait is honoured only if the object's remaining budget covers it. Example: a
        // 3500 ms wait with 0 of 120000 ms used counts down and charges the wait to the object.
        // With 118000 ms used, only 2000 ms remain, so it fails at once with serverWaitSeconds 4.
        if (notBefore > now) {
            const std::uint64_t wait = notBefore - now;
            const std::uint64_t remaining = budget - std::min(object.budgetUsedMs.load(), budget);
            if (wait < remaining) {
                countdown(wait, object, cancel);
            } else {
                failure.stage = kServerWaitStage;
                failure.serverWaitSeconds = ceilSeconds(wait);
                failure.serverWaitFlag = true;
                failure.actualPath = kServerWaitPath;
                failure.outcome = kServerWaitOutcome;
                report(failure, requestId, objectKind);
                throw NetworkError(std::move(failure));
            }
        }

        // Checked before incrementing, so attempts and budget spent by earlier executes of the
        // same object count here too.
        if (object.attempts >= kMaxAttempts || object.budgetUsedMs >= budget) {
            failure.actualPath = kExhaustedPath;
            failure.attempt = object.attempts.load();
            failure.outcome = kExhaustedOutcome;
            report(failure, requestId, objectKind);
            throwFinal(std::move(failure));
        }

        const std::uint32_t attemptNumber = ++object.attempts;
        // Ipv4 mode always uses IPv4, and System mode never forces it. Direct mode uses IPv4 until
        // the gate's ipv4Failed switch is set.
        const bool useIpv4 = config_.mode == ConnectionMode::Ipv4 ||
                             (config_.mode == ConnectionMode::Direct &&
                              !sharedGate.ipv4Failed.load());
        if (config_.progressSink) {
            Progress line;
            line.stage = u"正在建立 HTTPS 请求，第 " + decimal(attemptNumber) + u"/3 次；" +
                         (useIpv4 ? u"IPv4" : u"系统选择地址");
            config_.progressSink(line);
        }

        throwIfCancelled(cancel);
        const std::uint64_t start = platform::tickMs();
        const std::u16string startUtc = utcStartText();
        // The attempt adds the milliseconds spent moving bytes, which are not charged to the
        // budget.
        unsigned long long productive = 0;
        NetworkFailure observed;
        bool failed = false;
        try {
            attempt(attemptNumber, productive, observed);
        } catch (const NetworkError& error) {
            // The thrown record replaces the engine's own, including the preparing stage and host
            // set above.
            failure = error.failure;
            failed = true;
        }
        // A PatchError (or anything else that is not a network failure) has left by now: the
        // attempt has been counted, its time is not charged, nothing is reported.
        const std::uint64_t elapsed = platform::tickMs() - start;
        // Example: 9000 ms elapsed with 7000 productive charges 2000. The min keeps a productive
        // total above elapsed from underflowing.
        object.budgetUsedMs += elapsed - std::min<std::uint64_t>(elapsed, productive);

        if (!failed) {
            observed.stage = kReceivedStage;
            observed.host = parts.host;
            observed.attempt = attemptNumber;
            observed.requestMs = elapsed;
            // Success is always recorded as status 200, whatever the attempt left in `observed`.
            observed.httpStatus = 200;
            observed.attemptStartUtc = startUtc;
            if (observed.addressPolicy.empty()) {
                observed.addressPolicy = useIpv4 ? kIpv4Policy : kSystemPolicy;
            }
            if (observed.actualPath.empty()) {
                observed.actualPath = followsSystem ? kSystemPathPending : kDirectPathThisRequest;
            }
            report(observed, requestId, objectKind);
            return;
        }

        failure.attempt = attemptNumber;
        failure.attemptStartUtc = startUtc;
        if (failure.addressPolicy.empty()) {
            failure.addressPolicy = useIpv4 ? kIpv4Policy : kSystemPolicy;
        }
        failure.connectionMode = connectionModeLabel(config_.mode);
        failure.requestId = requestId;
        if (failure.actualPath.empty()) {
            failure.actualPath = followsSystem ? kPathUnconfirmed : kDirectPath;
        }
        if (failure.requestMs == 0)
            failure.requestMs = elapsed;

        // A wait the server asked for outlives this request: later requests honour it.
        if (failure.serverWaitFlag || failure.serverWaitSeconds != 0) {
            const std::uint64_t waitNow = platform::tickMs();
            // Clamps the seconds so waitNow + seconds * 1000 cannot overflow the tick.
            const std::uint64_t maxSeconds =
                (std::numeric_limits<std::uint64_t>::max() - waitNow) / 1000;
            const std::uint64_t seconds = std::min(failure.serverWaitSeconds, maxSeconds);
            sharedGate.raiseNotBefore(waitNow + seconds * 1000);
        }
        const std::uint64_t remaining = budget - std::min(budget, object.budgetUsedMs.load());
        const std::uint64_t delay =
            attemptNumber == 1 ? config_.firstBackoffMs : config_.laterBackoffMs;
        // A retry also needs the backoff to fit in the budget. Example: 4000 ms left on attempt 2
        // with the 5000 ms later delay stops, even for a retryable failure.
        const bool retry = isRetryable(failure, attemptNumber, remaining / 1000) &&
                           delay < remaining && !cancelled(cancel);
        failure.outcome = retry ? kRetryOutcome : kStopOutcome;
        // The fallback applies only to a retry of an IPv4 attempt in Direct mode with no TLS flags
        // and one of the four network errors. Setting the gate switch moves every later Direct
        // attempt in the process to system-chosen addresses.
        if (retry && useIpv4 && config_.mode == ConnectionMode::Direct && failure.securityFlags == 0 &&
            isIpv4NetworkFailure(failure.systemError)) {
            sharedGate.ipv4Failed.exchange(true);
            failure.outcome = kIpv4FallbackOutcome;
            if (config_.progressSink) {
                Progress line;
                line.stage = kIpv4FallbackOutcome;
                config_.progressSink(line);
            }
        }
        // Every attempt is reported before the engine throws or waits.
        report(failure, requestId, objectKind);
        if (!retry)
            throwFinal(std::move(failure));
        countdown(delay, object, cancel);
    }
}

// Elapsed time is checked before cancellation, so a zero duration returns without looking at the
// flag. The wait is charged only when it completes, and a cancelled wait charges nothing. Example:
// 250 ms remaining shows "1 秒" and sleeps 100 ms.
void RequestEngine::countdown(std::uint64_t durationMs, ObjectAttempts& object, CancelFlag cancel) {
    const std::uint64_t start = platform::tickMs();
    for (;;) {
        const std::uint64_t now = platform::tickMs();
        const std::uint64_t elapsed = now - start;
        if (elapsed >= durationMs) {
            object.budgetUsedMs += elapsed;
            return;
        }
        throwIfCancelled(cancel);
        const std::uint64_t remaining = durationMs - elapsed;
        if (config_.progressSink) {
            Progress line;
            line.stage = u"连接等待：" + decimal(ceilSeconds(remaining)) + u" 秒后重试；已尝试 " +
                         decimal(object.attempts.load()) + u"/3 次";
            config_.progressSink(line);
        }
        platform::sleepMs(
            static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, kCountdownSliceMs)));
    }
}

void RequestEngine::report(NetworkFailure& record, const std::u16string& requestId,
                           const std::u16string& objectKind) const {
    // A report is a by-product: failing to build or deliver one must not change the request.
    try {
        // Overwrites these fields on every record, including ones an attempt filled. The default
        // actualPath depends only on the mode: System gives "unconfirmed", the others "direct for
        // this request".
        record.connectionMode = connectionModeLabel(config_.mode);
        record.requestId = requestId;
        record.objectKind = objectKind;
        if (record.actualPath.empty()) {
            record.actualPath =
                config_.mode == ConnectionMode::System ? kPathUnconfirmed : kDirectPathThisRequest;
        }
        if (config_.diagnosticSink) {
            // Exceptions from building the report, querying the OS version or the sink are all
            // swallowed below.
            config_.diagnosticSink(buildDiagnosticReport(record, queryOsVersion()));
        }
    } catch (...) {
    }
}

std::uint64_t RequestEngine::remainingBudgetMs(const std::u16string& url) const {
    // Asking for an object the engine never saw is a programming error: map::at throws.
    const std::lock_guard<std::mutex> guard(*mutex_);
    // Uses the same key rule as execute; the min keeps the subtraction from going below zero.
    const ObjectAttempts& object = objects_.at(url.substr(0, url.find(u'?')));
    return config_.recoveryBudgetMs -
           std::min(object.budgetUsedMs.load(), config_.recoveryBudgetMs);
}

NetworkContext RequestEngine::networkContext() const {
    NetworkContext context;
    context.mode = config_.mode;
    // The two atomics are loaded one after the other, so the pair is not read as a single
    // snapshot.
    context.notBeforeTick = config_.gate->notBeforeTick.load();
    context.ipv4Failed = config_.gate->ipv4Failed.load();
    return context;
}

}  // namespace dorevodar

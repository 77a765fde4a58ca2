// The request engine's policy, driven through attempt callables that fail the way the
// transports do: with NetworkError/HttpStatusError records, or with a PatchError.
#include "net/request_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/patch_error.h"
#include "net/staged_download.h"
#include "platform/clock.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

using testing::patchErrorOf;
using testing::utf8;

// The sole allowed host in config(); url() builds every request on it, so only the refusal test
// sends any other host to the allow-list check.
constexpr char16_t kHost[] = u"cdn.example.test";
// Recovery budget in ms for engines built by config(), equal to the largest value the constructor
// accepts; tests subtract expected charges from it.
constexpr std::uint64_t kBudget = 120000;

// Expected outcome texts: retry allowed, final stop, the IPv4 fallback notice (also sent as a
// progress line), and the refusal once an object's attempts or budget are spent.
constexpr char kRetry[] = "允许临时故障退避重试";
constexpr char kStop[] = "停止：错误不适合重试、次数已用尽或等待超过恢复预算";
constexpr char kFallback[] = "IPv4 网络故障；下一次切换系统选择 IPv4/IPv6，仍使用 HTTPS";
constexpr char kExhausted[] = "本对象尝试次数或恢复预算已用尽（包含清单配对重取）";

std::u16string url(std::u16string_view path) {
    return u"https://" + std::u16string(kHost) + std::u16string(path);
}
// The manifest object: its query variants share one attempt count and budget, while its .sig form
// is a separate object.
const std::u16string kManifest = url(u"/manifest.json");

// Record as a transport leaves it for an HTTP status response. waitSeconds and waitFlag carry a
// server-requested wait the transport understood; a set flag with zero seconds is a wait that is
// already over.
NetworkFailure statusFailure(std::uint32_t status, std::uint64_t waitSeconds = 0,
                             bool waitFlag = false) {
    NetworkFailure record;
    record.stage = u"读取 HTTP 响应";
    record.host = kHost;
    record.httpStatus = status;
    record.serverWaitSeconds = waitSeconds;
    record.serverWaitFlag = waitFlag;
    return record;
}

// Record for a transport-level failure with no HTTP status; a non-zero securityFlags marks a
// certificate problem, which the engine never retries.
NetworkFailure systemFailure(std::uint32_t systemError, std::uint32_t securityFlags = 0) {
    NetworkFailure record;
    record.stage = u"IPv4 HTTPS 请求";
    record.host = kHost;
    record.systemError = systemError;
    record.securityFlags = securityFlags;
    return record;
}

// Throws the record as a transport would: HttpStatusError for a status without system error.
[[noreturn]] void fail(const NetworkFailure& record) {
    // Only a pure status record becomes HttpStatusError, which run() reports through
    // Caught::httpStatus and status. A record with both a status and a system error is thrown as
    // NetworkError.
    if (record.httpStatus != 0 && record.systemError == 0)
        throw HttpStatusError(record);
    throw NetworkError(record);
}

// The value of one report line, found by its label (every labelled line follows a CR LF).
std::string reportLine(const std::u16string& report, std::u16string_view label) {
    // Prefixing CR LF makes the label match only at the start of a line, so label text inside a
    // value is skipped. A line at the very start of the report has no CR LF before it and cannot
    // be found.
    const std::u16string key = u"\r\n" + std::u16string(label);
    const std::size_t at = report.find(key);
    if (at == std::u16string::npos)
        return "<no line " + utf8(label) + ">";
    const std::size_t begin = at + key.size();
    const std::size_t end = report.find(u"\r\n", begin);
    // Without a following CR LF, npos as the length takes the rest of the report.
    return utf8(report.substr(begin, end == std::u16string::npos ? end : end - begin));
}
std::string outcomeOf(const std::u16string& report) {
    return reportLine(report, u"处理结果：");
}

// Empty text counts as not all digits, so a request id with nothing between its pid and tail is
// rejected.
bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// pattern: '#' stands for one decimal digit, every other character for itself.
bool fitsPattern(std::string_view text, std::string_view pattern) {
    // A length mismatch fails at once, so each "#" matches exactly one ASCII digit and nothing in
    // the pattern is optional.
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] == '#' ? !allDigits(text.substr(i, 1)) : text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

// Catches what execute throws so its record and type can be examined.
struct Caught {
    // Result of run(). thrown stays false when execute returned normally; httpStatus is true only
    // for HttpStatusError, and status is then that exception's status.
    bool thrown = false;
    bool httpStatus = false;
    std::uint32_t status = 0;
    // The failure record carried by the exception, as the engine completed it with attempt,
    // outcome, labels and request id.
    NetworkFailure record;
};

// Fixture whose config() wires both sinks into the reports and progress vectors and sets short
// backoffs, so tests read what the engine emitted, in order.
class RequestEngineTest : public ::testing::Test {
  protected:
    RequestEngineConfig config(ConnectionMode mode = ConnectionMode::Direct) {
        RequestEngineConfig c;
        c.allowedHosts = {kHost};
        c.mode = mode;
        // Every engine built from config() shares this fixture's gate. A server wait or IPv4
        // failure recorded by one engine therefore changes how later engines in the same test
        // start.
        c.gate = gate;
        c.diagnosticSink = [this](const std::u16string& report) { reports.push_back(report); };
        // The engine's progress lines carry only a stage: every line must have no item and zero
        // done and total.
        c.progressSink = [this](const Progress& line) {
            EXPECT_TRUE(line.item.empty());
            EXPECT_EQ(line.done, 0u);
            EXPECT_EQ(line.total, 0u);
            progress.push_back(utf8(line.stage));
        };
        // Short backoffs keep retry tests fast; tests that measure waits override them.
        c.firstBackoffMs = 30;
        c.laterBackoffMs = 60;
        c.recoveryBudgetMs = kBudget;
        return c;
    }

    // Turns the two transport exceptions into a Caught for inspection; a PatchError or any other
    // exception propagates to the test.
    Caught run(RequestEngine& engine, const std::u16string& target, const AttemptFn& attempt,
               CancelFlag cancel = nullptr) {
        Caught caught;
        try {
            engine.execute(target, cancel, attempt);
        } catch (const HttpStatusError& error) {
            caught = {true, true, error.status, error.failure};
        } catch (const NetworkError& error) {
            caught = {true, false, 0, error.failure};
        }
        return caught;
    }

    // Tests that need a clean gate replace it before the next config() call, since config() copies
    // this pointer into the engine's settings.
    std::shared_ptr<NetworkGate> gate = std::make_shared<NetworkGate>();
    std::vector<std::u16string> reports;
    std::vector<std::string> progress;
};

// ---------------------------------------------------------------------------------------------
// Construction

TEST_F(RequestEngineTest, ConstructorChecksHostsThenStageLimitsThenBudget) {
    struct Case {
        const char* name;
        void (*edit)(RequestEngineConfig&);
        const char* message;  // nullptr: accepted
    };
    // Checks run in order: an empty host list first, then each stage timeout in 1..120000 ms and a
    // non-zero header limit, then the recovery budget in 1..120000 ms. The first case breaks all
    // three and must report only the host list. Backoffs are not range-checked.
    const Case cases[] = {
        {"no hosts, bad limits",
         [](RequestEngineConfig& c) {
             c.allowedHosts.clear();
             c.resolveTimeoutMs = 0;
             c.recoveryBudgetMs = 0;
         },
         "允许的 CDN 主机列表不能为空。"},
        {"resolve 0", [](RequestEngineConfig& c) { c.resolveTimeoutMs = 0; },
         "网络阶段超时参数无效。"},
        {"connect 120001", [](RequestEngineConfig& c) { c.connectTimeoutMs = 120001; },
         "网络阶段超时参数无效。"},
        {"send 0", [](RequestEngineConfig& c) { c.sendTimeoutMs = 0; }, "网络阶段超时参数无效。"},
        {"receive 120001", [](RequestEngineConfig& c) { c.receiveTimeoutMs = 120001; },
         "网络阶段超时参数无效。"},
        {"header limit 0", [](RequestEngineConfig& c) { c.headerLimitMs = 0; },
         "网络阶段超时参数无效。"},
        {"bad stage limit before bad budget",
         [](RequestEngineConfig& c) {
             c.receiveTimeoutMs = 0;
             c.recoveryBudgetMs = 0;
         },
         "网络阶段超时参数无效。"},
        {"budget 0", [](RequestEngineConfig& c) { c.recoveryBudgetMs = 0; }, "网络恢复预算无效。"},
        {"budget 120001", [](RequestEngineConfig& c) { c.recoveryBudgetMs = 120001; },
         "网络恢复预算无效。"},
        {"limits at their bounds",
         [](RequestEngineConfig& c) {
             c.resolveTimeoutMs = 1;
             c.connectTimeoutMs = 120000;
             c.sendTimeoutMs = 120000;
             c.receiveTimeoutMs = 1;
             c.recoveryBudgetMs = 120000;
             c.firstBackoffMs = 0;  // backoffs are taken as given
             c.laterBackoffMs = 4000000000u;
         },
         nullptr},
        {"budget 1", [](RequestEngineConfig& c) { c.recoveryBudgetMs = 1; }, nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RequestEngineConfig c = config();
        test.edit(c);
        if (test.message != nullptr) {
            EXPECT_EQ(patchErrorOf([&] { RequestEngine engine(std::move(c)); }), test.message);
        } else {
            EXPECT_NO_THROW(RequestEngine engine(std::move(c)));
        }
    }
}

TEST_F(RequestEngineTest, CreatesItsOwnZeroedGateWhenNoneIsGiven) {
    RequestEngineConfig c = config(ConnectionMode::Auto);
    // Without a gate the engine creates its own, zeroed, and networkContext reports it together
    // with the configured mode.
    c.gate.reset();
    RequestEngine engine(std::move(c));
    EXPECT_EQ(engine.gate().notBeforeTick.load(), 0u);
    EXPECT_FALSE(engine.gate().ipv4Failed.load());
    const NetworkContext context = engine.networkContext();
    EXPECT_EQ(context.mode, ConnectionMode::Auto);
    EXPECT_EQ(context.notBeforeTick, 0u);
    EXPECT_FALSE(context.ipv4Failed);
}

TEST_F(RequestEngineTest, NetworkContextReadsTheSharedGate) {
    RequestEngine engine(config(ConnectionMode::Ipv4));
    // Gate writes made after construction show up in networkContext, so it reads the shared gate
    // on each call.
    gate->notBeforeTick = 123456789;
    gate->ipv4Failed = true;
    const NetworkContext context = engine.networkContext();
    EXPECT_EQ(context.mode, ConnectionMode::Ipv4);
    EXPECT_EQ(context.notBeforeTick, 123456789u);
    EXPECT_TRUE(context.ipv4Failed);
}

TEST(NetworkGateTest, NotBeforeOnlyRises) {
    NetworkGate gate;
    gate.raiseNotBefore(5000);
    EXPECT_EQ(gate.notBeforeTick.load(), 5000u);
    // A lower value leaves the gate unchanged, and the maximum value is stored without wrapping.
    gate.raiseNotBefore(4000);
    EXPECT_EQ(gate.notBeforeTick.load(), 5000u);
    gate.raiseNotBefore(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(gate.notBeforeTick.load(), std::numeric_limits<std::uint64_t>::max());
}

TEST(NetworkGateTest, ConcurrentRaisesKeepTheLatest) {
    NetworkGate gate;
    std::vector<std::thread> threads;
    // Four threads raise interleaved values i*4+t. The largest, 19999*4+3 = 79999 from thread 3,
    // must survive, so a lost or out-of-order store would leave a smaller value.
    for (std::uint64_t t = 0; t < 4; ++t) {
        threads.emplace_back([&gate, t] {
            for (std::uint64_t i = 0; i < 20000; ++i)
                gate.raiseNotBefore(i * 4 + t);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(gate.notBeforeTick.load(), 19999u * 4 + 3);
}

// ---------------------------------------------------------------------------------------------
// Success and what every report carries

TEST_F(RequestEngineTest, SuccessCompletesTheRecordPerMode) {
    struct Case {
        ConnectionMode mode;
        const char* addressLine;
        const char* policy;
        const char* path;
        const char* label;
    };
    // Per mode: the address label in the progress line, the address policy, the actual path and
    // the connection-mode label. Direct and Ipv4 start on IPv4; System and Auto let the system
    // choose.
    const Case cases[] = {
        {ConnectionMode::Direct, "IPv4", "仅 IPv4", "直连（本请求禁用 HTTP 代理）", "直连：IPv4 优先，失败自动切换"},
        {ConnectionMode::System, "系统选择地址", "系统选择", "跟随系统；实际路径尚未确认",
         "跟随系统代理（地址由系统或代理选择）"},
        {ConnectionMode::Auto, "系统选择地址", "系统选择", "直连（本请求禁用 HTTP 代理）",
         "直连：系统自动选择 IPv4/IPv6"},
        {ConnectionMode::Ipv4, "IPv4", "仅 IPv4", "直连（本请求禁用 HTTP 代理）", "直连：仅 IPv4"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mode);
        reports.clear();
        progress.clear();
        RequestEngine engine(config(test.mode));
        int calls = 0;
        engine.execute(
            kManifest + u"?pair=7", nullptr,
            [&](unsigned int attempt, unsigned long long& productive, NetworkFailure& record) {
                ++calls;
                EXPECT_EQ(attempt, 1u);
                EXPECT_EQ(productive, 0u);
                // The attempt receives a blank record and fills it. The report shows the address
                // with its family appended, and its stage line carries the engine's own text
                // rather than the one written here.
                EXPECT_TRUE(record.stage.empty());
                record.stage = u"内容接收完成";
                record.component = u"libcurl/OpenSSL";
                record.connectionAddress = u"127.0.0.1";
            });
        EXPECT_EQ(calls, 1);
        ASSERT_EQ(progress.size(), 1u);
        EXPECT_EQ(progress[0], std::string("正在建立 HTTPS 请求，第 1/3 次；") + test.addressLine);
        ASSERT_EQ(reports.size(), 1u);
        const std::u16string& report = reports[0];
        // Success is reported under the DL-RECEIVED code with status 200, with the remaining lines
        // filled from the mode and the path.
        EXPECT_EQ(reportLine(report, u"诊断编号："), "DL-RECEIVED");
        EXPECT_EQ(reportLine(report, u"阶段："), "请求内容接收完成；尚须业务校验");
        EXPECT_EQ(reportLine(report, u"主机："), utf8(kHost));
        EXPECT_EQ(reportLine(report, u"HTTP 状态："), "200");
        EXPECT_EQ(reportLine(report, u"连接方式："), test.label);
        EXPECT_EQ(reportLine(report, u"实际路径："), test.path);
        EXPECT_EQ(reportLine(report, u"地址策略："), test.policy);
        EXPECT_EQ(reportLine(report, u"连接地址："), "127.0.0.1（IPv4）");
        EXPECT_EQ(reportLine(report, u"对象类别："), "清单");
        // The request id line is the pid, a run of digits, then the request number, with the
        // attempt count after the semicolon; only the middle part's form is checked, not its
        // value.
        const std::string id = reportLine(report, u"请求编号：");
        const std::string pid = std::to_string(platform::processId()) + "-";
        const std::string tail = "-1；尝试：1/3";
        ASSERT_GT(id.size(), pid.size() + tail.size()) << id;
        EXPECT_TRUE(id.starts_with(pid) && id.ends_with(tail)) << id;
        EXPECT_TRUE(allDigits(id.substr(pid.size(), id.size() - pid.size() - tail.size()))) << id;
        const std::string start = reportLine(report, u"尝试开始 UTC：");
        // Attempt start time in UTC to the second, ending in Z; only digit positions and
        // separators are checked.
        EXPECT_TRUE(fitsPattern(start, "20##-##-##T##:##:##Z")) << start;
        // Success leaves the outcome line present but empty.
        EXPECT_EQ(outcomeOf(report), "");
    }
}

TEST_F(RequestEngineTest, TransportObservationsArePreserved) {
    RequestEngine engine(config(ConnectionMode::System));
    // Values the attempt writes into actualPath and addressPolicy replace the mode's defaults in
    // the report; a .pak path counts as a file.
    engine.execute(url(u"/game/data.pak"), nullptr,
                   [](unsigned int, unsigned long long&, NetworkFailure& record) {
                       record.actualPath = u"跟随系统；代理解析结果为直连";
                       record.addressPolicy = u"系统选择（代理模式下可能是代理地址）";
                   });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reportLine(reports[0], u"实际路径："), "跟随系统；代理解析结果为直连");
    EXPECT_EQ(reportLine(reports[0], u"地址策略："), "系统选择（代理模式下可能是代理地址）");
    EXPECT_EQ(reportLine(reports[0], u"对象类别："), "文件");
}

TEST_F(RequestEngineTest, ObjectKindFromThePathBeforeTheQuery) {
    struct Case {
        const char16_t* path;
        const char* kind;
    };
    // The kind is judged case-sensitively on the path with the query cut off. A .sig ending is a
    // signature and a manifest.json ending is a manifest in any directory. Anything else,
    // upper-case forms included, is a file, and "a.sig" inside the query does not count.
    const Case cases[] = {
        {u"/manifest.json.sig?pair=1", "签名"},
        {u"/updater/manifest.json", "清单"},
        {u"/manifest.json?x=a.sig", "清单"},
        {u"/releases/updater/1.2.0/Tollane.exe", "文件"},
        {u"/MANIFEST.JSON", "文件"},
        {u"/a.SIG", "文件"},
    };
    RequestEngine engine(config());
    for (const Case& test : cases) {
        SCOPED_TRACE(utf8(test.path));
        reports.clear();
        engine.execute(url(test.path), nullptr,
                       [](unsigned int, unsigned long long&, NetworkFailure&) {});
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reportLine(reports[0], u"对象类别："), test.kind);
    }
}

TEST_F(RequestEngineTest, RefusedAddressLeavesNoTrace) {
    RequestEngine engine(config());
    int calls = 0;
    const AttemptFn attempt = [&](unsigned int, unsigned long long&, NetworkFailure&) { ++calls; };
    // Scheme and host are checked before any attempt, progress line or report; these refusals come
    // out as PatchErrors, not network failures.
    EXPECT_EQ(patchErrorOf([&] {
                  engine.execute(u"http://cdn.example.test/manifest.json", nullptr, attempt);
              }),
              "更新器只允许 HTTPS 下载。");
    EXPECT_EQ(patchErrorOf([&] {
                  engine.execute(u"https://cdn.example.test.evil/manifest.json", nullptr, attempt);
              }),
              "下载地址不属于允许的 CDN 主机。");
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(progress.empty());

    // The request counter did not move: the next request is number 1.
    engine.execute(kManifest, nullptr, attempt);
    // Neither refusal took a request number, so this request is number 1. The .sig request after
    // it is number 2, though as a new object it is at attempt 1.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reportLine(reports[0], u"请求编号：").ends_with("-1；尝试：1/3"));
    engine.execute(kManifest + u".sig", nullptr, attempt);
    EXPECT_TRUE(reportLine(reports[1], u"请求编号：").ends_with("-2；尝试：1/3"));
}

// ---------------------------------------------------------------------------------------------
// Retries and their limits

TEST_F(RequestEngineTest, Status503IsRetriedTwiceWithFixedBackoffsThenStops) {
    RequestEngineConfig c = config();
    c.firstBackoffMs = 1050;  // long enough for the countdown to start at "2 秒"
    c.laterBackoffMs = 120;
    RequestEngine engine(std::move(c));
    // Tick at the start of each attempt, used to measure the waits between them.
    std::vector<std::uint64_t> starts;
    const Caught caught =
        run(engine, kManifest, [&](unsigned int attempt, unsigned long long&, NetworkFailure&) {
            starts.push_back(platform::tickMs());
            // The attempt number counts up from 1 across retries.
            EXPECT_EQ(attempt, starts.size());
            fail(statusFailure(503));
        });

    ASSERT_TRUE(caught.thrown);
    EXPECT_TRUE(caught.httpStatus);
    EXPECT_EQ(caught.status, 503u);
    // After the third failure the engine rethrows the last record, completed with attempt 3, the
    // stop outcome and the Direct-mode labels, while keeping the transport's stage.
    EXPECT_EQ(caught.record.attempt, 3u);
    EXPECT_EQ(utf8(caught.record.outcome), kStop);
    EXPECT_EQ(utf8(caught.record.stage), "读取 HTTP 响应");
    EXPECT_EQ(utf8(caught.record.connectionMode), "直连：IPv4 优先，失败自动切换");
    EXPECT_EQ(utf8(caught.record.actualPath), "直连（禁用 HTTP 代理）");
    EXPECT_FALSE(caught.record.requestId.empty());
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[1] - starts[0], 1050u);
    EXPECT_GE(starts[2] - starts[1], 120u);
    EXPECT_LT(starts[2] - starts[1], starts[1] - starts[0]);  // the later backoff was used

    // Each failed attempt is reported: two with the retry outcome and the last with the stop
    // outcome, all under the 5xx code and request 1.
    ASSERT_EQ(reports.size(), 3u);
    const char* outcomes[] = {kRetry, kRetry, kStop};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomeOf(reports[i]), outcomes[i]);
        EXPECT_EQ(reportLine(reports[i], u"诊断编号："), "DL-H5XX");
        EXPECT_EQ(reportLine(reports[i], u"HTTP 状态："), "503");
        EXPECT_EQ(reportLine(reports[i], u"实际路径："), "直连（禁用 HTTP 代理）");
        EXPECT_EQ(reportLine(reports[i], u"地址策略："), "仅 IPv4");
        EXPECT_TRUE(reportLine(reports[i], u"请求编号：")
                        .ends_with("-1；尝试：" + std::to_string(i + 1) + "/3"));
    }

    // Countdown lines: the first wait starts at 2 seconds, each names the attempts so far.
    const auto first =
        std::find(progress.begin(), progress.end(), "连接等待：2 秒后重试；已尝试 1/3 次");
    // The 1050 ms wait shows 2 seconds at its start and the 120 ms wait shows 1 second, so
    // countdown seconds are rounded up; each line names the attempts made so far.
    EXPECT_NE(first, progress.end());
    EXPECT_NE(std::find(progress.begin(), progress.end(), "连接等待：1 秒后重试；已尝试 2/3 次"),
              progress.end());
    // The third attempt's start line appears exactly once.
    EXPECT_EQ(std::count(progress.begin(), progress.end(),
                         std::string("正在建立 HTTPS 请求，第 3/3 次；IPv4")),
              1);
    // Both waits were charged to the object's budget.
    EXPECT_LE(engine.remainingBudgetMs(kManifest), kBudget - 1050 - 120);
}

TEST_F(RequestEngineTest, RetryDecisionTable) {
    struct Case {
        const char* name;
        NetworkFailure record;
        std::uint32_t attempts;
        std::uint64_t remainingSeconds;
        bool retryable;
    };
    // Records for the table: the cancelled code, a timeout and a 503 each carrying a security
    // flag, and a 408 that also carries a system error.
    NetworkFailure cancelledRecord = systemFailure(12017);
    NetworkFailure timeoutWithFlag = systemFailure(12002, 0x8);
    NetworkFailure statusWithFlag = statusFailure(503);
    statusWithFlag.securityFlags = 0x20;
    NetworkFailure statusWithSystemError = statusFailure(408);
    statusWithSystemError.systemError = 12002;
    // Retrying needs fewer than 3 attempts, at least 2 seconds of budget left, no server wait
    // flag, no security flag, and a cause the table marks as transient. Those causes are 503, 408,
    // 429 without a wait, and the timeout, name, connect and connection-error codes. With 2
    // attempts and exactly 2 seconds left a retry is still allowed; 501, 404 and the cancelled,
    // secure-failure and unknown codes are never retried.
    const Case cases[] = {
        {"503", statusFailure(503), 1, 100, true},
        {"408", statusFailure(408), 2, 2, true},
        {"429 without wait", statusFailure(429), 1, 100, true},
        {"504 third attempt", statusFailure(504), 3, 100, false},
        {"503 under 2 s left", statusFailure(503), 1, 1, false},
        {"503 with server wait", statusFailure(503, 5, true), 1, 100, false},
        {"503 with a certificate flag", statusWithFlag, 1, 100, false},
        {"404", statusFailure(404), 1, 100, false},
        {"501 is not transient", statusFailure(501), 1, 100, false},
        {"timeout", systemFailure(12002), 1, 100, true},
        {"name not resolved", systemFailure(12007), 2, 100, true},
        {"cannot connect", systemFailure(12029), 1, 100, true},
        {"connection error", systemFailure(12030), 1, 100, true},
        {"timeout with a certificate flag", timeoutWithFlag, 1, 100, false},
        {"408 over a system error classifies by status", statusWithSystemError, 1, 100, false},
        {"cancelled", cancelledRecord, 1, 100, false},
        {"secure failure", systemFailure(12175), 1, 100, false},
        {"unknown", systemFailure(12004), 1, 100, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(isRetryable(test.record, test.attempts, test.remainingSeconds), test.retryable);
    }
}

TEST_F(RequestEngineTest, CertificateFailuresAreNeverRetried) {
    // Each record would be retried without its security flag.
    const NetworkFailure records[] = {systemFailure(12002, 0x20), systemFailure(12029, 0x8),
                                      systemFailure(12030, 0x1)};
    for (const NetworkFailure& record : records) {
        SCOPED_TRACE(record.securityFlags);
        reports.clear();
        // Each case gets its own gate to show that a certificate failure never marks IPv4 as
        // failed, although in Direct mode the same codes without a flag trigger the fallback.
        auto ownGate = std::make_shared<NetworkGate>();
        RequestEngineConfig c = config(ConnectionMode::Direct);
        c.gate = ownGate;
        RequestEngine engine(std::move(c));
        int calls = 0;
        const Caught caught =
            run(engine, kManifest, [&](unsigned int, unsigned long long&, NetworkFailure&) {
                ++calls;
                fail(record);
            });
        // One call only: the flag makes the failure final, and the engine throws the record as
        // NetworkError with the stop outcome.
        EXPECT_EQ(calls, 1);
        ASSERT_TRUE(caught.thrown);
        EXPECT_FALSE(caught.httpStatus);
        EXPECT_EQ(caught.record.securityFlags, record.securityFlags);
        EXPECT_EQ(utf8(caught.record.outcome), kStop);
        EXPECT_FALSE(ownGate->ipv4Failed.load());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(outcomeOf(reports[0]), kStop);
    }
}

TEST_F(RequestEngineTest, LessThanTwoSecondsOfBudgetMakesAFailureFinal) {
    RequestEngineConfig c = config();
    // 1999 ms is under the 2-second minimum, so even a retryable timeout is final after one call,
    // and without a retry no IPv4 fallback is recorded.
    c.recoveryBudgetMs = 1999;
    RequestEngine engine(std::move(c));
    int calls = 0;
    const Caught caught =
        run(engine, kManifest, [&](unsigned int, unsigned long long&, NetworkFailure&) {
            ++calls;
            fail(systemFailure(12002));
        });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(utf8(caught.record.outcome), kStop);
    EXPECT_FALSE(gate->ipv4Failed.load());
}

TEST_F(RequestEngineTest, BackoffMustFitTheRemainingBudget) {
    RequestEngineConfig c = config();
    c.recoveryBudgetMs = 5000;
    c.firstBackoffMs = 5000;  // not shorter than what is left
    RequestEngine engine(std::move(c));
    int calls = 0;
    const Caught caught =
        run(engine, kManifest, [&](unsigned int, unsigned long long&, NetworkFailure&) {
            ++calls;
            fail(statusFailure(503));
        });
    // A backoff equal to the remaining budget does not fit, so the 503 is final after one call.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(caught.status, 503u);
    EXPECT_EQ(utf8(caught.record.outcome), kStop);
}

TEST_F(RequestEngineTest, ProductiveTimeIsNotChargedToTheBudget) {
    RequestEngine engine(config());
    // An attempt that reports more productive time than it took is charged nothing, so the budget
    // stays whole.
    engine.execute(url(u"/big.pak"), nullptr,
                   [](unsigned int, unsigned long long& productive, NetworkFailure&) {
                       platform::sleepMs(120);
                       productive = 1000000;  // more than elapsed: charged nothing
                   });
    EXPECT_EQ(engine.remainingBudgetMs(url(u"/big.pak")), kBudget);

    std::uint64_t inside = 0;
    const std::uint64_t before = platform::tickMs();
    engine.execute(url(u"/slow.pak"), nullptr,
                   [&](unsigned int, unsigned long long& productive, NetworkFailure&) {
                       const std::uint64_t start = platform::tickMs();
                       platform::sleepMs(150);
                       productive = 100;
                       inside = platform::tickMs() - start;
                   });
    const std::uint64_t outside = platform::tickMs() - before;
    // Charged: the attempt's time less its productive part, looked up by the object's key.
    const std::uint64_t used = kBudget - engine.remainingBudgetMs(url(u"/slow.pak?v=2"));
    // The charge must lie between the sleep measured inside the attempt and the time around the
    // whole call, each less the 100 productive ms. Looking it up with ?v=2 shows the budget is
    // keyed by the object, with the query dropped.
    EXPECT_GE(used, inside - 100);
    EXPECT_LE(used, outside - 100);
}

// ---------------------------------------------------------------------------------------------
// Server wait

TEST_F(RequestEngineTest, RetryAfterStopsAtOnceAndHoldsBackLaterRequests) {
    {
        // A 429 with a 30-second server wait stops at the first attempt. It raises the shared
        // gate's not-before to now plus 30000 ms, within the ticks taken around the call.
        RequestEngine engine(config());
        int calls = 0;
        const std::uint64_t before = platform::tickMs();
        const Caught caught =
            run(engine, kManifest, [&](unsigned int, unsigned long long&, NetworkFailure&) {
                ++calls;
                fail(statusFailure(429, 30, true));
            });
        const std::uint64_t after = platform::tickMs();
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(caught.httpStatus);
        EXPECT_EQ(caught.status, 429u);
        EXPECT_EQ(utf8(caught.record.outcome), kStop);
        EXPECT_GE(gate->notBeforeTick.load(), before + 30000);
        EXPECT_LE(gate->notBeforeTick.load(), after + 30000);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reportLine(reports[0], u"诊断编号："), "DL-H429");
        // Reported under the 429 code, with the server's wait in seconds.
        EXPECT_EQ(reportLine(reports[0], u"服务器等待秒数："), "30");

        // The same run, another object with the whole budget left: the wait fits, so the
        // engine counts it down (cancelled here after the first countdown line).
        std::atomic<bool> cancel{false};
        progress.clear();
        RequestEngineConfig c = config();
        // This sink sets cancel on its first line, so the countdown stops after one line and the
        // attempt is never called.
        c.progressSink = [&](const Progress& line) {
            progress.push_back(utf8(line.stage));
            cancel = true;
        };
        // A new engine on the same fixture gate, so it sees the wait set above while holding its
        // own full budget.
        RequestEngine sameGate(std::move(c));
        const Caught waited = run(
            sameGate, url(u"/other.pak"),
            [&](unsigned int, unsigned long long&, NetworkFailure&) { ++calls; }, &cancel);
        EXPECT_EQ(calls, 1);
        ASSERT_EQ(progress.size(), 1u);
        // 30 or 29 depending on how much of the wait has passed; 0/3 because the wait comes before
        // the first attempt.
        EXPECT_TRUE(progress[0] == "连接等待：30 秒后重试；已尝试 0/3 次" ||
                    progress[0] == "连接等待：29 秒后重试；已尝试 0/3 次")
            << progress[0];
        // The cancelled countdown throws the same system error code as the other cancellation
        // tests.
        EXPECT_EQ(waited.record.systemError, 12017u);
    }

    // A later run whose budget is shorter than the wait is refused at once.
    reports.clear();
    RequestEngineConfig c = config(ConnectionMode::Ipv4);
    // A 10000 ms budget is shorter than the roughly 30 s still to wait, so the engine refuses at
    // once and makes no attempt. It throws a NetworkError with the server-wait stage, the flag and
    // 29 or 30 seconds, and writes one report under the wait code with this engine's mode label.
    c.recoveryBudgetMs = 10000;
    RequestEngine later(std::move(c));
    int calls = 0;
    const Caught refused =
        run(later, kManifest, [&](unsigned int, unsigned long long&, NetworkFailure&) { ++calls; });
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(refused.thrown);
    EXPECT_FALSE(refused.httpStatus);
    EXPECT_EQ(utf8(refused.record.stage), "服务器等待");
    EXPECT_TRUE(refused.record.serverWaitFlag);
    EXPECT_GE(refused.record.serverWaitSeconds, 29u);
    EXPECT_LE(refused.record.serverWaitSeconds, 30u);
    EXPECT_EQ(utf8(refused.record.actualPath), "未发起请求（服务器要求等待）");
    EXPECT_EQ(utf8(refused.record.outcome),
              "服务器要求的等待超过本轮恢复预算；切换连接方式不会提前重试");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reportLine(reports[0], u"诊断编号："), "DL-WAIT");
    EXPECT_EQ(reportLine(reports[0], u"阶段："), "服务器等待");
    EXPECT_EQ(reportLine(reports[0], u"连接方式："), "直连：仅 IPv4");
    EXPECT_EQ(reportLine(reports[0], u"对象类别："), "清单");
}

TEST_F(RequestEngineTest, ShortServerWaitIsCountedDownAndCharged) {
    RequestEngine engine(config());
    // A 250 ms wait fits the budget, so it is counted down and shown as 1 second. The attempt
    // starts no earlier than the not-before tick, and the wait is charged to the object, checked
    // with 50 ms of slack.
    gate->raiseNotBefore(platform::tickMs() + 250);
    std::uint64_t calledAt = 0;
    engine.execute(kManifest, nullptr, [&](unsigned int, unsigned long long&, NetworkFailure&) {
        calledAt = platform::tickMs();
    });
    EXPECT_GE(calledAt, gate->notBeforeTick.load());
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), "连接等待：1 秒后重试；已尝试 0/3 次");
    EXPECT_EQ(progress.back(), "正在建立 HTTPS 请求，第 1/3 次；IPv4");
    EXPECT_LE(engine.remainingBudgetMs(kManifest), kBudget - 200);
}

TEST_F(RequestEngineTest, HugeRetryAfterCannotOverflowTheGate) {
    RequestEngine engine(config());
    const std::uint64_t before = platform::tickMs();
    // The maximum seconds value cannot be turned into ms and added to now without overflow. The
    // gate ends at most 999 below the uint64 maximum and above the earlier tick, so it did not
    // wrap.
    run(engine, kManifest, [](unsigned int, unsigned long long&, NetworkFailure&) {
        fail(statusFailure(503, std::numeric_limits<std::uint64_t>::max(), true));
    });
    const std::uint64_t notBefore = gate->notBeforeTick.load();
    EXPECT_GT(notBefore, before);
    EXPECT_GE(notBefore, std::numeric_limits<std::uint64_t>::max() - 999);

    // Every later request is refused with the wait rounded up.
    const Caught refused =
        run(engine, url(u"/x.pak"), [](unsigned int, unsigned long long&, NetworkFailure&) {});
    EXPECT_EQ(utf8(refused.record.stage), "服务器等待");
    // Later requests are refused with the remaining wait in seconds rounded up: about 2^64/1000,
    // or 1.84e16 seconds, above the 1.8e16 bound.
    EXPECT_GT(refused.record.serverWaitSeconds, 18000000000000000u);
}

TEST_F(RequestEngineTest, ServerWaitFlagWithoutSecondsRaisesNothingFurther) {
    // A Retry-After date in the past: understood, zero seconds; the gate stays at "now".
    RequestEngine engine(config());
    const std::uint64_t before = platform::tickMs();
    // Only the first attempt fails. The gate must end between the tick before the call and the
    // current tick, so zero seconds adds no wait beyond now.
    run(engine, kManifest, [](unsigned int attempt, unsigned long long&, NetworkFailure&) {
        if (attempt == 1)
            fail(statusFailure(503, 0, true));
    });
    EXPECT_GE(gate->notBeforeTick.load(), before);
    EXPECT_LE(gate->notBeforeTick.load(), platform::tickMs());
}

// ---------------------------------------------------------------------------------------------
// IPv4 fallback

TEST_F(RequestEngineTest, Ipv4NetworkFailureInDirectModeSwitchesToDualStack) {
    // Each of the four network failure codes, hit on the first IPv4 attempt in Direct mode, sets
    // ipv4Failed on the gate and moves the second attempt to the dual-stack transport.
    for (const std::uint32_t code : {12002u, 12007u, 12029u, 12030u}) {
        SCOPED_TRACE(code);
        // A fresh gate before config() for each code; otherwise the previous code's ipv4Failed
        // would make this engine start on dual stack.
        gate = std::make_shared<NetworkGate>();
        reports.clear();
        progress.clear();
        RequestEngine engine(config(ConnectionMode::Direct));
        std::vector<bool> ipv4;
        engine.execute(kManifest, nullptr,
                       [&](unsigned int attempt, unsigned long long&, NetworkFailure&) {
                           // Transport choice as seen during each attempt.
                           ipv4.push_back(usesIpv4Transport(engine));
                           if (attempt == 1)
                               fail(systemFailure(code));
                       });
        EXPECT_EQ(ipv4, (std::vector<bool>{true, false}));
        EXPECT_TRUE(gate->ipv4Failed.load());
        ASSERT_EQ(reports.size(), 2u);
        // The first report's outcome is the fallback notice in place of the retry text, and the
        // second attempt reports the system-chosen policy.
        EXPECT_EQ(outcomeOf(reports[0]), kFallback);
        EXPECT_EQ(reportLine(reports[1], u"地址策略："), "系统选择");
        const std::vector<std::string> expected = {"正在建立 HTTPS 请求，第 1/3 次；IPv4",
                                                   kFallback};
        // Progress starts with the first start line and the fallback notice and ends with the
        // second attempt's start line. Countdown lines may come in between, hence the check for at
        // least 3 lines.
        ASSERT_GE(progress.size(), 3u);
        EXPECT_EQ(progress[0], expected[0]);
        EXPECT_EQ(progress[1], expected[1]);
        EXPECT_EQ(progress.back(), "正在建立 HTTPS 请求，第 2/3 次；系统选择地址");
    }

    // A later run in mode 0 starts on the dual-stack transport; a failure there is an ordinary
    // retry.
    reports.clear();
    progress.clear();
    // The gate still holds ipv4Failed from the last loop case, so this Direct engine starts on
    // dual stack.
    RequestEngine later(config(ConnectionMode::Direct));
    later.execute(kManifest, nullptr,
                  [&](unsigned int attempt, unsigned long long&, NetworkFailure&) {
                      EXPECT_FALSE(usesIpv4Transport(later));
                      if (attempt == 1)
                          fail(systemFailure(12002));
                  });
    EXPECT_EQ(progress.front(), "正在建立 HTTPS 请求，第 1/3 次；系统选择地址");
    // With no IPv4 step left to drop, the timeout gets the plain retry outcome.
    EXPECT_EQ(outcomeOf(reports[0]), kRetry);
}

TEST_F(RequestEngineTest, NoFallbackOutsideDirectModeOrForOtherFailures) {
    struct Case {
        const char* name;
        ConnectionMode mode;
        NetworkFailure record;
    };
    // Ipv4-only mode stays on IPv4 after network failures, Auto never uses the IPv4 transport, and
    // a status failure in Direct mode is not an IPv4 network failure. In each case ipv4Failed
    // stays false and no fallback notice appears.
    const Case cases[] = {
        {"ipv4-only timeout", ConnectionMode::Ipv4, systemFailure(12002)},
        {"ipv4-only cannot connect", ConnectionMode::Ipv4, systemFailure(12029)},
        {"auto timeout", ConnectionMode::Auto, systemFailure(12002)},
        {"direct 503", ConnectionMode::Direct, statusFailure(503)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        gate = std::make_shared<NetworkGate>();
        reports.clear();
        progress.clear();
        RequestEngine engine(config(test.mode));
        std::vector<bool> ipv4;
        engine.execute(kManifest, nullptr,
                       [&](unsigned int attempt, unsigned long long&, NetworkFailure&) {
                           ipv4.push_back(usesIpv4Transport(engine));
                           // Two failures and then success on attempt 3 give three reports, the
                           // first two with the retry outcome.
                           if (attempt < 3)
                               fail(test.record);
                       });
        EXPECT_FALSE(gate->ipv4Failed.load());
        // Auto starts and stays on dual stack; Direct and Ipv4 use IPv4 for all three attempts.
        const bool expectIpv4 = test.mode != ConnectionMode::Auto;
        EXPECT_EQ(ipv4, std::vector<bool>(3, expectIpv4));
        ASSERT_EQ(reports.size(), 3u);
        EXPECT_EQ(outcomeOf(reports[0]), kRetry);
        EXPECT_EQ(outcomeOf(reports[1]), kRetry);
        EXPECT_EQ(std::count(progress.begin(), progress.end(), std::string(kFallback)), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Attempts per object

TEST_F(RequestEngineTest, PairQueriesShareTheObjectsThreeAttempts) {
    RequestEngine engine(config());
    int calls = 0;
    // The attempt number continues across separate execute calls for the same object, so the three
    // pair queries are attempts 1, 2 and 3.
    const AttemptFn ok = [&](unsigned int attempt, unsigned long long&, NetworkFailure&) {
        ++calls;
        EXPECT_EQ(attempt, static_cast<unsigned>(calls));
    };
    for (const char16_t* pair : {u"?pair=a", u"?pair=b", u"?pair=c"}) {
        engine.execute(kManifest + pair, nullptr, ok);
    }
    // The signature is an object of its own.
    engine.execute(
        kManifest + u".sig?pair=c", nullptr,
        [](unsigned int attempt, unsigned long long&, NetworkFailure&) { EXPECT_EQ(attempt, 1u); });
    reports.clear();
    const Caught refused = run(engine, kManifest + u"?pair=d", ok);
    // The fourth manifest request is refused without calling the attempt; the .sig request began
    // its own count at 1.
    EXPECT_EQ(calls, 3);
    ASSERT_TRUE(refused.thrown);
    EXPECT_FALSE(refused.httpStatus);
    EXPECT_EQ(utf8(refused.record.outcome), kExhausted);
    EXPECT_EQ(utf8(refused.record.actualPath), "本次未发起新请求（次数或恢复预算已用尽）");
    // The refused record carries the 3 attempts used and the preparation stage.
    EXPECT_EQ(refused.record.attempt, 3u);
    EXPECT_EQ(utf8(refused.record.stage), "准备请求");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(outcomeOf(reports[0]), kExhausted);
    // Request number 5 (three manifest requests, the signature, then this one): a refusal for
    // spent attempts still takes a number.
    EXPECT_TRUE(reportLine(reports[0], u"请求编号：").ends_with("-5；尝试：3/3"));
}

TEST_F(RequestEngineTest, ExhaustedBudgetRefusesFurtherRequests) {
    RequestEngineConfig c = config();
    // A 120 ms failing attempt overruns the 100 ms budget, which then reads 0. The next request
    // for the object is refused before the attempt is called.
    c.recoveryBudgetMs = 100;
    RequestEngine engine(std::move(c));
    const Caught first =
        run(engine, kManifest, [](unsigned int, unsigned long long&, NetworkFailure&) {
            platform::sleepMs(120);
            fail(statusFailure(503));
        });
    EXPECT_EQ(first.status, 503u);
    EXPECT_EQ(engine.remainingBudgetMs(kManifest), 0u);
    int calls = 0;
    const Caught second = run(engine, kManifest + u"?pair=2",
                              [&](unsigned int, unsigned long long&, NetworkFailure&) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(utf8(second.record.outcome), kExhausted);
    // Its record carries attempt 1, the one attempt the object used.
    EXPECT_EQ(second.record.attempt, 1u);
}

TEST_F(RequestEngineTest, PatchErrorPassesThroughUnretriedAndUncharged) {
    RequestEngine engine(config());
    int calls = 0;
    // A PatchError from the attempt is rethrown unchanged, with no report, no retry and no charge
    // for its 30 ms. Each call still uses one of the object's three attempts, so the fourth is
    // refused as exhausted.
    const AttemptFn tooLarge = [&](unsigned int, unsigned long long&, NetworkFailure&) {
        ++calls;
        platform::sleepMs(30);
        throw PatchError("CDN 对象超过允许大小。");
    };
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(patchErrorOf([&] { engine.execute(kManifest, nullptr, tooLarge); }),
                  "CDN 对象超过允许大小。");
        EXPECT_EQ(calls, i);
    }
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(engine.remainingBudgetMs(kManifest), kBudget);
    // Each of them counted as an attempt.
    const Caught refused = run(engine, kManifest, tooLarge);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(utf8(refused.record.outcome), kExhausted);

    // The diagnostic code survives too.
    RequestEngine other(config());
    try {
        other.execute(
            url(u"/a.pak"), nullptr, [](unsigned int, unsigned long long&, NetworkFailure&) {
                throw PatchError("磁盘空间不足，请释放游戏所在磁盘的空间后重试。", u"DL-D001");
            });
        ADD_FAILURE() << "no exception";
    } catch (const PatchError& error) {
        EXPECT_EQ(utf8(error.diagnosticCode), "DL-D001");
    }
}

// ---------------------------------------------------------------------------------------------
// Cancellation

TEST_F(RequestEngineTest, CancelDuringCountdownEndsTheRequestPromptly) {
    RequestEngineConfig c = config();
    // A 60 s first backoff is cancelled by another thread after 200 ms. The countdown notices the
    // flag and throws a cancelled NetworkError, with no host and no status, in place of the 503.
    c.firstBackoffMs = 60000;
    RequestEngine engine(std::move(c));
    std::atomic<bool> cancel{false};
    int calls = 0;
    std::thread canceller;
    const std::uint64_t start = platform::tickMs();
    const Caught caught = run(
        engine, kManifest,
        [&](unsigned int, unsigned long long&, NetworkFailure&) {
            ++calls;
            // Started inside the attempt so the flag flips during the backoff; joined after run
            // returns, since it captures cancel by reference.
            canceller = std::thread([&cancel] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                cancel = true;
            });
            fail(statusFailure(503));
        },
        &cancel);
    const std::uint64_t took = platform::tickMs() - start;
    canceller.join();
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(caught.thrown);
    EXPECT_FALSE(caught.httpStatus);
    EXPECT_EQ(caught.record.systemError, 12017u);
    EXPECT_EQ(utf8(caught.record.stage), "操作已取消");
    EXPECT_TRUE(caught.record.host.empty());
    EXPECT_EQ(caught.record.httpStatus, 0u);
    // Far from the 60 s backoff: the countdown noticed the flag within its slices.
    EXPECT_LT(took, 10000u);
    // Only the failed attempt was reported; the cancellation itself is not.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(outcomeOf(reports[0]), kRetry);
    // The last progress line is a countdown line; rfind at position 0 tests the prefix.
    EXPECT_EQ(progress.back().rfind("连接等待：", 0), 0u);
}

TEST_F(RequestEngineTest, CancelBeforeTheFirstAttemptSendsNothing) {
    RequestEngine engine(config());
    // Already cancelled, so the engine throws the cancelled record before any progress line,
    // report or attempt.
    std::atomic<bool> cancel{true};
    int calls = 0;
    const Caught caught = run(
        engine, kManifest, [&](unsigned int, unsigned long long&, NetworkFailure&) { ++calls; },
        &cancel);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(caught.record.systemError, 12017u);
    EXPECT_EQ(utf8(caught.record.stage), "操作已取消");
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(progress.empty());
}

TEST_F(RequestEngineTest, CancelInsideAnAttemptIsReportedAndNotRetried) {
    RequestEngine engine(config());
    std::atomic<bool> cancel{false};
    int calls = 0;
    const Caught caught = run(
        engine, kManifest,
        [&](unsigned int, unsigned long long&, NetworkFailure&) {
            ++calls;
            // The attempt sets the flag and throws the cancelled code itself. The engine reports
            // it under DL-CANCEL with the stop outcome, keeps the attempt's stage and does not
            // retry.
            cancel = true;
            NetworkFailure record = systemFailure(12017);
            record.stage = u"发送 HTTPS 请求";
            fail(record);
        },
        &cancel);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(caught.record.systemError, 12017u);
    EXPECT_EQ(utf8(caught.record.stage), "发送 HTTPS 请求");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reportLine(reports[0], u"诊断编号："), "DL-CANCEL");
    EXPECT_EQ(outcomeOf(reports[0]), kStop);
}

// ---------------------------------------------------------------------------------------------
// Reporting never changes the request

TEST_F(RequestEngineTest, FailingSinksOrNoSinksDoNotChangeTheOutcome) {
    RequestEngineConfig c = config();
    // A throwing diagnostic sink is contained: success returns normally, and a 404 still surfaces
    // as HttpStatusError with the stop outcome.
    c.diagnosticSink = [](const std::u16string&) { throw std::runtime_error("log full"); };
    RequestEngine throwing(std::move(c));
    EXPECT_NO_THROW(throwing.execute(kManifest, nullptr,
                                     [](unsigned int, unsigned long long&, NetworkFailure&) {}));
    const Caught caught =
        run(throwing, url(u"/x.pak"),
            [](unsigned int, unsigned long long&, NetworkFailure&) { fail(statusFailure(404)); });
    EXPECT_EQ(caught.status, 404u);
    EXPECT_EQ(utf8(caught.record.outcome), kStop);

    RequestEngineConfig quiet = config();
    // Null sinks are accepted. Two timeouts in Direct mode are retried, with the IPv4 fallback
    // taken on the first, and the third attempt succeeds.
    quiet.diagnosticSink = nullptr;
    quiet.progressSink = nullptr;
    RequestEngine silent(std::move(quiet));
    const Caught retried =
        run(silent, kManifest, [](unsigned int attempt, unsigned long long&, NetworkFailure&) {
            if (attempt < 3)
                fail(systemFailure(12002));
        });
    EXPECT_FALSE(retried.thrown);
    EXPECT_TRUE(gate->ipv4Failed.load());
}

}  // namespace
}  // namespace dorevodar

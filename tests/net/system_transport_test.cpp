// The system transport against the real TLS test server on 127.0.0.1 and ::1, and, in mode
// "system", through a real CONNECT proxy that the desktop's proxy environment names.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/patch_error.h"
#include "net/transports.h"
#include "net/system_proxy.h"
#include "support/failing_tls_setup.h"
#include "support/proxy_test_server.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace dorevodar {
namespace {

using testing::ScriptedResponse;
using testing::ServerKind;
using testing::utf8;

// Short aliases for the three connection modes that the tests assign to config.mode.
constexpr ConnectionMode kDirect = ConnectionMode::Direct;
constexpr ConnectionMode kSystem = ConnectionMode::System;
constexpr ConnectionMode kAuto = ConnectionMode::Auto;

// Stage text that fetch() passes to close() after a good read; the first test expects the record's
// stage to equal it.
const std::u16string kDone = u"内容接收完成";
// Expected actualPath texts. kPathDirect covers Direct and Auto mode. The two System texts
// separate a lookup that ended in a proxy, or has not settled, from one that resolved to direct.
// kPathProxyAuth appears whenever a 407 came back, even from the origin server itself.
const std::u16string kPathDirect = u"直连（本请求禁用 HTTP 代理）";
const std::u16string kPathSystem = u"跟随系统；实际路径尚未确认";
const std::u16string kPathSystemDirect = u"跟随系统；代理解析结果为直连";
const std::u16string kPathProxyAuth = u"代理（已收到代理认证响应）";
// Expected stage texts. Send covers connect, name and TLS failures, receive covers the wait for
// the head, response covers a status other than 200, and body covers reading after open() has
// returned.
const std::u16string kStageSend = u"发送 HTTPS 请求";
const std::u16string kStageReceive = u"接收 HTTPS 响应";
const std::u16string kStageResponse = u"读取 HTTP 响应";
const std::u16string kStageBody = u"读取下载内容";

// Address family of the loopback target, compared with the family the test server logs for each
// request.
enum class Family { kIpv4, kIpv6 };

// Returns the spelling the test server puts in a logged request's family field, so the two compare
// directly.
const char* familyName(Family family) {
    return family == Family::kIpv4 ? "ipv4" : "ipv6";
}

// Widens each byte to one char16_t, which is only right for ASCII; it is only given hosts, ports
// and paths.
std::u16string ascii(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// Every entry of a stage timing text is one of the stage names, "=", digits, "ms；".
void expectWellFormedTimings(const std::u16string& timings) {
    // An entry's name, the text before '=', must be one of these.
    static const std::vector<std::u16string> kNames = {u"名称解析",
                                                       u"解析后准备",
                                                       u"建立连接",
                                                       u"连接后准备（不单列 TLS）",
                                                       u"发送",
                                                       u"等待响应",
                                                       u"读取阶段（含本地写入）"};
    // Walks the text one entry at a time; rest loses one entry and its terminator on each pass.
    std::u16string rest = timings;
    while (!rest.empty()) {
        // A last entry without the "ms；" terminator fails this assert and stops the check.
        const std::size_t end = rest.find(u"ms；");
        ASSERT_NE(end, std::u16string::npos) << utf8(timings);
        const std::u16string entry = rest.substr(0, end);
        const std::size_t equals = entry.find(u'=');
        ASSERT_NE(equals, std::u16string::npos) << utf8(timings);
        EXPECT_NE(std::find(kNames.begin(), kNames.end(), entry.substr(0, equals)), kNames.end())
            << utf8(timings);
        const std::u16string number = entry.substr(equals + 1);
        EXPECT_FALSE(number.empty());
        EXPECT_EQ(number.find_first_not_of(u"0123456789"), std::u16string::npos) << utf8(timings);
        // Zero totals are expected to be left out of the text, so a bare "0" is refused, while a
        // value such as "05" still passes.
        EXPECT_NE(number, u"0") << "zero totals are left out: " << utf8(timings);
        // Skips the entry and the three char16_t units of "ms；", since the full-width semicolon is
        // a single unit. For example, "发送=12ms；等待响应=3ms；" leaves "等待响应=3ms；" after the first pass.
        rest = rest.substr(end + 3);
    }
}

// Each test gets a fresh config aimed at the shared TLS server, a proxy environment cleared of
// inherited values, and a cancel flag that every SystemRequest receives by address.
class SystemTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The server is shared by all tests, so it is reset before each one.
        server().reset();
        // The proxy environment is the test's to set; nothing inherited may leak in.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            // Every spelling, lower and upper case, is set to std::nullopt, so no proxy setting
            // from the shell can steer a request unless the test sets it.
            environment.set(name, std::nullopt);
        }
        // Hosts are listed as they appear in URLs, so IPv6 uses the bracketed form.
        // unresolvable.invalid is allowed so the name-failure case reaches the resolver instead of
        // being refused the way a host outside this list is.
        config.allowedHosts = {u"127.0.0.1", u"[::1]", u"localhost", u"unresolvable.invalid"};
        // Auto is the default; the system-mode tests switch to System.
        config.mode = kAuto;
        // Trusting the test CA is what lets the Valid server pass verification. The certificate
        // test clears this for one case.
        config.extraCaFile = server().caFile();
        // Generous default limits. Each timeout test lowers only the limit it exercises.
        config.resolveTimeoutMs = 10000;
        config.connectTimeoutMs = 5000;
        config.sendTimeoutMs = 5000;
        config.receiveTimeoutMs = 5000;
    }

    // Returns the process-wide instance, so every test talks to the same listening ports.
    static testing::TlsTestServer& server() { return testing::TlsTestServer::shared(); }

    static std::u16string urlOf(Family family, std::string_view path,
                                ServerKind kind = ServerKind::Valid) {
        const std::string host = family == Family::kIpv4 ? "127.0.0.1" : "[::1]";
        return ascii("https://" + host + ":" + std::to_string(server().port(kind))) + ascii(path);
    }

    // IPv6 runs only when the server also listens on ::1, so a machine without IPv6 still runs the
    // IPv4 half.
    std::vector<Family> families() const {
        if (server().hasIpv6())
            return {Family::kIpv4, Family::kIpv6};
        return {Family::kIpv4};
    }

    // Result of one good fetch: the body, the Content-Length as reported after open(), the
    // productive time filled in by readBody, and the record that close() fills in.
    struct Fetched {
        std::string body;
        std::optional<std::uint64_t> declaredLength;
        unsigned long long productiveMs = 0;
        NetworkFailure record;
    };

    // One whole attempt: open, read into memory, close.
    Fetched fetch(const std::u16string& url, std::uint64_t limit = 1 << 20,
                  std::uint64_t budgetMs = 60000) {
        SystemRequest request(url, config, &cancel, budgetMs);
        request.open();
        Fetched fetched;
        // Read right after open() returns, before any body byte is consumed.
        fetched.declaredLength = request.contentLength();
        const std::uint64_t length = request.readBody(
            [&](const unsigned char* data, unsigned int size, unsigned long long total) {
                fetched.body.append(reinterpret_cast<const char*>(data), size);
                // The third argument must be the total of all bytes delivered so far, which the
                // appended body length equals.
                EXPECT_EQ(total, fetched.body.size());
                // The hook lets a test act between blocks, for example to set cancel while the
                // body is still coming.
                if (onBodyBlock)
                    onBodyBlock();
            },
            limit, fetched.productiveMs);
        // readBody's return value must equal the number of bytes the sink received.
        EXPECT_EQ(length, fetched.body.size());
        request.close(kDone, fetched.record);
        return fetched;
    }

    // The NetworkError (or subclass) that `call` must throw.
    template <typename Error = NetworkError, typename Call>
    static std::optional<Error> errorOf(Call&& call) {
        try {
            call();
        } catch (const Error& error) {
            // Returned by value as Error, so a subclass caught as NetworkError loses its own
            // fields; the failure record remains readable.
            return error;
        } catch (const std::exception& other) {
            ADD_FAILURE() << "unexpected exception: " << other.what();
            return std::nullopt;
        }
        ADD_FAILURE() << "nothing was thrown";
        return std::nullopt;
    }

    template <typename Call>
    static std::optional<PatchError> patchErrorOf(Call&& call) {
        return errorOf<PatchError>(std::forward<Call>(call));
    }

    // Holds the proxy variables this test sets.
    testing::ScopedEnvironment environment;
    RequestEngineConfig config;
    std::function<void()> onBodyBlock;  // runs after each body block reached the sink
    // Passed by address into each SystemRequest. Tests set it before open(), from another thread,
    // or from inside the sink.
    std::atomic<bool> cancel{false};
};

// For each available family, one GET must return the body, fill every field of the success record,
// and reach the server as exactly one request with the expected request line, User-Agent and TLS
// version.
TEST_F(SystemTransportTest, FetchesOverIpv4AndIpv6AndRecordsTheConnection) {
    for (const Family family : families()) {
        SCOPED_TRACE(familyName(family));
        // Queues one response for the next request the server accepts.
        server().script({testing::okResponse("update bytes")});
        const Fetched fetched = fetch(urlOf(family, "/files/a.bin?pair=1"));
        EXPECT_EQ(fetched.body, "update bytes");
        // 12 is the length of "update bytes", taken from the response's Content-Length.
        EXPECT_EQ(fetched.declaredLength, 12u);

        const NetworkFailure& record = fetched.record;
        EXPECT_EQ(record.stage, kDone);
        // host keeps the URL's brackets, while connectionAddress below holds the bare address.
        EXPECT_EQ(record.host, family == Family::kIpv4 ? u"127.0.0.1" : u"[::1]");
        EXPECT_EQ(record.systemError, 0u);
        EXPECT_EQ(record.securityFlags, 0u);
        EXPECT_EQ(record.componentError, 0u);
        // Auto mode with the proxy variables cleared goes direct.
        EXPECT_EQ(record.actualPath, kPathDirect);
        EXPECT_EQ(record.addressPolicy, u"系统选择（代理模式下可能是代理地址）");
        EXPECT_EQ(record.connectionAddress, family == Family::kIpv4 ? u"127.0.0.1" : u"::1");
        EXPECT_EQ(record.component, u"libcurl/OpenSSL");
        // The last observation is the phase entered last, the body read, even though the read
        // finished.
        EXPECT_EQ(record.lastObservation, u"正在读取下载内容");
        expectWellFormedTimings(record.stageTimings);

        // Taking the requests empties the server's log, so each pass of the loop sees only its own
        // request.
        const auto requests = server().takeRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].family, familyName(family));
        EXPECT_TRUE(requests[0].head.starts_with("GET /files/a.bin?pair=1 HTTP/1.1\r\n"))
            << requests[0].head;
        EXPECT_NE(requests[0].head.find("User-Agent: Tollane\r\n"), std::string::npos);
        // Either TLS 1.2 or 1.3 is accepted, depending on what the two ends negotiate.
        EXPECT_TRUE(requests[0].tlsVersion == "TLSv1.2" || requests[0].tlsVersion == "TLSv1.3")
            << requests[0].tlsVersion;
    }
}

// localhost may resolve to either loopback family, so either connection address is accepted.
TEST_F(SystemTransportTest, LocalhostReachesTheServerOnEitherFamily) {
    server().script({testing::okResponse("x")});
    const Fetched fetched =
        fetch(ascii("https://localhost:" + std::to_string(server().port()) + "/x"));
    EXPECT_EQ(fetched.body, "x");
    EXPECT_TRUE(fetched.record.connectionAddress == u"127.0.0.1" ||
                fetched.record.connectionAddress == u"::1")
        << utf8(fetched.record.connectionAddress);
}

TEST_F(SystemTransportTest, AcceptsResponsesWithinTheRules) {
    // "X-Fill: " is 8 characters and is followed by 16374 'a's. With CRLF that makes 16384, the
    // largest line accepted; the refusal test uses one byte more.
    const std::string fullLine = "X-Fill: " + std::string(16384 - 10, 'a');  // + CRLF = 16384
    struct Case {
        const char* name;
        ScriptedResponse response;
        std::string body;
        std::uint64_t limit;
    };
    // Each case must come back intact. text/html inside a parameter does not count as a web page.
    // The limit is inclusive. One length sent twice is fine. Without a length, the body runs until
    // the server closes. A 100 head and its Content-Length of 99 are skipped in favour of the 200
    // head.
    const std::vector<Case> cases = {
        {"empty body", testing::okResponse(""), "", 10},
        {"no content type", testing::okResponse("abc", ""), "abc", 10},
        {"html later in the type", testing::okResponse("abc", "application/x; q=text/html"), "abc",
         10},
        {"body exactly at the limit", testing::okResponse("0123456789"), "0123456789", 10},
        {"same length declared twice",
         ScriptedResponse().send(
             testing::httpHead(200, {"Content-Length: 3", "Content-Length: 3"}) + "abc"),
         "abc", 10},
        {"no length, body until close", ScriptedResponse().send(testing::httpHead(200) + "abc"),
         "abc", 10},
        {"header line of the largest size",
         ScriptedResponse().send(testing::httpHead(200, {"Content-Length: 1", fullLine}) + "z"),
         "z", 10},
        {"interim response first",
         ScriptedResponse().send(testing::httpHead(100, {"Content-Length: 99"}) +
                                 testing::httpHead(200, {"Content-Length: 2"}) + "ok"),
         "ok", 10},
    };
    // Each case scripts a single response and fetches once with that case's limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().script({c.response});
        EXPECT_EQ(fetch(urlOf(Family::kIpv4, "/f"), c.limit).body, c.body);
    }
}

TEST_F(SystemTransportTest, RefusesResponsesThatBreakTheRules) {
    // 8 + 16375 + 2 makes 16385 bytes, one over the largest line that the accepting test shows
    // passing.
    const std::string longLine = "X-Fill: " + std::string(16384 - 9, 'a');  // + CRLF = 16385
    struct Case {
        const char* name;
        ScriptedResponse response;
        std::uint64_t limit;
        std::string message;
        std::u16string code;
    };
    // Message texts shared by several cases below.
    const std::string html = "下载服务器返回了网页而不是更新文件，可能需要网络登录或发布地址有误。";
    const std::string badLength = "CDN 文件长度响应无效，已停止下载。";
    // HTML is detected regardless of case and parameters. Lengths that are malformed, overflow 64
    // bits (2^64 here), or disagree are refused. The five header lines stay under the line limit
    // each but total over 65,600 bytes. A short body carries its own code, and a body of 101 bytes
    // over a limit of 100 carries an empty code.
    const std::vector<Case> cases = {
        {"html with charset", testing::okResponse("<p>", "text/html; charset=utf-8"), 100, html,
         u"DL-CONTENT"},
        {"html in capitals", testing::okResponse("<p>", "TEXT/HTML"), 100, html, u"DL-CONTENT"},
        {"length not a number",
         ScriptedResponse().send(testing::httpHead(200, {"Content-Length: 12x"}) + "abc"), 100,
         badLength, u"DL-CONTENT"},
        {"length beyond 64 bits",
         ScriptedResponse().send(testing::httpHead(200, {"Content-Length: 18446744073709551616"})),
         100, badLength, u"DL-CONTENT"},
        {"two different lengths",
         ScriptedResponse().send(
             testing::httpHead(200, {"Content-Length: 3", "Content-Length: 4"}) + "abc"),
         100, badLength, u"DL-CONTENT"},
        {"header line too long",
         ScriptedResponse().send(testing::httpHead(200, {"Content-Length: 1", longLine}) + "z"),
         100, "服务器响应头超过允许大小。", u"DL-CONTENT"},
        {"header block too large",
         ScriptedResponse().send(testing::httpHead(
             200, {"Content-Length: 1", "A: " + std::string(16000, 'a'),
                   "B: " + std::string(16000, 'b'), "C: " + std::string(16000, 'c'),
                   "D: " + std::string(16000, 'd'), "E: " + std::string(1600, 'e')})),
         100, "服务器响应头超过允许大小。", u"DL-CONTENT"},
        {"body shorter than declared",
         ScriptedResponse().send(testing::httpHead(200, {"Content-Length: 10"}) + "abc"), 100,
         "下载内容不完整，实际长度与服务器声明不一致，请重试。", u"DL-I001"},
        {"body over the limit", testing::okResponse(std::string(101, 'x')), 100,
         "CDN 对象超过允许大小。", u""},
    };
    // Each case scripts its response and compares both the message and the diagnostic code of the
    // refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().script({c.response});
        const auto error = patchErrorOf([&] { fetch(urlOf(Family::kIpv4, "/f"), c.limit); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->what(), c.message);
        EXPECT_EQ(error->diagnosticCode, c.code);
    }
}

TEST_F(SystemTransportTest, StatusOtherThan200EndsAsHttpStatusError) {
    // The redirect points back at the same server, so following it would show up as a second
    // logged request.
    const std::string redirect =
        "Location: https://127.0.0.1:" + std::to_string(server().port()) + "/elsewhere";
    struct Case {
        const char* name;
        ScriptedResponse response;
        std::uint32_t status;
        std::uint64_t waitSeconds;
        bool waitFlag;
        std::u16string path;
    };
    // Retry-After of 120 gives a wait of 120 with the flag set. A date already past gives 0
    // seconds but still sets the flag. "soon" is not understood, so the flag stays clear. A 407
    // sent by the origin itself is still labelled with the proxy-authentication path.
    const std::vector<Case> cases = {
        {"404 with an html page",
         testing::statusResponse(404, {"Content-Type: text/html"}, "<html>gone</html>"), 404, 0,
         false, kPathDirect},
        {"302 is not followed", testing::statusResponse(302, {redirect}), 302, 0, false,
         kPathDirect},
        {"503 with seconds", testing::statusResponse(503, {"Retry-After: 120"}), 503, 120, true,
         kPathDirect},
        {"429 with a past date",
         testing::statusResponse(429, {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT"}), 429, 0, true,
         kPathDirect},
        {"503 with a wait not understood", testing::statusResponse(503, {"Retry-After: soon"}), 503,
         0, false, kPathDirect},
        {"407 from the server", testing::statusResponse(407), 407, 0, false, kPathProxyAuth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().script({c.response});
        const auto error =
            errorOf<HttpStatusError>([&] { fetch(urlOf(Family::kIpv4, "/manifest.json")); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status, c.status);
        const NetworkFailure& f = error->failure;
        EXPECT_EQ(f.httpStatus, c.status);
        EXPECT_EQ(f.systemError, 0u);
        // Every status error is reported at the response stage, with the observation that the
        // request was waiting for a response.
        EXPECT_EQ(f.stage, kStageResponse);
        EXPECT_EQ(f.serverWaitSeconds, c.waitSeconds);
        EXPECT_EQ(f.serverWaitFlag, c.waitFlag);
        EXPECT_EQ(f.actualPath, c.path);
        EXPECT_EQ(f.lastObservation, u"正在等待响应");
        EXPECT_EQ(f.connectionAddress, u"") << "taken while the request is open";
        EXPECT_EQ(server().takeRequests().size(), 1u) << "no redirect followed, no retry";
    }
}

// Each bad certificate, on each family, must fail with the one shared systemError, the case's
// security flags, a non-zero library error, and the address already connected.
TEST_F(SystemTransportTest, CertificateFailuresCarryTheirSecurityFlags) {
    struct Case {
        const char* name;
        ServerKind kind;
        bool trustTestCa;
        std::uint32_t flags;
    };
    // Expired and not-yet-valid share a flag. The last case uses the valid server with the test CA
    // no longer trusted, so it gets the same flag as an unknown issuer.
    const std::vector<Case> cases = {
        {"expired", ServerKind::Expired, true, 0x20},
        {"not yet valid", ServerKind::NotYetValid, true, 0x20},
        {"wrong host", ServerKind::WrongHost, true, 0x10},
        {"unknown issuer", ServerKind::Untrusted, true, 0x8},
        {"test CA not trusted", ServerKind::Valid, false, 0x8},
    };
    for (const Family family : families()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(familyName(family)) + " " + c.name);
            // Only the last case clears the extra CA file, and the next pass sets it again.
            config.extraCaFile = c.trustTestCa ? server().caFile() : "";
            const auto error = errorOf([&] { fetch(urlOf(family, "/f", c.kind)); });
            ASSERT_TRUE(error);
            const NetworkFailure& f = error->failure;
            EXPECT_EQ(f.systemError, 12175u);
            EXPECT_EQ(f.securityFlags, c.flags);
            // componentError holds the underlying library's own error code; only its being
            // non-zero is checked.
            EXPECT_NE(f.componentError, 0u);
            EXPECT_EQ(f.stage, kStageSend);
            EXPECT_EQ(f.lastObservation, u"底层连接已建立；不能据此确认 TLS 验证通过");
            // The TCP connection was made before verification failed, so the address is already
            // known.
            EXPECT_EQ(f.connectionAddress, family == Family::kIpv4 ? u"127.0.0.1" : u"::1");
            EXPECT_EQ(f.component, u"libcurl/OpenSSL");
            expectWellFormedTimings(f.stageTimings);
        }
    }
}

TEST_F(SystemTransportTest, NetworkFailuresMapOntoCompatibleCodes) {
    // Short limits only where the case waits for them: a TLS handshake under the sanitizers may
    // itself take a few hundred milliseconds.
    config.receiveTimeoutMs = 600;
    struct Case {
        const char* name;
        std::uint32_t sendLimitMs;
        std::u16string url;
        std::optional<ScriptedResponse> response;
        std::uint32_t systemError;
        std::u16string stage;
        std::u16string observation;
    };
    // Nothing listening, a name that does not resolve, a server silent through the TLS handshake,
    // and no response head each fail before open() returns. A reset or a stall after three of 100
    // body bytes fails in the body stage. The pauses of 3000 ms exceed the 600 ms receive limit.
    const std::vector<Case> cases = {
        {"nothing listens", 5000, urlOf(Family::kIpv4, "/f", ServerKind::Closed), std::nullopt,
         12029, kStageSend, u"正在建立连接"},
        {"name does not resolve", 5000, u"https://unresolvable.invalid/f", std::nullopt, 12007,
         kStageSend, u"正在解析名称（代理模式下解析对象尚未确认）"},
        {"no TLS handshake", 300, urlOf(Family::kIpv4, "/f", ServerKind::Silent), std::nullopt,
         12002, kStageSend, u"底层连接已建立；不能据此确认 TLS 验证通过"},
        {"no response", 5000, urlOf(Family::kIpv4, "/f"), ScriptedResponse().pause(3000), 12002,
         kStageReceive, u"正在等待响应"},
        {"connection reset in the body", 5000, urlOf(Family::kIpv4, "/f"),
         // The pause lets the head arrive first: a reset can discard data not yet read.
         ScriptedResponse()
             .send(testing::httpHead(200, {"Content-Length: 100"}) + "abc")
             .pause(200)
             .reset(),
         12030, kStageBody, u"正在读取下载内容"},
        {"body stalls", 5000, urlOf(Family::kIpv4, "/f"),
         ScriptedResponse()
             .send(testing::httpHead(200, {"Content-Length: 100"}) + "abc")
             .pause(3000),
         12002, kStageBody, u"正在读取下载内容"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the silent-handshake case shortens the send limit, which shows that this limit also
        // bounds the TLS handshake.
        config.sendTimeoutMs = c.sendLimitMs;
        // Cases that need no response have none scripted, since their server kind or name never
        // produces one.
        if (c.response)
            server().script({*c.response});
        const auto error = errorOf([&] { fetch(c.url); });
        ASSERT_TRUE(error);
        const NetworkFailure& f = error->failure;
        EXPECT_EQ(f.systemError, c.systemError);
        EXPECT_EQ(f.stage, c.stage);
        EXPECT_EQ(f.lastObservation, c.observation);
        EXPECT_EQ(f.securityFlags, 0u);
        EXPECT_EQ(f.httpStatus, 0u);
        EXPECT_NE(f.componentError, 0u);
        // Even failed attempts in Auto mode with no proxy variables report the direct path.
        EXPECT_EQ(f.actualPath, kPathDirect);
        expectWellFormedTimings(f.stageTimings);
    }
}

TEST_F(SystemTransportTest, OpenReturnsOnTheHeadersBeforeAnyBodyByte) {
    // The body only follows after longer than the receive limit: open() must not wait for it,
    // and reading it then runs into the limit.
    config.receiveTimeoutMs = 400;
    // The head arrives at once, then the server waits 2500 ms, more than the 400 ms limit, before
    // sending the four body bytes.
    server().script({ScriptedResponse()
                         .send(testing::httpHead(200, {"Content-Length: 4"}))
                         .pause(2500)
                         .send("body")});
    SystemRequest request(urlOf(Family::kIpv4, "/f"), config, &cancel, 60000);
    request.open();
    // The declared length is already known from the head alone.
    EXPECT_EQ(request.contentLength(), 4u);
    unsigned long long productive = 0;
    std::size_t delivered = 0;
    const auto error = errorOf([&] {
        request.readBody(
            [&](const unsigned char*, unsigned int size, unsigned long long) { delivered += size; },
            100, productive);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->failure.systemError, 12002u);
    EXPECT_EQ(error->failure.stage, kStageBody);
    // The connection address was recorded by the time open() returned, so the failure carries it.
    EXPECT_EQ(error->failure.connectionAddress, u"127.0.0.1");
    // The read phase's time is listed even though that phase failed.
    EXPECT_NE(error->failure.stageTimings.find(u"读取阶段（含本地写入）="), std::u16string::npos);
    // The sink was never called, since no body byte arrived before the limit.
    EXPECT_EQ(delivered, 0u);
}

TEST_F(SystemTransportTest, BudgetBoundsWaitingButNotASteadyBody) {
    // Room for a handshake under the sanitizers; the server's waits are well beyond it.
    constexpr std::uint64_t kBudgetMs = 1000;
    // The receive limit of 5000 ms exceeds the server's 3000 ms waits, so only the 1000 ms budget
    // can end the first two cases.
    config.receiveTimeoutMs = 5000;
    {
        SCOPED_TRACE("server silent beyond the budget");
        // No head arrives within the budget, so the attempt ends at the receive stage.
        server().script({ScriptedResponse().pause(3000)});
        const auto error = errorOf([&] { fetch(urlOf(Family::kIpv4, "/f"), 100, kBudgetMs); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->failure.systemError, 12002u);
        EXPECT_EQ(error->failure.stage, kStageReceive);
    }
    {
        SCOPED_TRACE("body stalls beyond the budget");
        // Three bytes arrive, then a silence longer than the budget, so the attempt ends at the
        // body stage.
        server().script({ScriptedResponse()
                             .send(testing::httpHead(200, {"Content-Length: 10"}) + "abc")
                             .pause(3000)
                             .send("defghij")});
        const auto error = errorOf([&] { fetch(urlOf(Family::kIpv4, "/f"), 100, kBudgetMs); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->failure.systemError, 12002u);
        EXPECT_EQ(error->failure.stage, kStageBody);
    }
    {
        SCOPED_TRACE("slow but steady body, longer than the budget");
        // Six pieces of "ab", 12 bytes to match the declared length, are spread out so the whole
        // body takes longer than the budget. It still succeeds because data keeps arriving.
        server().script({ScriptedResponse()
                             .send(testing::httpHead(200, {"Content-Length: 12"}))
                             .trickle("ab", 6, 300)});
        const Fetched fetched = fetch(urlOf(Family::kIpv4, "/f"), 100, kBudgetMs);
        EXPECT_EQ(fetched.body, "abababababab");
        // Time spent receiving the body counts as productive.
        EXPECT_GT(fetched.productiveMs, 0u);
    }
}

TEST_F(SystemTransportTest, CancellationEndsEachPhaseWith12017) {
    enum class When { kBeforeOpen, kAfterDelay, kInTheSink };
    struct Case {
        const char* name;
        ServerKind kind;
        std::optional<ScriptedResponse> response;
        When when;
        std::u16string stage;
    };
    // Cancel set before open() reports the stage named after proxy configuration. Later cancels
    // report the phase they hit: the handshake, the wait for a head, or a body that has no length
    // and keeps coming.
    const std::vector<Case> cases = {
        {"before the request", ServerKind::Valid, std::nullopt, When::kBeforeOpen,
         u"代理配置后取消"},
        {"during the TLS handshake", ServerKind::Silent, std::nullopt, When::kAfterDelay,
         kStageSend},
        {"waiting for the response", ServerKind::Valid, ScriptedResponse().pause(6000),
         When::kAfterDelay, kStageReceive},
        {"reading the body", ServerKind::Valid,
         ScriptedResponse().send(testing::httpHead(200)).endless(1000, 20), When::kInTheSink,
         kStageBody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reassigned on every case, since an earlier case leaves cancel set.
        cancel = c.when == When::kBeforeOpen;
        onBodyBlock = nullptr;
        if (c.when == When::kInTheSink)
            onBodyBlock = [this] { cancel = true; };
        if (c.response)
            server().script({*c.response});
        std::thread canceller;
        if (c.when == When::kAfterDelay) {
            // Long enough for a handshake to finish even under the sanitizers, far shorter
            // than the server's silence.
            canceller = std::thread([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                cancel = true;
            });
        }
        // A limit of 1 << 30 ensures the endless body is ended by the cancel, not by the size
        // limit.
        const auto error = errorOf([&] { fetch(urlOf(Family::kIpv4, "/f", c.kind), 1 << 30); });
        // Joined before the asserts, because an ASSERT return would otherwise destroy a joinable
        // std::thread, which calls std::terminate.
        if (canceller.joinable())
            canceller.join();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->failure.systemError, 12017u);
        EXPECT_EQ(error->failure.stage, c.stage);
        if (c.when == When::kBeforeOpen) {
            // A cancel before open() means the server never saw a request.
            EXPECT_TRUE(server().takeRequests().empty());
        }
        // Empties the log so the next case starts clean.
        server().takeRequests();
    }
}

TEST_F(SystemTransportTest, SinkFailurePassesUnchanged) {
    server().script({testing::okResponse("abc")});
    SystemRequest request(urlOf(Family::kIpv4, "/f"), config, &cancel, 60000);
    request.open();
    unsigned long long productive = 0;
    const auto error = patchErrorOf([&] {
        request.readBody(
            [](const unsigned char*, unsigned int, unsigned long long) {
                // The sink's own PatchError must come out of readBody with its message and code
                // unchanged.
                throw PatchError("磁盘空间不足，请释放游戏所在磁盘的空间后重试。", u"DL-D001");
            },
            100, productive);
    });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "磁盘空间不足，请释放游戏所在磁盘的空间后重试。");
    EXPECT_EQ(error->diagnosticCode, u"DL-D001");
}

// With the object's size given, bytes past it reach the sink in a block of their own, however the
// server's packets fall: a sink that refuses the excess (the staging file's) keeps the object.
TEST_F(SystemTransportTest, BytesPastTheObjectsSizeReachTheSinkInABlockOfTheirOwn) {
    // No Content-Length, and eleven bytes sent in one piece.
    testing::ScriptedResponse undeclared;
    undeclared.send(testing::httpHead(200) + "0123456789X");  // one packet
    server().script({undeclared});
    SystemRequest request(urlOf(Family::kIpv4, "/f"), config, &cancel, 60000);
    // Gives the object's size as 10 before open(), which is what makes readBody deliver bytes past
    // 10 in a separate block.
    request.requestRest(0, 10);
    request.open();
    std::string kept;
    unsigned long long productive = 0;
    const auto error = patchErrorOf([&] {
        request.readBody(
            [&](const unsigned char* data, unsigned int size, unsigned long long total) {
                // Only the block that pushes the total past 10 throws. The first block ends at a
                // total of 10 and is kept as "0123456789"; the block holding "X" reaches 11 and
                // throws, so nothing past ten bytes is kept.
                if (total > 10)
                    throw PatchError("CDN 文件超过签名清单规定的大小。", u"DL-I001");
                kept.append(reinterpret_cast<const char*>(data), size);
            },
            UINT64_MAX, productive);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->diagnosticCode, u"DL-I001");
    EXPECT_EQ(kept, "0123456789");
}

TEST_F(SystemTransportTest, ReadingBeforeASuccessfulOpenIsRefused) {
    // open() is never called, so readBody must refuse with a PatchError rather than read.
    SystemRequest request(urlOf(Family::kIpv4, "/f"), config, &cancel, 60000);
    unsigned long long productive = 0;
    const auto error = patchErrorOf([&] {
        request.readBody([](const unsigned char*, unsigned int, unsigned long long) {}, 100,
                         productive);
    });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "下载响应尚未通过检查。");
}

TEST_F(SystemTransportTest, FailureInsideTheTlsSetUpFailsTheRequestCleanly) {
    // While `failing` exists the TLS set-up step fails. The request must end like a certificate
    // failure but with no security flags, and the library code is given in the comment.
    const testing::FailingTlsSetUp failing;
    // Answers any connection, so whether one arrives is visible in the log.
    server().setDefault(testing::okResponse("never"));
    const auto error = errorOf([&] { fetch(urlOf(Family::kIpv4, "/f")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->failure.systemError, 12175u);
    EXPECT_EQ(error->failure.componentError, 58u);  // CURLE_SSL_CERTPROBLEM
    EXPECT_EQ(error->failure.securityFlags, 0u);
    EXPECT_EQ(error->failure.stage, kStageSend);
    // TCP had connected before the TLS set-up failed.
    EXPECT_EQ(error->failure.connectionAddress, u"127.0.0.1");
    for (const auto& request : server().takeRequests())
        EXPECT_TRUE(request.head.empty());
}

TEST_F(SystemTransportTest, AddressOutsideTheAllowedHostsIsRefusedBeforeConnecting) {
    config.allowedHosts = {u"cdn.example"};
    SystemRequest request(urlOf(Family::kIpv4, "/f"), config, &cancel, 60000);
    EXPECT_TRUE(patchErrorOf([&] { request.open(); }));
    EXPECT_TRUE(server().takeRequests().empty());
}

// --- mode "system": the desktop's proxy ----------------------------------------------------

TEST_F(SystemTransportTest, SystemModeTunnelsThroughTheConfiguredProxy) {
    // A local CONNECT proxy, named through https_proxy, as the only proxy setting.
    testing::ProxyTestServer proxy;
    environment.set("https_proxy", proxy.url());
    config.mode = kSystem;
    // Through the proxy the target's family is the proxy's business: an IPv6 target is reached
    // over an IPv4 connection to the proxy.
    const Family target = server().hasIpv6() ? Family::kIpv6 : Family::kIpv4;
    server().script({testing::okResponse("via proxy")});
    const Fetched fetched = fetch(urlOf(target, "/f"));
    EXPECT_EQ(fetched.body, "via proxy");
    // Through a proxy the path stays "not yet confirmed", unlike the system-direct text.
    EXPECT_EQ(fetched.record.actualPath, kPathSystem);
    // The connection address is the proxy's, even for an IPv6 target.
    EXPECT_EQ(fetched.record.connectionAddress, u"127.0.0.1");
    const auto requests = server().takeRequests();
    ASSERT_EQ(requests.size(), 1u);
    // The server logs the family of the proxy's onward connection, which matches the target.
    EXPECT_EQ(requests[0].family, familyName(target));
    EXPECT_TRUE(requests[0].head.starts_with("GET /f HTTP/1.1\r\n")) << requests[0].head;
    // A CONNECT line in the proxy's log shows the request was tunnelled through it.
    EXPECT_NE(proxy.log().find("): CONNECT "), std::string::npos) << proxy.log();
}

TEST_F(SystemTransportTest, SystemModeGoesDirectWhenTheDesktopSaysSo) {
    testing::ProxyTestServer proxy;
    struct Case {
        const char* name;
        std::optional<std::string> httpsProxy;
        std::optional<std::string> noProxy;
    };
    const std::vector<Case> cases = {
        {"no proxy configured", std::nullopt, std::nullopt},
        {"host excluded from the proxy", proxy.url(), std::string("127.0.0.1,localhost")},
    };
    config.mode = kSystem;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        environment.set("https_proxy", c.httpsProxy);
        environment.set("no_proxy", c.noProxy);
        server().script({testing::okResponse("direct")});
        const Fetched fetched = fetch(urlOf(Family::kIpv4, "/f"));
        EXPECT_EQ(fetched.body, "direct");
        EXPECT_EQ(fetched.record.actualPath, kPathSystemDirect);
        EXPECT_EQ(fetched.record.connectionAddress, u"127.0.0.1");
        server().takeRequests();
    }
    // Neither case may have asked the proxy for a tunnel.
    EXPECT_EQ(proxy.log().find("): CONNECT "), std::string::npos) << proxy.log();
}

TEST_F(SystemTransportTest, OtherModesIgnoreTheProxyEnvironment) {
    // libcurl would take a proxy from these variables by itself; nothing listens there.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
    environment.set("https_proxy", nowhere);
    environment.set("HTTPS_PROXY", nowhere);
    environment.set("all_proxy", nowhere);
    // Direct and Auto must both go direct despite the three variables.
    for (const ConnectionMode mode : {kDirect, kAuto}) {
        SCOPED_TRACE(mode);
        config.mode = mode;
        server().script({testing::okResponse("direct")});
        const Fetched fetched = fetch(urlOf(Family::kIpv4, "/f"));
        EXPECT_EQ(fetched.body, "direct");
        EXPECT_EQ(fetched.record.actualPath, kPathDirect);
        server().takeRequests();
    }
}

TEST_F(SystemTransportTest, ProxyAskingForAuthenticationEndsAs407) {
    // A proxy that demands the user and password given to it here.
    testing::ProxyTestServer proxy("updater", "s3cret");
    config.mode = kSystem;
    {
        SCOPED_TRACE("without credentials");
        // url(false) leaves the credentials out. The proxy's 407 must surface as an
        // HttpStatusError with no systemError.
        environment.set("https_proxy", proxy.url(false));
        const auto error = errorOf<HttpStatusError>([&] { fetch(urlOf(Family::kIpv4, "/f")); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status, 407u);
        EXPECT_EQ(error->failure.httpStatus, 407u);
        EXPECT_EQ(error->failure.systemError, 0u);
        EXPECT_EQ(error->failure.stage, kStageResponse);
        EXPECT_EQ(error->failure.actualPath, kPathProxyAuth);
        EXPECT_TRUE(server().takeRequests().empty()) << "the tunnel was never opened";
    }
    {
        SCOPED_TRACE("with the credentials in the proxy address");
        // url(true) puts the credentials in the proxy address, and the tunnel then succeeds.
        environment.set("https_proxy", proxy.url(true));
        server().script({testing::okResponse("authorised")});
        EXPECT_EQ(fetch(urlOf(Family::kIpv4, "/f")).body, "authorised");
        server().takeRequests();
    }
}

TEST_F(SystemTransportTest, ProxyRefusingTheTunnelEndsOnItsStatus) {
    config.mode = kSystem;
    struct Case {
        const char* name;
        std::string answer;
        std::uint32_t status;
        std::uint64_t waitSeconds;
        bool waitFlag;
        std::u16string path;
    };
    // The 407 carries a Retry-After of 77, which must reach the failure record. The 502 has no
    // wait and keeps the unconfirmed system path, not the proxy-authentication one.
    const std::vector<Case> cases = {
        {"407 with a wait",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
         "realm=\"x\"\r\nRetry-After: 77\r\nContent-Length: 0\r\n\r\n",
         407, 77, true, kPathProxyAuth},
        {"502 from the proxy", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", 502, 0,
         false, kPathSystem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Answers any CONNECT with the case's fixed response and records what it received.
        testing::CannedProxy proxy(c.answer);
        environment.set("https_proxy", proxy.url());
        const auto error = errorOf<HttpStatusError>([&] { fetch(urlOf(Family::kIpv4, "/f")); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status, c.status);
        EXPECT_EQ(error->failure.systemError, 0u);
        EXPECT_EQ(error->failure.stage, kStageResponse);
        EXPECT_EQ(error->failure.serverWaitSeconds, c.waitSeconds);
        EXPECT_EQ(error->failure.serverWaitFlag, c.waitFlag);
        EXPECT_EQ(error->failure.actualPath, c.path);
        // Exactly one CONNECT, naming the target as host:port.
        const auto requests = proxy.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].starts_with("CONNECT 127.0.0.1:" + std::to_string(server().port()) +
                                            " HTTP/1.1\r\n"))
            << requests[0];
    }
    // The origin server was never reached in either case.
    EXPECT_TRUE(server().takeRequests().empty());
}

TEST_F(SystemTransportTest, UnreachableOrUnusableProxyFailsTheAttempt) {
    config.mode = kSystem;
    {
        SCOPED_TRACE("proxy not listening");
        environment.set("https_proxy",
                        "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()));
        const auto error = errorOf([&] { fetch(urlOf(Family::kIpv4, "/f")); });
        ASSERT_TRUE(error);
        // A proxy that does not listen fails like an origin that does not listen, at the send
        // stage.
        EXPECT_EQ(error->failure.systemError, 12029u);
        EXPECT_EQ(error->failure.stage, kStageSend);
        EXPECT_EQ(error->failure.actualPath, kPathSystem);
    }
    {
        SCOPED_TRACE("proxy of a kind that cannot carry HTTPS");
        // An ftp proxy cannot carry HTTPS, so the attempt fails at the proxy-resolution stage with
        // its own code, before any connection.
        environment.set("https_proxy", "ftp://127.0.0.1:21");
        const auto error = errorOf([&] { fetch(urlOf(Family::kIpv4, "/f")); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->failure.systemError, 12166u);
        EXPECT_EQ(error->failure.stage, u"解析系统自动代理");
        EXPECT_EQ(error->failure.httpStatus, 0u);
    }
    EXPECT_TRUE(server().takeRequests().empty());
}

// The threads of this process.
std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// A proxy lookup through a script address that never answers must hit the budget on every attempt,
// yet stay one single background lookup that later attempts wait on.
TEST_F(SystemTransportTest, HangingProxyLookupIsNeverStartedTwice) {
    config.mode = kSystem;
    constexpr std::uint64_t kBudgetMs = 300;
    // Serves the script address. Its connection counter shows how many lookups reached it, and
    // reset() removes it.
    std::optional<testing::SilentServer> script(std::in_place);
    environment.set("https_proxy",
                    "pac+http://127.0.0.1:" + std::to_string(script->port()) + "/proxy.pac");
    // Baseline for the thread check further down.
    const std::size_t threadsBefore = threadCount();
    // With a 300 ms budget, each attempt gives up with the timeout code at the proxy-resolution
    // stage, still on the unconfirmed system path.
    const auto expectGivenUpAtTheDeadline = [&] {
        const auto error = errorOf([&] { fetch(urlOf(Family::kIpv4, "/f"), 100, kBudgetMs); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->failure.systemError, 12002u);
        EXPECT_EQ(error->failure.stage, u"解析系统自动代理");
        EXPECT_EQ(error->failure.actualPath, kPathSystem);
    };
    expectGivenUpAtTheDeadline();
    // The lookup goes on after the attempt gave up; it has reached the script server.
    for (int i = 0; i < 200 && script->connections() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(script->connections(), 1u);

    // Three more attempts, each of which hits the deadline again.
    for (int i = 0; i < 3; ++i)
        expectGivenUpAtTheDeadline();
    // Still one connection: none of the three started a lookup of its own.
    EXPECT_EQ(script->connections(), 1u);
    // Only the one lookup still hangs; the later attempts waited for it instead of starting
    // lookups of their own.
    EXPECT_LE(threadCount(), threadsBefore + 1);

    // The script server goes away, so the hanging lookup ends. An attempt for another address
    // waits for it, then asks for the current configuration, which now says direct.
    environment.set("https_proxy", std::nullopt);
    script.reset();
    server().script({testing::okResponse("direct")});
    // A different path from the earlier attempts; it must now succeed directly.
    const Fetched fetched = fetch(urlOf(Family::kIpv4, "/after"));
    EXPECT_EQ(fetched.body, "direct");
    EXPECT_EQ(fetched.record.actualPath, kPathSystemDirect);
    // Exactly one request reaches the server after the lookup has ended.
    EXPECT_EQ(server().takeRequests().size(), 1u);
}

// chooseSystemProxy goes through the desktop's answers in order and takes the first one it can
// use.
TEST(SystemProxyChoice, FirstUsableAnswerWins) {
    using Kind = SystemProxy::Kind;
    struct Case {
        std::vector<std::string> answers;
        Kind kind;
        std::string proxyUrl;
    };
    // An empty list is unavailable. Schemes are lowercased, credentials are kept, and socks
    // becomes socks5. An ftp answer is skipped in favour of the next answer. An https proxy, a
    // missing host, trailing text or garbage is unusable, and the raw answer is kept as proxyUrl.
    const std::vector<Case> cases = {
        {{}, Kind::kUnavailable, ""},
        {{"direct://"}, Kind::kDirect, ""},
        {{"http://proxy.lan:3128", "direct://"}, Kind::kProxy, "http://proxy.lan:3128"},
        {{"HTTP://u:p@proxy.lan:8080"}, Kind::kProxy, "http://u:p@proxy.lan:8080"},
        {{"socks://s.lan:1080"}, Kind::kProxy, "socks5://s.lan:1080"},
        {{"socks4://s.lan:1080"}, Kind::kProxy, "socks4://s.lan:1080"},
        {{"ftp://f.lan:21", "direct://"}, Kind::kDirect, ""},
        {{"ftp://f.lan:21", "http://p.lan:1"}, Kind::kProxy, "http://p.lan:1"},
        {{"https://p.lan:443"}, Kind::kUnusable, "https://p.lan:443"},
        {{"http://"}, Kind::kUnusable, "http://"},
        {{"http://p.lan:1 x"}, Kind::kUnusable, "http://p.lan:1 x"},
        {{"garbage"}, Kind::kUnusable, "garbage"},
    };
    for (const Case& c : cases) {
        const SystemProxy choice = chooseSystemProxy(c.answers);
        // Labels a mismatch with the first answer, or "(none)" for the empty list.
        EXPECT_EQ(choice.kind, c.kind) << (c.answers.empty() ? "(none)" : c.answers.front());
        EXPECT_EQ(choice.proxyUrl, c.proxyUrl);
    }
}

}  // namespace
}  // namespace dorevodar

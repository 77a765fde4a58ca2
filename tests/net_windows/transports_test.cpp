// Both Windows transports (WinHTTP, and libcurl with Schannel) against the real TLS test server
// on 127.0.0.1 and ::1. The run's test CA is trusted through the Root store of the test run's
// Wine prefix (scripts/wine-trust-ca.sh), exactly as a player's system trusts its roots; no
// request turns a check off and nothing here adds trust.
//
// Wine differs from Windows in a few places these tests see; each test accepts Wine's answer only
// where it shows (the timing ones are noted at their tests). Its WinHTTP reports every
// certificate failure as 12157 (secure channel error) without secure-failure flags, which
// classifies as "DL-T001", where Windows reports 12175 with the flags that make "DL-T002" to
// "DL-T004". The certificate test accepts either answer, and nothing else. Wine's certificate name check also
// matches DNS names only, never an address: under Wine a request to "https://[::1]:PORT" is
// refused like a wrong name (12157), where Windows matches the certificate's IP address entry.
// So IPv4 is reached through "localhost" (which names 127.0.0.1 only on this machine), and the
// IPv6 success case accepts Wine's refusal once the server saw the IPv6 connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/patch_error.h"
#include "core/text.h"
#include "net/curl_schannel_trust.h"
#include "net/diagnostics.h"
#include "net/request_engine.h"
#include "net/transports.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace dorevodar {
namespace {

using testing::ScriptedResponse;
using testing::ServerKind;

constexpr ConnectionMode kAuto = ConnectionMode::Auto;

// Every response here says "Connection: close", as the server then does: WinHTTP would otherwise
// keep the connection for a later request, and Wine's WinHTTP fails a request on such a closed
// connection with 12152 instead of opening a new one.
ScriptedResponse statusResponse(unsigned status, std::initializer_list<std::string_view> lines = {},
                                std::string_view body = {}) {
    std::string head = testing::httpHead(status);
    head.resize(head.size() - 2);
    for (const std::string_view line : lines)
        head += std::string(line) + "\r\n";
    head += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return ScriptedResponse().send(head + std::string(body));
}

ScriptedResponse okResponse(std::string_view body,
                            std::string_view contentType = "application/octet-stream") {
    const std::string type = "Content-Type: " + std::string(contentType);
    return contentType.empty() ? statusResponse(200, {}, body) : statusResponse(200, {type}, body);
}
constexpr std::uint32_t kWineSecureChannelError = 12157;
// Wine's WinHTTP passes its socket's receive timeout on as WSAETIMEDOUT where Windows reports
// 12002.
constexpr std::uint32_t kWineSocketTimeout = 10060;

std::string narrow(const std::u16string& text) {
    return testing::utf8(text);
}

std::u16string ascii(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

testing::TlsTestServer& server() {
    return testing::TlsTestServer::shared();
}

enum class Family { kIpv4, kIpv6 };

std::u16string urlOf(Family family, std::string_view path, ServerKind kind = ServerKind::Valid) {
    const std::string host = family == Family::kIpv4 ? "localhost" : "[::1]";
    return ascii("https://" + host + ":" + std::to_string(server().port(kind))) + ascii(path);
}

std::vector<Family> families() {
    if (server().hasIpv6())
        return {Family::kIpv4, Family::kIpv6};
    return {Family::kIpv4};
}

// The peer address the status callback copied. Wine's WinHTTP gives the address's length in
// characters where Windows gives bytes, and the copy takes half the length given, so under Wine
// only the first half of the address is kept.
void expectPeerAddress(const std::u16string& address, Family family) {
    const std::u16string expected = family == Family::kIpv4 ? u"127.0.0.1" : u"::1";
    EXPECT_TRUE(expected.starts_with(address) && address.size() * 2 >= expected.size())
        << narrow(address);
}

// Every entry of a stage timing text is one of the stage names, "=", digits other than a lone
// zero, "ms；".
void expectWellFormedTimings(const std::u16string& timings) {
    static const std::vector<std::u16string> kNames = {
        u"名称解析", u"解析后准备", u"建立连接", u"连接后准备（不单列 TLS）",
        u"发送",     u"等待响应",   u"读取阶段（含本地写入）"};
    std::u16string rest = timings;
    while (!rest.empty()) {
        const std::size_t end = rest.find(u"ms；");
        ASSERT_NE(end, std::u16string::npos) << narrow(timings);
        const std::u16string entry = rest.substr(0, end);
        const std::size_t equals = entry.find(u'=');
        ASSERT_NE(equals, std::u16string::npos) << narrow(timings);
        EXPECT_NE(std::find(kNames.begin(), kNames.end(), entry.substr(0, equals)), kNames.end())
            << narrow(timings);
        const std::u16string number = entry.substr(equals + 1);
        EXPECT_FALSE(number.empty() || number == u"0") << narrow(timings);
        EXPECT_EQ(number.find_first_not_of(u"0123456789"), std::u16string::npos);
        rest = rest.substr(end + 3);
    }
}

// How an attempt ended.
struct Outcome {
    std::string body;
    std::optional<std::uint64_t> declaredLength;
    NetworkFailure record;
    enum class End { kDone, kNetworkError, kHttpStatus, kPatchError } end = End::kDone;
    std::string message;
    std::u16string code;
};

RequestEngineConfig testConfig() {
    RequestEngineConfig config;
    config.allowedHosts = {u"127.0.0.1", u"[::1]", u"localhost"};
    config.mode = kAuto;
    // The Root store is the trust on Windows; the extra CA file is POSIX test plumbing.
    config.extraCaFile.clear();
    config.resolveTimeoutMs = 5000;
    config.connectTimeoutMs = 5000;
    config.sendTimeoutMs = 5000;
    config.receiveTimeoutMs = 5000;
    return config;
}

template <typename Attempt>
Outcome run(Attempt&& attempt) {
    Outcome outcome;
    try {
        attempt(outcome);
    } catch (const HttpStatusError& e) {
        outcome.end = Outcome::End::kHttpStatus;
        outcome.record = e.failure;
    } catch (const NetworkError& e) {
        outcome.end = Outcome::End::kNetworkError;
        outcome.record = e.failure;
    } catch (const PatchError& e) {
        outcome.end = Outcome::End::kPatchError;
        outcome.message = e.what();
        outcome.code = e.diagnosticCode;
    }
    return outcome;
}

// One whole WinHTTP attempt: open, read into memory, close.
Outcome fetchWinHttp(const std::u16string& url, const RequestEngineConfig& config,
                     std::uint64_t budgetMs = 60000, std::uint64_t limit = 1 << 20,
                     CancelFlag cancel = nullptr) {
    return run([&](Outcome& outcome) {
        SystemRequest request(url, config, cancel, budgetMs);
        request.open();
        outcome.declaredLength = request.contentLength();
        unsigned long long productive = 0;
        request.readBody(
            [&](const unsigned char* data, unsigned int size, unsigned long long) {
                outcome.body.append(reinterpret_cast<const char*>(data), size);
            },
            limit, productive);
        request.close(u"内容接收完成", outcome.record);
    });
}

// One libcurl/Schannel attempt into memory.
Outcome fetchCurl(const std::u16string& url, const RequestEngineConfig& config,
                  std::uint64_t budgetMs = 60000, std::uint64_t limit = 1 << 20,
                  CancelFlag cancel = nullptr) {
    return run([&](Outcome& outcome) {
        unsigned long long productive = 0;
        libcurlRequest(
            url, crackDownloadUrl(url), config, budgetMs, limit, false, cancel,
            [&](const unsigned char* data, unsigned int size, unsigned long long) {
                outcome.body.append(reinterpret_cast<const char*>(data), size);
            },
            productive, outcome.record);
    });
}

class WindowsTransportsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server().reset();
        config = testConfig();
    }
    RequestEngineConfig config;
};

TEST_F(WindowsTransportsTest, WinHttpFetchesOverBothFamiliesAndRecordsTheStages) {
    for (const Family family : families()) {
        SCOPED_TRACE(family == Family::kIpv4 ? "IPv4" : "IPv6");
        server().script({okResponse("hello from the CDN")});
        const Outcome outcome = fetchWinHttp(urlOf(family, "/r/manifest.json?pair=1"), config);
        if (family == Family::kIpv6 && outcome.end == Outcome::End::kNetworkError &&
            outcome.record.systemError == kWineSecureChannelError) {
            // Wine's answer to an address host (see the top of the file).
            const std::vector<testing::RecordedRequest> seen = server().takeRequests();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].family, "ipv6");
            EXPECT_EQ(seen[0].head, "");
            expectPeerAddress(outcome.record.connectionAddress, family);
            continue;
        }
        ASSERT_EQ(outcome.end, Outcome::End::kDone) << narrow(outcome.record.stage) << " "
                                                    << outcome.record.systemError;
        EXPECT_EQ(outcome.body, "hello from the CDN");
        EXPECT_EQ(outcome.declaredLength, std::optional<std::uint64_t>(18));
        const NetworkFailure& record = outcome.record;
        EXPECT_EQ(record.stage, u"内容接收完成");
        EXPECT_EQ(record.component, u"WinHTTP/Schannel");
        EXPECT_EQ(record.actualPath, u"直连（本请求禁用 HTTP 代理）");
        EXPECT_EQ(record.addressPolicy, u"系统选择（代理模式下可能是代理地址）");
        expectPeerAddress(record.connectionAddress, family);
        EXPECT_EQ(record.lastObservation, u"正在读取下载内容");
        EXPECT_EQ(record.systemError, 0u);
        EXPECT_EQ(record.securityFlags, 0u);
        expectWellFormedTimings(record.stageTimings);
        // Connecting to the server and the TLS handshake take time even on loopback.
        EXPECT_NE(record.stageTimings.find(u"建立连接="), std::u16string::npos)
            << narrow(record.stageTimings);
        const std::vector<testing::RecordedRequest> seen = server().takeRequests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].family, family == Family::kIpv4 ? "ipv4" : "ipv6");
        EXPECT_EQ(seen[0].head.rfind("GET /r/manifest.json?pair=1 HTTP/1.1\r\n", 0), 0u)
            << seen[0].head;
        EXPECT_NE(seen[0].head.find("User-Agent: Tollane\r\n"), std::string::npos) << seen[0].head;
        EXPECT_EQ(seen[0].tlsVersion.rfind("TLSv1.", 0), 0u);
    }
}

TEST_F(WindowsTransportsTest, LibcurlFetchesOverIpv4WithTheRootStore) {
    server().script({okResponse("abc")});
    const Outcome outcome = fetchCurl(server().url("/r/file.bin"), config);
    ASSERT_EQ(outcome.end, Outcome::End::kDone) << outcome.record.componentError;
    EXPECT_EQ(outcome.body, "abc");
    EXPECT_EQ(outcome.record.component, u"libcurl/Schannel");
    EXPECT_EQ(outcome.record.addressPolicy, u"仅 IPv4");
    EXPECT_EQ(outcome.record.connectionAddress, u"127.0.0.1");
    const std::vector<testing::RecordedRequest> seen = server().takeRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].family, "ipv4") << "localhost must be reached over IPv4 only";
}

// The Root store's certificates as libcurl gets them hold the run's test CA, the one certificate
// this run added to the prefix.
TEST(WindowsRootStore, HandsLibcurlTheTrustedRoots) {
    std::ifstream file(server().caFile(), std::ios::binary);
    ASSERT_TRUE(file) << server().caFile();
    std::string ca((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The base64 body of the test CA, without its line breaks.
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::size_t start = ca.find(begin);
    const std::size_t end = ca.find("-----END CERTIFICATE-----");
    ASSERT_NE(start, std::string::npos);
    std::string body = ca.substr(start + begin.size(), end - start - begin.size());
    std::erase(body, '\n');
    std::erase(body, '\r');
    std::string roots = curl::windowsRootCertificatesPem();
    std::erase(roots, '\n');
    EXPECT_NE(roots.find(body), std::string::npos) << "the test CA is not in the Root store";
}

struct StatusCase {
    const char* name;
    ScriptedResponse response;
    Outcome::End end;
    std::uint32_t status;
    std::u16string code;         // PatchError code, for kPatchError
    std::uint64_t waitSeconds;   // Retry-After
    bool waitFlag;
};

// The response rules, on both transports.
TEST_F(WindowsTransportsTest, StatusAndResponseRules) {
    const std::vector<StatusCase> cases = {
        {"404", statusResponse(404, {"Content-Type: text/html"}, "<html>gone</html>"),
         Outcome::End::kHttpStatus, 404, u"", 0, false},
        {"302 not followed", statusResponse(302, {"Location: /elsewhere"}),
         Outcome::End::kHttpStatus, 302, u"", 0, false},
        {"503 Retry-After 120", statusResponse(503, {"Retry-After: 120"}),
         Outcome::End::kHttpStatus, 503, u"", 120, true},
        {"429 Retry-After date passed",
         statusResponse(429, {"Retry-After: Sun, 06 Nov 1994 08:49:37 GMT"}),
         Outcome::End::kHttpStatus, 429, u"", 0, true},
        {"html page", okResponse("<html></html>", "Text/HTML; charset=utf-8"),
         Outcome::End::kPatchError, 0, u"DL-CONTENT", 0, false},
    };
    for (const bool curlTransport : {false, true}) {
        for (const StatusCase& c : cases) {
            SCOPED_TRACE(std::string(curlTransport ? "libcurl: " : "WinHTTP: ") + c.name);
            server().reset();
            server().script({c.response});
            const std::u16string url = urlOf(Family::kIpv4, "/r/file.bin");
            const Outcome outcome =
                curlTransport ? fetchCurl(url, config) : fetchWinHttp(url, config);
            ASSERT_EQ(outcome.end, c.end) << outcome.message << " " << outcome.record.systemError;
            if (c.end == Outcome::End::kHttpStatus) {
                EXPECT_EQ(outcome.record.httpStatus, c.status);
                EXPECT_EQ(outcome.record.systemError, 0u);
                EXPECT_EQ(outcome.record.serverWaitSeconds, c.waitSeconds);
                EXPECT_EQ(outcome.record.serverWaitFlag, c.waitFlag);
                if (!curlTransport) {
                    EXPECT_EQ(outcome.record.stage, u"读取 HTTP 响应");
                }
            } else {
                EXPECT_EQ(outcome.code, c.code);
            }
            EXPECT_EQ(server().takeRequests().size(), 1u) << "one request, no redirect";
        }
    }
}

// A connection closed before the declared length: a short body for WinHTTP, a broken transfer
// (libcurl's partial-file result) for libcurl.
TEST_F(WindowsTransportsTest, ShortBodyIsNeverTakenAsComplete) {
    const ScriptedResponse shortBody =
        ScriptedResponse().send(testing::httpHead(200, {"Connection: close", "Content-Length: 10"}) + "12345");
    server().script({shortBody});
    const Outcome winhttp = fetchWinHttp(urlOf(Family::kIpv4, "/r/f"), config);
    ASSERT_EQ(winhttp.end, Outcome::End::kPatchError);
    EXPECT_EQ(winhttp.code, u"DL-I001");
    server().script({shortBody});
    const Outcome curl = fetchCurl(urlOf(Family::kIpv4, "/r/f"), config);
    ASSERT_EQ(curl.end, Outcome::End::kNetworkError);
    EXPECT_EQ(curl.record.systemError, neterr::kConnectionError);
    // Partial file, or Schannel's receive error for the connection that ended early.
    EXPECT_TRUE(curl.record.componentError == 18u || curl.record.componentError == 56u)
        << curl.record.componentError;
}

TEST_F(WindowsTransportsTest, WinHttpProxyAuthenticationAnswerNamesTheProxyPath) {
    server().script({statusResponse(407, {"Proxy-Authenticate: Basic realm=\"x\""})});
    const Outcome outcome = fetchWinHttp(urlOf(Family::kIpv4, "/r/file.bin"), config);
    ASSERT_EQ(outcome.end, Outcome::End::kHttpStatus);
    EXPECT_EQ(outcome.record.httpStatus, 407u);
    EXPECT_EQ(outcome.record.actualPath, u"代理（已收到代理认证响应）");
    EXPECT_EQ(classifyFailure(outcome.record).code, u"DL-P001");
}

TEST_F(WindowsTransportsTest, WinHttpBodyOverTheLimitIsRefused) {
    server().script({okResponse(std::string(5000, 'x'))});
    const Outcome outcome = fetchWinHttp(urlOf(Family::kIpv4, "/r/m.json"), config, 60000, 4096);
    ASSERT_EQ(outcome.end, Outcome::End::kPatchError);
    EXPECT_EQ(outcome.message, "CDN 对象超过允许大小。");
    EXPECT_EQ(outcome.code, u"");
}

// Expired, not yet valid, wrong name and unknown CA are refused on both transports, over both
// address families for WinHTTP.
TEST_F(WindowsTransportsTest, CertificateFailuresAreRefusedOnBothTransports) {
    struct Case {
        ServerKind kind;
        const char* name;
        std::u16string windowsCode;  // with the secure-failure flags Windows reports
    };
    const Case cases[] = {{ServerKind::Expired, "expired", u"DL-T002"},
                          {ServerKind::NotYetValid, "not yet valid", u"DL-T002"},
                          {ServerKind::WrongHost, "wrong name", u"DL-T004"},
                          {ServerKind::Untrusted, "unknown CA", u"DL-T003"}};
    for (const Case& c : cases) {
        for (const Family family : families()) {
            SCOPED_TRACE(std::string("WinHTTP ") + c.name +
                         (family == Family::kIpv4 ? " IPv4" : " IPv6"));
            server().setDefault(okResponse("must not be fetched"));
            const Outcome outcome = fetchWinHttp(urlOf(family, "/r/f", c.kind), config);
            ASSERT_EQ(outcome.end, Outcome::End::kNetworkError);
            EXPECT_EQ(outcome.body, "");
            const NetworkFailure& record = outcome.record;
            EXPECT_EQ(record.stage, u"发送 HTTPS 请求");
            const std::u16string code = classifyFailure(record).code;
            if (record.systemError == kWineSecureChannelError && record.securityFlags == 0) {
                EXPECT_EQ(code, u"DL-T001");  // Wine's answer
            } else {
                EXPECT_EQ(record.systemError, neterr::kSecureFailure);
                EXPECT_EQ(code, c.windowsCode);
            }
        }
        SCOPED_TRACE(std::string("libcurl ") + c.name);
        const Outcome outcome =
            fetchCurl(urlOf(Family::kIpv4, "/r/f", c.kind), config);
        ASSERT_EQ(outcome.end, Outcome::End::kNetworkError);
        EXPECT_EQ(outcome.record.systemError, neterr::kSecureFailure);
        EXPECT_EQ(outcome.record.componentError, 60u) << "peer certificate refused";
        EXPECT_EQ(outcome.body, "");
        // No request head ever reached a server with a bad certificate.
        for (const testing::RecordedRequest& seen : server().takeRequests())
            EXPECT_EQ(seen.head, "") << c.name;
    }
}

// The transports' own limits hold whatever the system's client does with its timeouts.
//
// Wine's WinHTTP completes the send only once the response headers are in, so a server that
// holds back its headers ends in the wait for the send there ("发送 HTTPS 请求"), where Windows
// has completed the send and waits in the receive ("接收 HTTPS 响应"); either way the receive
// limit ends it with 12002. A body stall against the receive limit is WinHTTP's own receive
// timeout, which Wine reports as 10060; the stall against the budget is the transport's alone.
// The stalled body has none of its bytes sent: with part of it already buffered, Wine's
// WinHttpReadData reads synchronously and blocks the caller until its socket timeout.
TEST_F(WindowsTransportsTest, StageAndBudgetLimitsEndWith12002) {
    struct Case {
        const char* name;
        ServerKind kind;
        ScriptedResponse response;
        std::uint32_t receiveMs;
        std::uint64_t budgetMs;
        std::u16string winHttpStage;
        std::u16string wineStage;     // Wine's stage where it differs, else empty
        bool wineSocketTimeout;       // Wine's 10060 accepted
    };
    const ScriptedResponse stalledBody = ScriptedResponse().send(
        testing::httpHead(200, {"Connection: close", "Content-Length: 10"})).pause(8000);
    const Case cases[] = {
        {"handshake never answered, budget", ServerKind::Silent, okResponse("x"), 5000, 700,
         u"发送 HTTPS 请求", u"", false},
        {"headers never come, receive limit", ServerKind::Valid,
         ScriptedResponse().pause(8000), 700, 60000, u"接收 HTTPS 响应", u"发送 HTTPS 请求",
         false},
        {"body stalls, receive limit", ServerKind::Valid, stalledBody, 700, 60000,
         u"读取下载内容", u"", true},
        {"body stalls, budget", ServerKind::Valid, stalledBody, 5000, 1500, u"读取下载内容",
         u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().reset();
        server().setDefault(c.response);
        RequestEngineConfig limited = config;
        limited.receiveTimeoutMs = c.receiveMs;
        limited.headerLimitMs = c.receiveMs;
        const Outcome winhttp =
            fetchWinHttp(urlOf(Family::kIpv4, "/r/f", c.kind), limited, c.budgetMs);
        ASSERT_EQ(winhttp.end, Outcome::End::kNetworkError);
        if (c.wineSocketTimeout && winhttp.record.systemError == kWineSocketTimeout) {
            EXPECT_EQ(winhttp.record.stage, c.winHttpStage);  // Wine's answer
        } else {
            EXPECT_EQ(winhttp.record.systemError, neterr::kTimeout);
            EXPECT_EQ(classifyFailure(winhttp.record).code, u"DL-N003");
            if (c.wineStage.empty() || winhttp.record.stage != c.wineStage) {
                EXPECT_EQ(winhttp.record.stage, c.winHttpStage);
            }
        }
        const Outcome curl = fetchCurl(urlOf(Family::kIpv4, "/r/f", c.kind), limited, c.budgetMs);
        ASSERT_EQ(curl.end, Outcome::End::kNetworkError);
        EXPECT_EQ(curl.record.systemError, neterr::kTimeout);
        EXPECT_EQ(curl.record.componentError, 28u);
    }
}

// A slow but steady body is not a stall: it outlasts the budget, since the time spent receiving
// data extends it, and it outlasts the receive limit, which bounds the silence between packets,
// not a read. Wine's WinHttpReadData completes only once the read's buffer (256 KiB) is full or
// the body has ended: in the budget case the chunks are as large as a read, so that each read
// ends with its chunk; in the receive-limit case one read takes all the small chunks.
TEST_F(WindowsTransportsTest, SteadyBodyIsNotAStall) {
    struct Case {
        const char* name;
        std::size_t chunk;
        std::size_t chunks;
        std::uint32_t receiveMs;
        std::uint64_t budgetMs;
    };
    const Case cases[] = {{"outlasts the budget", 256 * 1024, 6, 5000, 1500},
                          {"outlasts the receive limit", 4, 8, 1000, 60000}};
    for (const Case& c : cases) {
        const std::size_t size = c.chunk * c.chunks;
        const ScriptedResponse steady =
            ScriptedResponse()
                .send(testing::httpHead(200, {"Connection: close",
                                              "Content-Length: " + std::to_string(size)}))
                .trickle(std::string(c.chunk, 'x'), c.chunks, 400);
        RequestEngineConfig limited = config;
        limited.receiveTimeoutMs = c.receiveMs;
        for (const bool curlTransport : {false, true}) {
            SCOPED_TRACE(std::string(curlTransport ? "libcurl: " : "WinHTTP: ") + c.name);
            server().reset();
            server().setDefault(steady);
            const std::u16string url = urlOf(Family::kIpv4, "/r/f");
            const Outcome outcome = curlTransport ? fetchCurl(url, limited, c.budgetMs, size)
                                                  : fetchWinHttp(url, limited, c.budgetMs, size);
            EXPECT_EQ(outcome.end, Outcome::End::kDone)
                << narrow(outcome.record.stage) << " " << outcome.record.systemError;
            EXPECT_EQ(outcome.body, std::string(size, 'x'));
        }
    }
}

TEST_F(WindowsTransportsTest, ConnectionRefusedAndCancellation) {
    const Outcome refused = fetchWinHttp(urlOf(Family::kIpv4, "/r/f", ServerKind::Closed), config);
    ASSERT_EQ(refused.end, Outcome::End::kNetworkError);
    EXPECT_EQ(refused.record.systemError, neterr::kCannotConnect);
    const Outcome curlRefused = fetchCurl(urlOf(Family::kIpv4, "/r/f", ServerKind::Closed), config);
    ASSERT_EQ(curlRefused.end, Outcome::End::kNetworkError);
    EXPECT_EQ(curlRefused.record.systemError, neterr::kCannotConnect);

    // Cancelled while the server holds back its answer, after the request was sent: Windows is
    // waiting in the receive then; Wine's WinHTTP completes the send only with the response
    // headers, so it is still in the send's wait (see StageAndBudgetLimitsEndWith12002).
    for (const bool curlTransport : {false, true}) {
        SCOPED_TRACE(curlTransport ? "libcurl" : "WinHTTP");
        server().reset();
        server().setDefault(ScriptedResponse().pause(8000));
        std::atomic<bool> cancel{false};
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            cancel = true;
        });
        const std::u16string url = urlOf(Family::kIpv4, "/r/f");
        const Outcome outcome = curlTransport ? fetchCurl(url, config, 60000, 1 << 20, &cancel)
                                              : fetchWinHttp(url, config, 60000, 1 << 20, &cancel);
        canceller.join();
        ASSERT_EQ(outcome.end, Outcome::End::kNetworkError);
        EXPECT_EQ(outcome.record.systemError, neterr::kOperationCancelled);
        if (!curlTransport && outcome.record.stage != u"发送 HTTPS 请求") {
            EXPECT_EQ(outcome.record.stage, u"接收 HTTPS 响应");
        }
        const std::vector<testing::RecordedRequest> seen = server().takeRequests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].head.rfind("GET /r/f HTTP/1.1\r\n", 0), 0u) << "the request was sent";
    }
}

TEST_F(WindowsTransportsTest, WinHttpResumesWithTheRestOfAnObject) {
    server().script({ScriptedResponse().send(
        testing::httpHead(206, {"Connection: close", "Content-Length: 4",
                                "Content-Range: bytes 6-9/10"}) + "6789")});
    std::string body;
    SystemRequest request(urlOf(Family::kIpv4, "/r/f"), config, nullptr, 60000);
    request.requestRest(6, 10);
    request.open();
    EXPECT_EQ(request.bodyOffset(), 6u);
    unsigned long long productive = 0;
    std::uint64_t lastTotal = 0;
    const std::uint64_t total = request.readBody(
        [&](const unsigned char* data, unsigned int size, unsigned long long running) {
            body.append(reinterpret_cast<const char*>(data), size);
            lastTotal = running;
        },
        UINT64_MAX, productive);
    EXPECT_EQ(body, "6789");
    EXPECT_EQ(total, 10u);
    EXPECT_EQ(lastTotal, 10u);
    const std::vector<testing::RecordedRequest> seen = server().takeRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].head.find("Range: bytes=6-\r\n"), std::string::npos) << seen[0].head;
}

// A body without a declared length that runs past the object's size: the staging file keeps the
// object's bytes and the fetch fails with the staging file's own message, whether the byte too
// many comes in the same packet as the last expected ones (where WinHTTP's read, waiting to fill
// its buffer, would take both at once) or in a later one.
TEST_F(WindowsTransportsTest, WinHttpStagingKeepsTheObjectOfABodyThatRunsPastIt) {
    const std::string head =
        testing::httpHead(200, {"Connection: close", "Content-Type: application/octet-stream"});
    struct Case {
        const char* name;
        ScriptedResponse response;
    };
    const Case cases[] = {
        {"one packet", ScriptedResponse().send(head + "0123456789X")},
        {"extra byte later", ScriptedResponse().send(head + "0123456789").pause(100).send("X")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().reset();
        server().script({c.response});
        testing::TempDir dir;
        const std::filesystem::path staging = dir.path() / "staging" / "object.bin.part";
        RequestEngineConfig engineConfig = config;
        engineConfig.allowedHosts = {u"localhost"};
        RequestEngine engine(std::move(engineConfig));
        try {
            engine.fetchToFile(urlOf(Family::kIpv4, "/object.bin"), staging.u16string(), 10,
                               nullptr, nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const PatchError& error) {
            EXPECT_STREQ(error.what(), "CDN 文件超过签名清单规定的大小。");
            EXPECT_EQ(error.diagnosticCode, u"DL-I001");
        }
        EXPECT_EQ(testing::readFile(staging), "0123456789");
    }
}

}  // namespace
}  // namespace dorevodar

// The IPv4 libcurl transport against the real TLS test server: each case scripts one response
// and names the outcome (exception, message, record fields, bytes the sink received).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/patch_error.h"
#include "net/download_url.h"
#include "net/transports.h"
#include "support/failing_tls_setup.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace dorevodar {
namespace {

using testing::httpHead;
using testing::okResponse;
using testing::ScriptedResponse;
using testing::ServerKind;
using testing::statusResponse;
using testing::TlsTestServer;
using testing::utf8;

// Names which exception, if any, fetch caught. fetch catches HttpStatusError before NetworkError,
// and the first matching handler wins, so a status failure is always reported as Http.
enum class Result { Ok, Network, Http, Patch };

// Holds everything one call to libcurlRequest produced, so a case can compare only the fields that
// matter for its result.
struct Outcome {
    Result result = Result::Ok;
    std::string message;       // PatchError text
    std::u16string code;       // PatchError diagnostic code
    NetworkFailure record;     // the thrown record, or the in-out record on success and PatchError
    std::uint32_t status = 0;  // HttpStatusError::status
    std::string body;          // every byte the sink received
    // The byte count libcurlRequest returned. It is set only on success, where the parameterized
    // test expects it to equal the body length.
    std::uint64_t returned = 0;
    // Filled through libcurlRequest's out parameter. ProductiveTimeIsCountedWhileBodyArrives
    // expects it to be above zero and no more than record.requestMs.
    unsigned long long productiveMs = 0;
};

// The one server shared by every test. Each fixture's SetUp resets it, so scripts and recorded
// requests from one test never reach the next.
TlsTestServer& server() {
    return TlsTestServer::shared();
}

// Limits generous enough for a loaded machine; cases that test a limit shrink it.
RequestEngineConfig testConfig() {
    // The timeouts are several seconds long, so only cases that shrink them (shortHeaderLimit,
    // shortReceiveLimit, ConnectionFailures) time out on purpose.
    RequestEngineConfig config;
    config.allowedHosts = {u"localhost"};
    config.resolveTimeoutMs = 5000;
    config.connectTimeoutMs = 5000;
    config.sendTimeoutMs = 10000;
    config.receiveTimeoutMs = 10000;
    config.headerLimitMs = 10000;
    // The test server's CA is trusted only through this file.
    // TestCaIsTrustedOnlyThroughTheExtraCaFile clears it and gets kUntrustedRoot.
    config.extraCaFile = server().caFile();
    return config;
}

// Runs one request and sorts the outcome by exception type. On NetworkError and HttpStatusError,
// record is copied from the exception. On success and PatchError, it stays as libcurlRequest left
// the in-out argument.
Outcome fetch(const std::u16string& url, const RequestEngineConfig& config, std::uint64_t budgetMs,
              std::uint64_t sizeLimit, bool exactSize, CancelFlag cancel = nullptr) {
    Outcome outcome;
    // The sink appends every delivered byte to body, then checks that total equals the running
    // length. Total must therefore be the cumulative count so far, not the declared size.
    const DataSink sink = [&outcome](const unsigned char* data, unsigned int size,
                                     unsigned long long total) {
        outcome.body.append(reinterpret_cast<const char*>(data), size);
        EXPECT_EQ(total, outcome.body.size());
    };
    try {
        // The raw URL and its parsed form are both passed; crackDownloadUrl does the parsing here,
        // the same way the direct calls further down do.
        outcome.returned =
            libcurlRequest(url, crackDownloadUrl(url), config, budgetMs, sizeLimit, exactSize,
                           cancel, sink, outcome.productiveMs, outcome.record);
    } catch (const HttpStatusError& error) {
        outcome.result = Result::Http;
        outcome.record = error.failure;
        outcome.status = error.status;
    } catch (const NetworkError& error) {
        outcome.result = Result::Network;
        outcome.record = error.failure;
    } catch (const PatchError& error) {
        outcome.result = Result::Patch;
        outcome.message = error.what();
        outcome.code = error.diagnosticCode;
    }
    return outcome;
}

// lineBytes must be at least 10, since the 8-byte prefix and the 2-byte CRLF are subtracted. For
// example, fill(16384) gives 16374 'a's, so the header line is exactly 16384 bytes.
std::string fill(std::size_t lineBytes) {
    // "X-Fill: " + filler + CRLF is exactly lineBytes long.
    return "X-Fill: " + std::string(lineBytes - 10, 'a');
}

// Positional aggregate. A case that needs a late field such as budgetMs or maxSinkBytes must spell
// out every earlier default, which is why many entries list 0 and {} in order.
struct Case {
    const char* name;
    ScriptedResponse response;
    Result result;
    // Result::Ok: the body; Result::Patch: the message.
    std::string text;
    std::u16string code = {};
    // The expected record.systemError, checked for Http and Network results only.
    std::uint32_t systemError = 0;
    std::uint32_t httpStatus = 0;
    // The expected libcurl result code in the record, also checked only for Http and Network
    // results.
    std::uint32_t componentError = 0;
    // Left empty, it skips the lastObservation check in the Http and Network branches.
    std::u16string lastObservation = {};
    // The default of 1024 is what the over-limit cases measure against, such as
    // DeclaredAboveLimit's 2000 bytes.
    std::uint64_t sizeLimit = 1024;
    bool exactSize = false;
    // Optional edit to the config before the request, used to shrink a single timeout.
    std::function<void(RequestEngineConfig&)> tweak = {};
    // The budget passed to libcurlRequest. At 60000 ms it never binds, and the Budget cases lower
    // it to 700.
    std::uint64_t budgetMs = 60000;
    // The most bytes the sink may have received when the case fails.
    std::size_t maxSinkBytes = 0;
};

// Cases pass their own header lines, so they can omit, repeat or corrupt Content-Length; the body
// follows the head unchanged.
std::string headWithBody(std::initializer_list<std::string_view> lines, std::string_view body) {
    return httpHead(200, lines) + std::string(body);
}

// A script of one raw send, for responses whose framing the case builds itself.
ScriptedResponse sending(std::string bytes) {
    ScriptedResponse response;
    response.send(bytes);
    return response;
}

// At 700 ms, well below the 3000 ms pauses the stall cases script, so the limit fires long before
// the server would answer.
void shortHeaderLimit(RequestEngineConfig& config) {
    config.headerLimitMs = 700;
}
// Also 700 ms. It is above SlowSteadyBody's 100 ms gaps but below StallInBody's 3000 ms gap, so
// only the second trips it.
void shortReceiveLimit(RequestEngineConfig& config) {
    config.receiveTimeoutMs = 700;
}

// Expected observation for failures before any response headers arrived, and also for HTTP status
// failures (Redirect301).
const std::u16string kTlsWaiting = u"TLS 已完成，等待响应";
// Expected observation once headers were taken. Every successful case checks it, as do failures in
// the body.
const std::u16string kHeadersReceived = u"已收到 HTTPS 响应头";

// Builds the parameter list. Each entry is independent, because the fixture resets the server
// before each one.
std::vector<Case> cases() {
    std::vector<Case> all;
    // Accepted responses.
    all.push_back({"Ok", okResponse("hello"), Result::Ok, "hello"});
    // An exact size of 10 with a 10-byte body: declared and received sizes both match, so it
    // passes.
    all.push_back({"OkExactSize",
                   okResponse("0123456789"),
                   Result::Ok,
                   "0123456789",
                   {},
                   0,
                   0,
                   0,
                   {},
                   10,
                   true});
    // An empty body still succeeds, with returned 0 and nothing delivered to the sink.
    all.push_back({"OkEmptyBody", okResponse(""), Result::Ok, ""});
    // The interim 100 response carries its own Content-Length of 3 and a Retry-After. Both are
    // ignored; only the final 200's 5 bytes count.
    all.push_back({"InterimThenOk",
                   sending(httpHead(100, {"Content-Length: 3", "Retry-After: 50"}) +
                           headWithBody({"Content-Length: 5"}, "hello")),
                   Result::Ok, "hello"});
    // No declared length: the body is accepted because it stays within sizeLimit.
    all.push_back(
        {"NoContentLength", sending(headWithBody({}, "streamed")), Result::Ok, "streamed"});
    // Two Content-Length headers with equal values are accepted even when their names differ in
    // case. Contrast with ContentLengthConflict, where the values differ.
    all.push_back({"ContentLengthRepeatedEqual",
                   sending(headWithBody({"Content-Length: 5", "content-length:5"}, "hello")),
                   Result::Ok, "hello"});
    // Only a text/html media type is refused. Other types pass, and so does a missing type.
    all.push_back({"OctetStream", okResponse("x", "application/octet-stream"), Result::Ok, "x"});
    all.push_back({"NoContentType", okResponse("x", ""), Result::Ok, "x"});
    // "text/html" appears only inside a parameter, so the type itself is application/json and
    // passes.
    all.push_back(
        {"HtmlNotAtStart", okResponse("x", "application/json; note=text/html"), Result::Ok, "x"});
    // A different media type that merely shares a prefix with text/html, so it is accepted.
    all.push_back({"ShortTypeTextHtm", okResponse("x", "text/htm"), Result::Ok, "x"});
    // The chunk framing is removed before the sink, which receives only "abc".
    all.push_back({"Chunked",
                   sending(headWithBody({"Transfer-Encoding: chunked"}, "3\r\nabc\r\n0\r\n\r\n")),
                   Result::Ok, "abc"});
    // A 16384-byte line including CRLF is accepted, while HeaderLineOverLimit's 16385 bytes is
    // refused, so the per-line limit is exactly 16384.
    all.push_back(
        {"HeaderLineAtLimit", sending(headWithBody({fill(16384)}, "ok")), Result::Ok, "ok"});
    {
        // Slow but steady: 12 chunks 100 ms apart take longer than the budget, but body time is
        // productive and the stall limit is never reached.
        ScriptedResponse slow;
        // 12 one-byte sends at 100 ms gaps take about 1200 ms, twice the 600 ms budget used below.
        slow.send(httpHead(200, {"Content-Length: 12"})).trickle("z", 12, 100);
        all.push_back({"SlowSteadyBody",
                       slow,
                       Result::Ok,
                       std::string(12, 'z'),
                       {},
                       0,
                       0,
                       0,
                       {},
                       1024,
                       false,
                       shortReceiveLimit,
                       600});
    }

    // HTTP statuses.
    all.push_back({"Redirect301",
                   statusResponse(301, {"Location: https://localhost/elsewhere"}),
                   Result::Http,
                   "",
                   {},
                   0,
                   301,
                   0,
                   kTlsWaiting});
    // A relative Location is not followed either; the 302 is reported as an HTTP status.
    all.push_back({"Redirect302",
                   statusResponse(302, {"Location: /elsewhere"}),
                   Result::Http,
                   "",
                   {},
                   0,
                   302});
    // A 404 with an HTML body and type ends as Http, not Patch, so the status is judged before the
    // content type.
    all.push_back({"NotFoundHtml",
                   statusResponse(404, {"Content-Type: text/html; charset=utf-8"}, "<html>"),
                   Result::Http,
                   "",
                   {},
                   0,
                   404});
    // Each status code here is expected to come back unchanged in both the exception and the
    // record.
    all.push_back({"ProxyAuth", statusResponse(407), Result::Http, "", {}, 0, 407});
    all.push_back(
        {"TooMany", statusResponse(429, {"Retry-After: 30"}), Result::Http, "", {}, 0, 429});
    all.push_back({"ServerError", statusResponse(500), Result::Http, "", {}, 0, 500});
    all.push_back(
        {"Unavailable", statusResponse(503, {"Retry-After: 120"}), Result::Http, "", {}, 0, 503});

    // Response rules.
    all.push_back({"HtmlWithCharset", okResponse("<html>", "Text/HTML; charset=UTF-8"),
                   Result::Patch, "下载服务器返回了网页而不是更新文件。", u"DL-CONTENT"});
    // Matches HtmlWithCharset: an HTML type is refused with or without parameters and regardless
    // of letter case.
    all.push_back({"HtmlBare", okResponse("<html>", "text/html"), Result::Patch,
                   "下载服务器返回了网页而不是更新文件。", u"DL-CONTENT"});
    // Two Content-Length headers that disagree (5 and 6) are refused with a content diagnostic.
    all.push_back({"ContentLengthConflict",
                   sending(headWithBody({"Content-Length: 5", "Content-Length: 6"}, "hello")),
                   Result::Patch, "CDN 文件长度响应无效。", u"DL-CONTENT"});
    // "5x" is refused outright instead of being read as 5.
    all.push_back({"ContentLengthTrailingJunk", sending(headWithBody({"Content-Length: 5x"}, "")),
                   Result::Patch, "CDN 文件长度响应无效。", u"DL-CONTENT"});
    // Twenty nines exceed the largest 64-bit unsigned value (18446744073709551615), so the length
    // is refused instead of wrapping.
    all.push_back({"ContentLengthOverflow",
                   sending(headWithBody({"Content-Length: 99999999999999999999"}, "")),
                   Result::Patch, "CDN 文件长度响应无效。", u"DL-CONTENT"});
    // libcurl itself refuses a length that is not a number at all, as a weird reply.
    all.push_back({"ContentLengthNotANumber", sending(headWithBody({"Content-Length: abc"}, "")),
                   Result::Patch, "服务器响应格式无效。", u"DL-CONTENT"});
    // The declared 2000 bytes exceed the 1024 limit, so the response is refused from its header.
    // maxSinkBytes stays 0: nothing reaches the sink.
    all.push_back({"DeclaredAboveLimit", okResponse(std::string(2000, 'b')), Result::Patch,
                   "CDN 文件长度与允许大小不一致。", u"DL-I001"});
    // An exact size of 10 against a declared 9 is refused before the body, like an over-limit
    // declaration.
    all.push_back({"DeclaredNotExact",
                   okResponse("123456789"),
                   Result::Patch,
                   "CDN 文件长度与允许大小不一致。",
                   u"DL-I001",
                   0,
                   0,
                   0,
                   {},
                   10,
                   true});
    // With no declared length, the excess shows only while reading. The sink may receive up to the
    // 1024-byte limit before the refusal, hence maxSinkBytes 1024.
    all.push_back({"UndeclaredOverLimit",
                   sending(headWithBody({}, std::string(2000, 'c'))),
                   Result::Patch,
                   "CDN 对象超过允许大小。",
                   u"DL-I001",
                   0,
                   0,
                   0,
                   {},
                   1024,
                   false,
                   {},
                   60000,
                   1024});
    // With no length and an exact size of 10, only the end of the body reveals the shortfall. All
    // 5 bytes may reach the sink first.
    all.push_back({"UndeclaredShortOfExact",
                   sending(headWithBody({}, "short")),
                   Result::Patch,
                   "下载文件长度不完整。",
                   u"DL-I001",
                   0,
                   0,
                   0,
                   {},
                   10,
                   true,
                   {},
                   60000,
                   5});
    // One byte over the per-line limit checked by HeaderLineAtLimit.
    all.push_back({"HeaderLineOverLimit", sending(headWithBody({fill(16385)}, "ok")), Result::Patch,
                   "服务器响应头超过允许大小。", u"DL-CONTENT"});
    // 48000 bytes in the interim response and 32000 in the final one: each fits, both do not.
    all.push_back({"HeaderBlockOverLimitAcrossInterim",
                   sending(httpHead(100, {fill(16000), fill(16000), fill(16000)}) +
                           headWithBody({fill(16000), fill(16000), "Content-Length: 2"}, "ok")),
                   Result::Patch, "服务器响应头超过允许大小。", u"DL-CONTENT"});

    // Broken connections and stalls.
    all.push_back({"DeclaredLongerThanSent",
                   sending(headWithBody({"Content-Length: 10"}, "hello")),
                   Result::Network,
                   "",
                   {},
                   12030,
                   200,
                   18,
                   kHeadersReceived,
                   1024,
                   false,
                   {},
                   60000,
                   100});
    // The server closes without sending anything. httpStatus stays 0 and the observation is still
    // the before-headers one.
    all.push_back(
        {"NothingSent", ScriptedResponse(), Result::Network, "", {}, 12030, 0, 52, kTlsWaiting});
    {
        ScriptedResponse reset;
        // Four of the declared 100 body bytes arrive, then a pause, then a reset.
        reset.send(httpHead(200, {"Content-Length: 100"}) + "part").pause(100).reset();
        // The headers arrived before the reset, so httpStatus 200 and the after-headers
        // observation are recorded; partial body bytes may already be in the sink.
        all.push_back({"ResetInBody",
                       reset,
                       Result::Network,
                       "",
                       {},
                       12030,
                       200,
                       56,
                       kHeadersReceived,
                       1024,
                       false,
                       {},
                       60000,
                       100});
        ScriptedResponse truncated;
        // Three of the declared 10 bytes are sent, and then the script ends with abort instead of
        // reset.
        truncated.send(httpHead(200, {"Content-Length: 10"}) + "cut").pause(100).abort();
        // Expected to fail with the same system and component error as DeclaredLongerThanSent.
        all.push_back({"EndWithoutTlsClose",
                       truncated,
                       Result::Network,
                       "",
                       {},
                       12030,
                       200,
                       18,
                       kHeadersReceived,
                       1024,
                       false,
                       {},
                       60000,
                       100});
        ScriptedResponse resetFirst;
        // A reset before any byte. Unlike ResetInBody, no status is recorded.
        resetFirst.reset();
        all.push_back(
            {"ResetBeforeHeaders", resetFirst, Result::Network, "", {}, 12030, 0, 56, kTlsWaiting});
    }
    {
        ScriptedResponse stall;
        // A 3000 ms silence before the headers. The two cases below stop it either with the header
        // limit or with the budget.
        stall.pause(3000).send(httpHead(200, {"Content-Length: 0"}));
        // With headerLimitMs at 700, the wait for the headers ends in a timeout long before the
        // 3000 ms pause.
        all.push_back({"StallBeforeHeaders",
                       stall,
                       Result::Network,
                       "",
                       {},
                       12002,
                       0,
                       28,
                       kTlsWaiting,
                       1024,
                       false,
                       shortHeaderLimit});
        // The object's remaining budget bounds the wait for the headers as well.
        all.push_back({"StallBeforeHeadersBudget",
                       stall,
                       Result::Network,
                       "",
                       {},
                       12002,
                       0,
                       28,
                       kTlsWaiting,
                       1024,
                       false,
                       {},
                       700});
        ScriptedResponse bodyStall;
        // Half of the 8-byte body arrives, then a 3000 ms pause before the rest.
        bodyStall.send(httpHead(200, {"Content-Length: 8"}) + "half").pause(3000).send("half");
        // The 700 ms receive limit fires during the body pause, after headers, so status 200 is
        // recorded.
        all.push_back({"StallInBody",
                       bodyStall,
                       Result::Network,
                       "",
                       {},
                       12002,
                       200,
                       28,
                       kHeadersReceived,
                       1024,
                       false,
                       shortReceiveLimit,
                       60000,
                       100});
        // Within the stall limit but past the whole-attempt limit (budget plus productive time).
        all.push_back({"StallInBodyBudget",
                       bodyStall,
                       Result::Network,
                       "",
                       {},
                       12002,
                       200,
                       28,
                       kHeadersReceived,
                       1024,
                       false,
                       {},
                       700,
                       100});
    }
    // Returned by value; ValuesIn copies each Case into the parameter set.
    return all;
}

// gtest picks up this overload to print a parameter, so a failure shows the case name and not a
// byte dump of the struct.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class CurlIpv4TransportCase : public ::testing::TestWithParam<Case> {
  protected:
    // A fresh script and request log for every parameter.
    void SetUp() override { server().reset(); }
};

TEST_P(CurlIpv4TransportCase, ScriptedResponse) {
    const Case& c = GetParam();
    // Exactly one scripted response for the single request the case makes.
    server().script({c.response});
    RequestEngineConfig config = testConfig();
    if (c.tweak)
        c.tweak(config);
    // The path is the same for every case; only the script and config differ.
    const Outcome outcome =
        fetch(server().url("/object.bin"), config, c.budgetMs, c.sizeLimit, c.exactSize);

    // The enum values are compared as ints so that gtest can print them. The streamed fields show
    // why a case took the wrong path.
    ASSERT_EQ(static_cast<int>(outcome.result), static_cast<int>(c.result))
        << "message: " << outcome.message << " systemError: " << outcome.record.systemError
        << " componentError: " << outcome.record.componentError;
    const NetworkFailure& record = outcome.record;
    switch (c.result) {
        case Result::Ok:
            EXPECT_EQ(outcome.body, c.text);
            EXPECT_EQ(outcome.returned, c.text.size());
            EXPECT_EQ(record.systemError, 0u);
            EXPECT_EQ(record.componentError, 0u);
            EXPECT_EQ(record.httpStatus, 200u);
            // Even success fills the in-out record: 200 and the after-headers observation.
            EXPECT_EQ(utf8(record.lastObservation), utf8(kHeadersReceived));
            break;
        case Result::Patch:
            EXPECT_EQ(outcome.message, c.text);
            EXPECT_EQ(utf8(outcome.code), utf8(c.code));
            break;
        // A status failure is checked for its status and then for all the record fields a network
        // failure carries.
        case Result::Http:
            EXPECT_EQ(outcome.status, c.httpStatus);
            [[fallthrough]];
        case Result::Network:
            EXPECT_EQ(record.systemError, c.systemError);
            EXPECT_EQ(record.httpStatus, c.httpStatus);
            EXPECT_EQ(record.componentError, c.componentError);
            // No scripted case involves a certificate problem; CertificateFailures covers those.
            EXPECT_EQ(record.securityFlags, 0u);
            EXPECT_EQ(utf8(record.stage), "IPv4 HTTPS 请求");
            if (!c.lastObservation.empty()) {
                EXPECT_EQ(utf8(record.lastObservation), utf8(c.lastObservation));
            }
            break;
    }
    // For failing cases, maxSinkBytes bounds the sink: 0 for cases refused at the headers, larger
    // for cases that fail mid-body.
    if (c.result != Result::Ok) {
        // Nothing reaches the sink before the response passed its checks, nor beyond the limit.
        EXPECT_LE(outcome.body.size(), c.maxSinkBytes);
    }
}

// Case names become test names, so each must be a valid identifier and unique.
INSTANTIATE_TEST_SUITE_P(Responses, CurlIpv4TransportCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

class CurlIpv4TransportTest : public ::testing::Test {
  protected:
    void SetUp() override { server().reset(); }
};

// A successful request still leaves a full record of host, stage, path, address policy and
// connection address.
TEST_F(CurlIpv4TransportTest, SuccessRecordsWhatRan) {
    server().script({okResponse("payload")});
    const Outcome outcome =
        fetch(server().url("/dir/file.bin?pair=2"), testConfig(), 60000, 100, false);
    ASSERT_EQ(static_cast<int>(outcome.result), static_cast<int>(Result::Ok));
    const NetworkFailure& record = outcome.record;
    EXPECT_EQ(utf8(record.host), "localhost");
    EXPECT_EQ(utf8(record.stage), "IPv4 HTTPS 请求");
    EXPECT_EQ(utf8(record.component), "libcurl/OpenSSL");
    EXPECT_EQ(utf8(record.actualPath), "直连（本请求禁用 HTTP 代理）");
    EXPECT_EQ(utf8(record.addressPolicy), "仅 IPv4");
    EXPECT_EQ(utf8(record.connectionAddress), "127.0.0.1");
    // Only the shape of the timing text is checked, since the millisecond values vary from run to
    // run.
    const std::string timings = utf8(record.stageTimings);
    EXPECT_TRUE(timings.starts_with("从请求开始累计：DNS=")) << timings;
    EXPECT_NE(timings.find("ms；TCP="), std::string::npos) << timings;
    EXPECT_NE(timings.find("ms；TLS="), std::string::npos) << timings;
    EXPECT_NE(timings.find("ms；首字节="), std::string::npos) << timings;
    EXPECT_TRUE(timings.ends_with("ms（0 表示未记录）")) << timings;

    // The server's request log proves that the request went over IPv4 and what its head held.
    const auto requests = server().takeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].family, "ipv4");
    EXPECT_TRUE(requests[0].tlsVersion == "TLSv1.2" || requests[0].tlsVersion == "TLSv1.3")
        << requests[0].tlsVersion;
    const std::string& head = requests[0].head;
    EXPECT_TRUE(head.starts_with("GET /dir/file.bin?pair=2 HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: Tollane\r\n"), std::string::npos) << head;
    // No Accept-Encoding header is sent, so the server has no reason to compress the body.
    EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos) << head;
}

TEST_F(CurlIpv4TransportTest, RedirectIsNotFollowed) {
    // A second response is scripted for the redirect target. The request count below proves it was
    // never asked for.
    server().script({statusResponse(302, {"Location: /second"}), okResponse("second")});
    const Outcome outcome = fetch(server().url("/first"), testConfig(), 60000, 100, false);
    ASSERT_EQ(static_cast<int>(outcome.result), static_cast<int>(Result::Http));
    EXPECT_EQ(outcome.status, 302u);
    EXPECT_EQ(server().takeRequests().size(), 1u);
}

TEST_F(CurlIpv4TransportTest, RetryAfterValues) {
    // Builds an HTTP date the given number of seconds from now in GMT, in the same form as the
    // date formats parseServerWait accepts.
    const auto dateFromNow = [](int seconds) {
        const std::time_t when = std::time(nullptr) + seconds;
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&when));
        return std::string(text);
    };
    struct Wait {
        std::string value;
        std::uint64_t lowest, highest;
        bool understood;
    };
    // Each row gives a range for serverWaitSeconds and whether the value was understood. A past
    // date gives 0 but is still understood.
    const Wait waits[] = {
        {"120", 120, 120, true},
        // The server's clock second and ours may differ by one.
        {dateFromNow(10), 9, 10, true},
        {dateFromNow(-3600), 0, 0, true},
        {"later", 0, 0, false},
    };
    for (const Wait& wait : waits) {
        server().script({statusResponse(503, {"Retry-After: " + wait.value})});
        const Outcome outcome = fetch(server().url("/m"), testConfig(), 60000, 100, false);
        ASSERT_EQ(static_cast<int>(outcome.result), static_cast<int>(Result::Http)) << wait.value;
        // The range allows for the two clocks' seconds not lining up.
        EXPECT_GE(outcome.record.serverWaitSeconds, wait.lowest) << wait.value;
        EXPECT_LE(outcome.record.serverWaitSeconds, wait.highest) << wait.value;
        EXPECT_EQ(outcome.record.serverWaitFlag, wait.understood) << wait.value;
    }
    // A Retry-After of an interim response does not belong to the final one.
    server().script({sending(httpHead(100, {"Retry-After: 50"}) + httpHead(503, {}))});
    // The interim 100 response carries Retry-After 50 and the final 503 carries none, so the
    // record shows 0 and false. A wait is taken only from the final response.
    const Outcome interim = fetch(server().url("/m"), testConfig(), 60000, 100, false);
    EXPECT_EQ(interim.record.serverWaitSeconds, 0u);
    EXPECT_FALSE(interim.record.serverWaitFlag);
}

TEST_F(CurlIpv4TransportTest, CertificateFailures) {
    struct Cert {
        ServerKind kind;
        std::uint32_t flags;
    };
    // Each bad certificate kind maps to exactly one security flag.
    const Cert certs[] = {
        {ServerKind::Expired, secflag::kDateInvalid},
        {ServerKind::NotYetValid, secflag::kDateInvalid},
        {ServerKind::WrongHost, secflag::kWrongName},
        {ServerKind::Untrusted, secflag::kUntrustedRoot},
    };
    // The handshake fails first, so this default response is never sent.
    server().setDefault(okResponse("never"));
    for (const Cert& cert : certs) {
        const Outcome outcome =
            fetch(server().url("/x", cert.kind), testConfig(), 60000, 100, false);
        ASSERT_EQ(static_cast<int>(outcome.result), static_cast<int>(Result::Network));
        EXPECT_EQ(outcome.record.systemError, neterr::kSecureFailure);
        EXPECT_EQ(outcome.record.securityFlags, cert.flags) << static_cast<int>(cert.kind);
        // The same component error for every certificate kind; only securityFlags tells them
        // apart.
        EXPECT_EQ(outcome.record.componentError, 60u);
        EXPECT_EQ(utf8(outcome.record.lastObservation), "TCP 已连接，TLS 尚未完成");
        EXPECT_TRUE(outcome.body.empty());
    }
    // The server may log a connection, but no HTTP head ever reached it.
    for (const auto& request : server().takeRequests())
        EXPECT_TRUE(request.head.empty());
}

TEST_F(CurlIpv4TransportTest, AddressLiteralIsCheckedAgainstAddressEntries) {
    const auto literal = [](ServerKind kind) {
        return u"https://127.0.0.1:" + std::u16string(server().url("", kind).substr(
                                           std::u16string(u"https://localhost:").size()));
    };
    server().script({okResponse("by address")});
    // The Valid server's certificate is accepted when the host is an address literal, as the
    // test's name says, through its address entries.
    const Outcome named = fetch(literal(ServerKind::Valid), testConfig(), 60000, 100, false);
    ASSERT_EQ(static_cast<int>(named.result), static_cast<int>(Result::Ok));
    EXPECT_EQ(named.body, "by address");
    EXPECT_EQ(utf8(named.record.host), "127.0.0.1");

    // The WrongHost certificate fails the name check for the literal too, with kWrongName.
    const Outcome wrong = fetch(literal(ServerKind::WrongHost), testConfig(), 60000, 100, false);
    ASSERT_EQ(static_cast<int>(wrong.result), static_cast<int>(Result::Network));
    EXPECT_EQ(wrong.record.securityFlags, secflag::kWrongName);
}

TEST_F(CurlIpv4TransportTest, TestCaIsTrustedOnlyThroughTheExtraCaFile) {
    server().setDefault(okResponse("x"));
    RequestEngineConfig config = testConfig();
    // Cleared, so only the library's own store is consulted, and it does not know the test CA.
    config.extraCaFile.clear();
    const Outcome untrusted = fetch(server().url("/x"), config, 60000, 100, false);
    ASSERT_EQ(static_cast<int>(untrusted.result), static_cast<int>(Result::Network));
    EXPECT_EQ(untrusted.record.securityFlags, secflag::kUntrustedRoot);

    // An extra CA file that cannot be used is a setup failure, not an untrusted server.
    testing::TempDir dir;
    testing::writeFile(dir.path() / "empty.pem", "no certificate here\n");
    // A missing file and a file with no certificate both become a PatchError with a setup message,
    // not an untrusted-root network error.
    for (const auto& file : {dir.path() / "missing.pem", dir.path() / "empty.pem"}) {
        config.extraCaFile = file.string();
        const Outcome outcome = fetch(server().url("/x"), config, 60000, 100, false);
        EXPECT_EQ(static_cast<int>(outcome.result), static_cast<int>(Result::Patch));
        EXPECT_EQ(outcome.message, "无法配置 IPv4 安全请求。");
    }
}

TEST_F(CurlIpv4TransportTest, FailureInsideTheTlsSetUpFailsTheRequestCleanly) {
    // Created before the request and destroyed at the end of the test.
    const testing::FailingTlsSetUp failing;
    server().setDefault(okResponse("never"));
    const Outcome outcome = fetch(server().url("/x"), testConfig(), 60000, 100, false);
    ASSERT_EQ(static_cast<int>(outcome.result), static_cast<int>(Result::Network));
    EXPECT_EQ(outcome.record.systemError, neterr::kSecureFailure);
    EXPECT_EQ(outcome.record.componentError, 58u);  // CURLE_SSL_CERTPROBLEM
    // A failure in TLS setup is not a certificate verdict, so no flags are set.
    EXPECT_EQ(outcome.record.securityFlags, 0u);
    EXPECT_EQ(utf8(outcome.record.lastObservation), "TCP 已连接，TLS 尚未完成");
    EXPECT_TRUE(outcome.body.empty());
    for (const auto& request : server().takeRequests())
        EXPECT_TRUE(request.head.empty());
}

TEST_F(CurlIpv4TransportTest, ConnectionFailures) {
    RequestEngineConfig config = testConfig();
    // The Closed port refuses the connection, which maps to kCannotConnect.
    const Outcome refused =
        fetch(server().url("/x", ServerKind::Closed), config, 60000, 100, false);
    ASSERT_EQ(static_cast<int>(refused.result), static_cast<int>(Result::Network));
    EXPECT_EQ(refused.record.systemError, neterr::kCannotConnect);
    EXPECT_EQ(refused.record.componentError, 7u);
    EXPECT_EQ(utf8(refused.record.lastObservation), "解析或建立 IPv4 连接");

    // TCP is accepted but the TLS handshake never completes.
    config.headerLimitMs = 700;
    // The Silent server accepts TCP but never completes TLS. The 700 ms header limit ends the wait
    // as a timeout, and the connection address is still recorded.
    const Outcome silent = fetch(server().url("/x", ServerKind::Silent), config, 60000, 100, false);
    ASSERT_EQ(static_cast<int>(silent.result), static_cast<int>(Result::Network));
    EXPECT_EQ(silent.record.systemError, neterr::kTimeout);
    EXPECT_EQ(silent.record.componentError, 28u);
    EXPECT_EQ(utf8(silent.record.lastObservation), "TCP 已连接，TLS 尚未完成");
    EXPECT_EQ(utf8(silent.record.connectionAddress), "127.0.0.1");

    // libcurl's own connect limit: resolve + connect limits.
    config = testConfig();
    config.resolveTimeoutMs = 300;
    config.connectTimeoutMs = 300;
    const Outcome connectLimit =
        fetch(server().url("/x", ServerKind::Silent), config, 60000, 100, false);
    // Only the record is checked; the result kind is not asserted here.
    EXPECT_EQ(connectLimit.record.systemError, neterr::kTimeout);
    EXPECT_EQ(connectLimit.record.componentError, 28u);
}

TEST_F(CurlIpv4TransportTest, ProxyFromTheEnvironmentIsNotUsed) {
    // A proxy at the Closed port would refuse every connection, so success proves the request went
    // direct.
    const std::string deadProxy =
        "http://127.0.0.1:" + std::to_string(server().port(ServerKind::Closed));
    ::setenv("https_proxy", deadProxy.c_str(), 1);
    ::setenv("HTTPS_PROXY", deadProxy.c_str(), 1);
    ::setenv("all_proxy", deadProxy.c_str(), 1);
    server().script({okResponse("direct")});
    // The variables are removed right after the fetch and before any ASSERT, so a failing
    // assertion cannot leave them set for later tests.
    const Outcome outcome = fetch(server().url("/x"), testConfig(), 60000, 100, false);
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("all_proxy");
    ASSERT_EQ(static_cast<int>(outcome.result), static_cast<int>(Result::Ok));
    EXPECT_EQ(outcome.body, "direct");
}

TEST_F(CurlIpv4TransportTest, EndlessBodyStopsAtTheLimit) {
    ScriptedResponse endless;
    // The body never ends, so only the size limit can stop the transfer.
    endless.send(httpHead(200)).endless(16384);
    server().script({endless});
    // 256 KiB is 262144 bytes. The sink must end with between 131072 and 262144 bytes.
    constexpr std::uint64_t kLimit = 256 * 1024;
    const Outcome outcome = fetch(server().url("/big"), testConfig(), 60000, kLimit, false);
    ASSERT_EQ(static_cast<int>(outcome.result), static_cast<int>(Result::Patch));
    EXPECT_EQ(outcome.message, "CDN 对象超过允许大小。");
    EXPECT_EQ(utf8(outcome.code), "DL-I001");
    // Everything the sink took fits the limit; the rest was never handed over.
    EXPECT_LE(outcome.body.size(), kLimit);
    EXPECT_GT(outcome.body.size(), kLimit / 2);
}

TEST_F(CurlIpv4TransportTest, ProductiveTimeIsCountedWhileBodyArrives) {
    ScriptedResponse slow;
    // Five one-byte sends at 150 ms gaps.
    slow.send(httpHead(200, {"Content-Length: 5"})).trickle("s", 5, 150);
    server().script({slow});
    const Outcome outcome = fetch(server().url("/slow"), testConfig(), 60000, 100, false);
    ASSERT_EQ(static_cast<int>(outcome.result), static_cast<int>(Result::Ok));
    EXPECT_EQ(outcome.body, "sssss");
    EXPECT_GT(outcome.productiveMs, 0u);
    // Productive time is part of the request's time, so it cannot exceed requestMs.
    EXPECT_LE(outcome.productiveMs, outcome.record.requestMs);
}

TEST_F(CurlIpv4TransportTest, Cancellation) {
    // Already set, so the first request is cancelled before any response.
    std::atomic<bool> cancel{true};
    server().setDefault(okResponse("x"));
    const Outcome before = fetch(server().url("/x"), testConfig(), 60000, 100, false, &cancel);
    ASSERT_EQ(static_cast<int>(before.result), static_cast<int>(Result::Network));
    EXPECT_EQ(before.record.systemError, neterr::kOperationCancelled);

    // Cancelled while the server stalls before its headers.
    ScriptedResponse stall;
    // The 5000 ms pause is far longer than the 300 ms before the flag is set, so the request must
    // notice the flag while waiting.
    stall.pause(5000).send(httpHead(200, {"Content-Length: 0"}));
    server().script({stall});
    // Cleared before the canceller thread starts, so the request begins uncancelled.
    cancel = false;
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    const Outcome during = fetch(server().url("/x"), testConfig(), 60000, 100, false, &cancel);
    // Joined after fetch returns; the thread always finishes its single sleep and store.
    canceller.join();
    ASSERT_EQ(static_cast<int>(during.result), static_cast<int>(Result::Network));
    EXPECT_EQ(during.record.systemError, neterr::kOperationCancelled);
    EXPECT_EQ(utf8(during.record.stage), "IPv4 HTTPS 请求");
    EXPECT_EQ(utf8(during.record.lastObservation), "TLS 已完成，等待响应");
    EXPECT_FALSE(during.record.stageTimings.empty());

    // Cancelled while the body arrives: the sink sets the flag.
    ScriptedResponse slow;
    // Three body bytes first, so the sink runs and can set the flag before the remaining bytes.
    slow.send(httpHead(200, {"Content-Length: 6"}) + "abc").pause(200).send("def");
    server().script({slow});
    cancel = false;
    NetworkFailure record;
    unsigned long long productive = 0;
    const std::u16string url = server().url("/x");
    try {
        // The sink sets the flag on its first call. The request then throws a cancellation that
        // records status 200, since the headers had arrived.
        libcurlRequest(
            url, crackDownloadUrl(url), testConfig(), 60000, 100, false, &cancel,
            [&cancel](const unsigned char*, unsigned int, unsigned long long) { cancel = true; },
            productive, record);
        // Reached only if libcurlRequest returned normally, which would mean the cancellation was
        // missed.
        ADD_FAILURE() << "no exception";
    } catch (const HttpStatusError&) {
        ADD_FAILURE() << "HttpStatusError";
    } catch (const NetworkError& error) {
        EXPECT_EQ(error.failure.systemError, neterr::kOperationCancelled);
        EXPECT_EQ(error.failure.httpStatus, 200u);
    }
}

TEST_F(CurlIpv4TransportTest, SinkFailurePassesUnchanged) {
    server().script({okResponse("data")});
    NetworkFailure record;
    unsigned long long productive = 0;
    const std::u16string url = server().url("/x");
    try {
        // The sink throws on its first call; the PatchError must come out with its message and
        // code unchanged.
        libcurlRequest(
            url, crackDownloadUrl(url), testConfig(), 60000, 100, false, nullptr,
            [](const unsigned char*, unsigned int, unsigned long long) {
                throw PatchError("磁盘空间不足，请释放游戏所在磁盘的空间后重试。", u"DL-D001");
            },
            productive, record);
        // Reached only if the sink's exception was swallowed.
        ADD_FAILURE() << "no exception";
    } catch (const PatchError& error) {
        EXPECT_STREQ(error.what(), "磁盘空间不足，请释放游戏所在磁盘的空间后重试。");
        EXPECT_EQ(utf8(error.diagnosticCode), "DL-D001");
    }
}

}  // namespace
}  // namespace dorevodar

#include "net/curl_common.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "net/network_error.h"
#include "support/tls_test_server.h"

namespace dorevodar::curl {
namespace {

// 2024-02-29T12:00:00Z, a leap day.
constexpr std::int64_t kNow = 1709208000;

TEST(ServerWaitTest, SecondsAndDates) {
    struct Case {
        const char* value;
        std::uint64_t seconds;
        bool understood;
    };
    const Case cases[] = {
        {"120", 120, true},
        {"0", 0, true},
        {"007", 7, true},
        {"18446744073709551615", UINT64_MAX, true},
        // Three forms of HTTP date, ten seconds ahead.
        {"Thu, 29 Feb 2024 12:00:10 GMT", 10, true},
        {"Thursday, 29-Feb-24 12:00:10 GMT", 10, true},
        {"Thu Feb 29 12:00:10 2024", 10, true},
        {"Fri Mar  1 00:00:00 2024", 12 * 3600, true},
        // A date that has passed, or is now, still names a server wait, of 0 seconds.
        {"Thu, 29 Feb 2024 12:00:00 GMT", 0, true},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0, true},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0, true},
        // Not understood.
        {"", 0, false},
        {"18446744073709551616", 0, false},
        {"-5", 0, false},
        {"+5", 0, false},
        {"5 s", 0, false},
        {"1.5", 0, false},
        {"Wed, 29 Feb 2023 12:00:00 GMT", 0, false},  // 2023 has no Feb 29
        {"Thu, 29 Feb 2024 24:00:00 GMT", 0, false},
        {"Thu, 29 Feb 2024 12:00:10 UTC", 0, false},
        {"thu, 29 feb 2024 12:00:10 GMT", 0, false},
        {"Thu, 29 Feb 2024 12:00:10 GMT trailing", 0, false},
        {"soon", 0, false},
    };
    for (const Case& c : cases) {
        const ServerWait wait = parseServerWait(c.value, kNow);
        EXPECT_EQ(wait.seconds, c.seconds) << c.value;
        EXPECT_EQ(wait.understood, c.understood) << c.value;
    }
}

TEST(ServerWaitTest, DateAgainstTheClock) {
    // Far ahead of any clock this test runs on: the difference is large and understood.
    const ServerWait future = parseServerWait("Fri, 01 Jan 2100 00:00:00 GMT");
    EXPECT_TRUE(future.understood);
    EXPECT_GT(future.seconds, 365ull * 24 * 3600);
    const ServerWait past = parseServerWait("Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_TRUE(past.understood);
    EXPECT_EQ(past.seconds, 0u);
}

TEST(HeaderFieldTest, SplitsTrimsAndLowerCases) {
    std::string name;
    std::string value;
    ASSERT_TRUE(splitHeaderField(" Content-LENGTH :\t 42 \r\n", name, value));
    EXPECT_EQ(name, "content-length");
    EXPECT_EQ(value, "42");
    ASSERT_TRUE(splitHeaderField("X-Time: 12:30:00\r\n", name, value));
    EXPECT_EQ(name, "x-time");
    EXPECT_EQ(value, "12:30:00");
    ASSERT_TRUE(splitHeaderField("Empty:\r\n", name, value));
    EXPECT_EQ(value, "");
    EXPECT_FALSE(splitHeaderField("no colon here\r\n", name, value));
}

TEST(CurlResultTest, MapsOntoCompatibleSystemErrors) {
    const std::pair<CURLcode, std::uint32_t> cases[] = {
        {CURLE_OK, 0},
        {CURLE_COULDNT_RESOLVE_HOST, neterr::kNameNotResolved},
        {CURLE_COULDNT_CONNECT, neterr::kCannotConnect},
        {CURLE_PARTIAL_FILE, neterr::kConnectionError},
        {CURLE_GOT_NOTHING, neterr::kConnectionError},
        {CURLE_SEND_ERROR, neterr::kConnectionError},
        {CURLE_RECV_ERROR, neterr::kConnectionError},
        {CURLE_OPERATION_TIMEDOUT, neterr::kTimeout},
        {CURLE_SSL_CONNECT_ERROR, neterr::kSecureFailure},
        {CURLE_SSL_CERTPROBLEM, neterr::kSecureFailure},
        {CURLE_PEER_FAILED_VERIFICATION, neterr::kSecureFailure},
        {CURLE_SSL_CACERT_BADFILE, neterr::kSecureFailure},
        {CURLE_SSL_ISSUER_ERROR, neterr::kSecureFailure},
        {CURLE_ABORTED_BY_CALLBACK, neterr::kOperationCancelled},
        {CURLE_FAILED_INIT, neterr::kInternalError},
        {CURLE_WRITE_ERROR, neterr::kInternalError},
        {CURLE_WEIRD_SERVER_REPLY, neterr::kInternalError},
    };
    for (const auto& [code, expected] : cases) {
        EXPECT_EQ(systemErrorOf(code), expected) << static_cast<int>(code);
    }
}

TEST(CurlGlobalTest, ConcurrentFirstUsesAllSucceed) {
    std::vector<std::thread> threads;
    std::vector<char> results(8, 0);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] { results[i] = ensureGlobalInit() ? 1 : 0; });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const char result : results)
        EXPECT_EQ(result, 1);
    EXPECT_EQ(componentName().substr(0, 8), u"libcurl/");
}

// A plain transfer with `trust` installed; `caInfo` replaces the CA bundle libcurl loads itself
// (standing in for the system's store). Returns the libcurl result and the flags.
std::pair<CURLcode, std::uint32_t> transfer(const std::string& url, const std::string& caInfo,
                                            const std::string& extraCaFile) {
    EXPECT_TRUE(ensureGlobalInit());
    TlsTrust trust;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_CAINFO, caInfo.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    EXPECT_EQ(trust.install(easy, extraCaFile, "localhost"), CURLE_OK);
    const CURLcode result = curl_easy_perform(easy);
    const std::uint32_t flags = securityFlagsOf(easy, result);
    curl_easy_cleanup(easy);
    return {result, flags};
}

TEST(TlsTrustTest, ExtraCaIsTrustedNextToTheLibraryStore) {
    testing::TlsTestServer& server = testing::TlsTestServer::shared();
    server.reset();
    server.setDefault(testing::okResponse("x"));
    const auto url = [&](testing::ServerKind kind) {
        return "https://localhost:" + std::to_string(server.port(kind)) + "/";
    };
    // libcurl's own store holds the other CA, the extra file the test CA: both servers pass.
    EXPECT_EQ(
        transfer(url(testing::ServerKind::Untrusted), server.untrustedCaFile(), server.caFile())
            .first,
        CURLE_OK);
    EXPECT_EQ(
        transfer(url(testing::ServerKind::Valid), server.untrustedCaFile(), server.caFile()).first,
        CURLE_OK);
    // Without the extra file only the store's CA is trusted.
    const auto refused = transfer(url(testing::ServerKind::Valid), server.untrustedCaFile(), "");
    EXPECT_EQ(refused.first, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(refused.second, secflag::kUntrustedRoot);
}

}  // namespace
}  // namespace dorevodar::curl

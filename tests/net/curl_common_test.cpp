#include "net/curl_common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/network_error.h"
#include "support/test_support.h"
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

TEST(ContentRangeTest, OnlyTheExactRestOfTheObjectIsTaken) {
    struct Case {
        const char* value;
        std::uint64_t offset;
        bool rest;
    };
    const Case cases[] = {
        {"bytes 1500-3999/4000", 1500, true},
        {"bytes 3999-3999/4000", 3999, true},
        {"bytes 1500-3999/4000", 1000, false},  // starts elsewhere
        {"bytes 1500-3998/4000", 1500, false},  // stops short of the end
        {"bytes 1500-4999/5000", 1500, false},  // another object's size
        {"bytes 1500-3999/*", 1500, false},     // size not given
        {"bytes */4000", 1500, false},          // an unsatisfied range
        {"octets 1500-3999/4000", 1500, false},
        {"bytes 1500-3999/4000x", 1500, false},
        {"bytes 4000-3999/4000", 4000, false},  // nothing left to ask for
        {"", 1500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(isRestOfObject(c.value, c.offset, 4000), c.rest);
    }
    EXPECT_EQ(rangeFrom(1500), "1500-");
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

struct TransferResult {
    CURLcode install = CURLE_OK;  // what TlsTrust::install returned; no transfer unless OK
    CURLcode result = CURLE_OK;
    std::uint32_t flags = 0;
    bool handshakeStarted = false;
};

// A plain transfer with `trust` installed; `caInfo` stands in for the system's store.
TransferResult tryTransfer(const std::string& url, const std::string& caInfo,
                           const std::string& extraCaFile) {
    EXPECT_TRUE(ensureGlobalInit());
    TransferResult outcome;
    TlsTrust trust;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    outcome.install = trust.install(easy, extraCaFile, "localhost", CaLocations{caInfo, ""});
    if (outcome.install == CURLE_OK) {
        outcome.result = curl_easy_perform(easy);
        outcome.flags = securityFlagsOf(easy, outcome.result);
        outcome.handshakeStarted = trust.handshakeStarted();
    }
    curl_easy_cleanup(easy);
    return outcome;
}

// The same, for a trust set-up that must install.
std::pair<CURLcode, std::uint32_t> transfer(const std::string& url, const std::string& caInfo,
                                            const std::string& extraCaFile) {
    const TransferResult outcome = tryTransfer(url, caInfo, extraCaFile);
    EXPECT_EQ(outcome.install, CURLE_OK);
    return {outcome.result, outcome.flags};
}

std::string serverUrl(testing::ServerKind kind) {
    return "https://localhost:" + std::to_string(testing::TlsTestServer::shared().port(kind)) + "/";
}

TEST(TlsTrustTest, ExtraCaIsTrustedNextToTheLibraryStore) {
    testing::TlsTestServer& server = testing::TlsTestServer::shared();
    server.reset();
    server.setDefault(testing::okResponse("x"));
    const auto url = [&](testing::ServerKind kind) {
        return "https://localhost:" + std::to_string(server.port(kind)) + "/";
    };
    // The system store holds the other CA, the extra file the test CA: both servers pass.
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

// The store is shared by every request of the process, but each request must trust exactly
// what its files say at that moment: a CA file rewritten at the same path between two requests
// (in the same clock tick, with the same length) is read again, a file that became unusable
// fails again, and certificates trusted by an earlier request are not left behind.
TEST(TlsTrustTest, ExtraCaFileRewrittenBetweenRequestsIsTrustedAnew) {
    testing::TlsTestServer& server = testing::TlsTestServer::shared();
    server.reset();
    server.setDefault(testing::okResponse("x"));
    // Both padded to one length, so that only the bytes tell the files apart.
    std::string testCa = testing::readFile(server.caFile());
    std::string otherCa = testing::readFile(server.untrustedCaFile());
    const std::size_t length = std::max(testCa.size(), otherCa.size());
    testCa.resize(length, '\n');
    otherCa.resize(length, '\n');
    testing::TempDir dir;
    const std::string extra = (dir.path() / "extra.pem").string();
    const std::string noSystemStore;

    struct Step {
        const char* what;
        std::optional<std::string> content;  // nullopt: the file is removed
        CURLcode install;
        CURLcode valid;      // transfer to the server of the test CA
        CURLcode untrusted;  // transfer to the server of the other CA
    };
    const Step steps[] = {
        {"test CA", testCa, CURLE_OK, CURLE_OK, CURLE_PEER_FAILED_VERIFICATION},
        {"other CA", otherCa, CURLE_OK, CURLE_PEER_FAILED_VERIFICATION, CURLE_OK},
        {"no certificate", std::string("not a certificate\n"), CURLE_SSL_CACERT_BADFILE, CURLE_OK,
         CURLE_OK},
        {"removed", std::nullopt, CURLE_SSL_CACERT_BADFILE, CURLE_OK, CURLE_OK},
        {"test CA again", testCa, CURLE_OK, CURLE_OK, CURLE_PEER_FAILED_VERIFICATION},
        {"both", testCa + otherCa, CURLE_OK, CURLE_OK, CURLE_OK},
        {"other CA again", otherCa, CURLE_OK, CURLE_PEER_FAILED_VERIFICATION, CURLE_OK},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.content) {
            testing::writeFile(extra, *step.content);
        } else {
            std::filesystem::remove(extra);
        }
        for (int round = 0; round < 2; ++round) {  // the second one meets the cached store
            const TransferResult valid =
                tryTransfer(serverUrl(testing::ServerKind::Valid), noSystemStore, extra);
            const TransferResult untrusted =
                tryTransfer(serverUrl(testing::ServerKind::Untrusted), noSystemStore, extra);
            EXPECT_EQ(valid.install, step.install);
            EXPECT_EQ(untrusted.install, step.install);
            if (step.install != CURLE_OK)
                continue;
            EXPECT_EQ(valid.result, step.valid);
            EXPECT_EQ(untrusted.result, step.untrusted);
            EXPECT_EQ(valid.flags, valid.result == CURLE_OK ? 0 : secflag::kUntrustedRoot);
            EXPECT_EQ(untrusted.flags, untrusted.result == CURLE_OK ? 0 : secflag::kUntrustedRoot);
        }
    }
}

// A system store that cannot be loaded fails the transfer where libcurl's own loading failed
// it: when TLS is set up, with its CA file result, before the handshake.
TEST(TlsTrustTest, UnreadableSystemStoreFailsTheTransfer) {
    testing::TlsTestServer& server = testing::TlsTestServer::shared();
    server.reset();
    server.setDefault(testing::okResponse("x"));
    testing::TempDir dir;
    testing::writeFile(dir.path() / "empty.pem", "no certificate here\n");
    for (const auto& system : {dir.path() / "missing.pem", dir.path() / "empty.pem"}) {
        const TransferResult outcome =
            tryTransfer(serverUrl(testing::ServerKind::Valid), system.string(), server.caFile());
        EXPECT_EQ(outcome.install, CURLE_OK) << system;
        EXPECT_EQ(outcome.result, CURLE_SSL_CACERT_BADFILE) << system;
        EXPECT_FALSE(outcome.handshakeStarted) << system;
    }
    // Once the file is there, the next request trusts it.
    testing::writeFile(dir.path() / "missing.pem", testing::readFile(server.untrustedCaFile()));
    EXPECT_EQ(transfer(serverUrl(testing::ServerKind::Untrusted),
                       (dir.path() / "missing.pem").string(), server.caFile())
                  .first,
              CURLE_OK);
}

// Requests on several threads at once, each with its own extra CA file, more files than stores
// are kept: stores are built, shared, dropped from the cache and released while other threads
// verify against them.
TEST(TlsTrustTest, ConcurrentRequestsWithChangingStores) {
    testing::TlsTestServer& server = testing::TlsTestServer::shared();
    server.reset();
    server.setDefault(testing::okResponse("x"));
    testing::TempDir dir;
    const std::string testCa = testing::readFile(server.caFile());
    constexpr int kThreads = 6;
    constexpr int kRequests = 4;
    std::vector<std::string> files;
    for (int i = 0; i < kThreads; ++i) {
        // The same certificate, in files that differ: each makes a store of its own.
        files.push_back((dir.path() / ("extra" + std::to_string(i) + ".pem")).string());
        testing::writeFile(files.back(), testCa + std::string(static_cast<std::size_t>(i), '\n'));
    }
    std::vector<std::vector<CURLcode>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRequests; ++r) {
                const auto kind =
                    r % 2 == 0 ? testing::ServerKind::Valid : testing::ServerKind::Untrusted;
                results[static_cast<std::size_t>(i)].push_back(
                    tryTransfer(serverUrl(kind), "", files[static_cast<std::size_t>(i)]).result);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const auto& perThread : results) {
        ASSERT_EQ(perThread.size(), static_cast<std::size_t>(kRequests));
        for (int r = 0; r < kRequests; ++r) {
            EXPECT_EQ(perThread[static_cast<std::size_t>(r)],
                      r % 2 == 0 ? CURLE_OK : CURLE_PEER_FAILED_VERIFICATION);
        }
    }
}

}  // namespace
}  // namespace dorevodar::curl

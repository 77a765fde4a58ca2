/*
 * Table-driven tests for three URL helpers. crackDownloadUrl splits a UTF-16 HTTPS URL into host,
 * path and port, or throws an error whose message, read through patchErrorOf, names the first rule
 * the URL breaks. requireAllowedHost accepts a host only if it equals an allow-list entry after
 * ASCII case folding. downloadUrlToUtf8 converts the URL to UTF-8 and refuses empty input or
 * unpaired surrogates. Each case runs under a SCOPED_TRACE, and shown keeps control units in a URL
 * readable in failure output.
 */
#include "net/download_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/patch_error.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

using testing::patchErrorOf;
using testing::utf8;

// Expected refusal texts. The tables compare them with EXPECT_EQ as whole strings, so the wording
// in the code under test and here must stay identical.
constexpr const char* kMalformed = "下载地址格式无效。";
constexpr const char* kNotHttps = "更新器只允许 HTTPS 下载。";
constexpr const char* kCredentials = "更新下载地址不允许包含登录凭据。";
constexpr const char* kHostNotAllowed = "下载地址不属于允许的 CDN 主机。";
constexpr const char* kBadEncoding = "下载地址编码无效。";

// Readable form of a URL in traces: control units as \xNN.
std::string shown(std::u16string_view text) {
    std::u16string printable;
    for (char16_t c : text) {
        // Only C0 controls and DEL are escaped; every other unit, non-ASCII included, is kept and
        // left to utf8. So a tab becomes the four characters \x09, while Chinese path text prints
        // as itself.
        if (c < 0x20 || c == 0x7F) {
            const char* hex = "0123456789ABCDEF";
            printable += u"\\x";
            // The unit is below 0x20 here, so its high nibble (c >> 4) and low nibble (c & 0xF)
            // index the digit table directly: 0x1B gives hex[1] and hex[11], printed as \x1B.
            printable += static_cast<char16_t>(hex[c >> 4]);
            printable += static_cast<char16_t>(hex[c & 0xF]);
        } else {
            printable += c;
        }
    }
    return utf8(printable);
}

// ---------------------------------------------------------------------------------------------
// crackDownloadUrl

TEST(CrackDownloadUrlTest, SplitsHttpsUrls) {
    // One accepted URL and the parts expected from it; the port is the numeric value after
    // parsing, not its text.
    struct Case {
        std::u16string url;
        std::u16string host;
        std::u16string path;
        std::uint16_t port;
    };
    // The port defaults to 443 and accepts 1 to 65535 with leading zeros (08443 gives 8443). A
    // missing path becomes "/", also when a query or fragment follows the host directly. Host
    // case, brackets, a trailing dot, percent escapes and non-ASCII text are kept as written. The
    // path keeps query, fragment, dot segments and escapes undecoded. An "@" or ":" inside the
    // path or query is not userinfo.
    const Case cases[] = {
        {u"https://localhost/manifest.json", u"localhost", u"/manifest.json", 443},
        {u"https://LOCALHOST/manifest.json", u"LOCALHOST", u"/manifest.json", 443},
        {u"HTTPS://cdn.example.com/a", u"cdn.example.com", u"/a", 443},
        {u"hTtPs://cdn.example.com/a", u"cdn.example.com", u"/a", 443},
        {u"https://localhost:8443/manifest.json", u"localhost", u"/manifest.json", 8443},
        {u"https://localhost:443/x", u"localhost", u"/x", 443},
        {u"https://localhost:1/x", u"localhost", u"/x", 1},
        {u"https://localhost:65535/x", u"localhost", u"/x", 65535},
        {u"https://localhost:08443/x", u"localhost", u"/x", 8443},
        {u"https://localhost", u"localhost", u"/", 443},
        {u"https://localhost:8443", u"localhost", u"/", 8443},
        {u"https://localhost/", u"localhost", u"/", 443},
        {u"https://localhost/manifest.json?pair=7f3a", u"localhost", u"/manifest.json?pair=7f3a",
         443},
        {u"https://localhost/a?b#c", u"localhost", u"/a?b#c", 443},
        {u"https://localhost/a#b?c", u"localhost", u"/a#b?c", 443},
        {u"https://localhost?pair=1", u"localhost", u"/?pair=1", 443},
        {u"https://localhost:8443#top", u"localhost", u"/#top", 8443},
        {u"https://localhost//x/../y/%2e%2E/a%20b", u"localhost", u"//x/../y/%2e%2E/a%20b", 443},
        {u"https://localhost/a b/\u6587\u4EF6", u"localhost", u"/a b/\u6587\u4EF6", 443},
        {u"https://localhost/a@b:c", u"localhost", u"/a@b:c", 443},
        {u"https://localhost?x=@evil.example", u"localhost", u"/?x=@evil.example", 443},
        {u"https://localhost./x", u"localhost.", u"/x", 443},
        {u"https://127.0.0.1:8443/x", u"127.0.0.1", u"/x", 8443},
        {u"https://[::1]:8443/x", u"[::1]", u"/x", 8443},
        {u"https://[::1]", u"[::1]", u"/", 443},
        {u"https://[2001:DB8::ffff:192.0.2.1]/x", u"[2001:DB8::ffff:192.0.2.1]", u"/x", 443},
        {u"https://[1:2:3:4:5:6:7:8]/x", u"[1:2:3:4:5:6:7:8]", u"/x", 443},
        {u"https://[::]/x", u"[::]", u"/x", 443},
        {u"https://\u4F8B\u5B50.\u6D4B\u8BD5/x", u"\u4F8B\u5B50.\u6D4B\u8BD5", u"/x", 443},
        {u"https://xn--fsqu00a.xn--0zwm56d/x", u"xn--fsqu00a.xn--0zwm56d", u"/x", 443},
        {u"https://local%2Dhost/x", u"local%2Dhost", u"/x", 443},
        // An "@" with nothing before it carries no credentials.
        {u"https://@localhost/x", u"localhost", u"/x", 443},
        {u"https://:@localhost/x", u"localhost", u"/x", 443},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.url));
        const UrlParts parts = crackDownloadUrl(c.url);
        // Host and path are compared as UTF-8 strings so a mismatch prints as text rather than as
        // UTF-16 code units.
        EXPECT_EQ(utf8(parts.host), utf8(c.host));
        EXPECT_EQ(utf8(parts.path), utf8(c.path));
        EXPECT_EQ(parts.port, c.port);
    }
}

TEST(CrackDownloadUrlTest, RefusesWithTheFirstFailingRule) {
    struct Case {
        std::u16string url;
        const char* message;
    };
    const Case cases[] = {
        // Not a URL.
        {u"", kMalformed},
        {u"localhost/manifest.json", kMalformed},
        {u"https:/localhost/x", kMalformed},
        {u"https:localhost", kMalformed},
        {u"https//localhost/x", kMalformed},
        {u"://localhost/x", kMalformed},
        {u"1https://localhost/x", kMalformed},
        {u"ht tps://localhost/x", kMalformed},
        {u"/manifest.json", kMalformed},
        // No host, or a bad one.
        {u"https://", kMalformed},
        {u"https:///x", kMalformed},
        {u"https://?x", kMalformed},
        {u"https://:443/x", kMalformed},
        {u"https://user@/x", kMalformed},
        {u"https://local host/x", kMalformed},
        {u"https://localhost\\evil.example/x", kMalformed},
        {u"https://local%zzhost/x", kMalformed},
        {u"https://localhost%2/x", kMalformed},
        {u"https://local[host]/x", kMalformed},
        {u"https://local\"host/x", kMalformed},
        {u"https://[::1/x", kMalformed},
        {u"https://[::1]x/", kMalformed},
        {u"https://[::1]:/x", kMalformed},
        {u"https://[]/x", kMalformed},
        {u"https://[localhost]/x", kMalformed},
        {u"https://[1:2:3:4:5:6:7:8:9]/x", kMalformed},
        {u"https://[1:2:3:4:5:6:7]/x", kMalformed},
        {u"https://[1::2::3]/x", kMalformed},
        {u"https://[12345::1]/x", kMalformed},
        {u"https://[:1]/x", kMalformed},
        {u"https://[1:]/x", kMalformed},
        {u"https://[::1.2.3]/x", kMalformed},
        {u"https://[::256.1.1.1]/x", kMalformed},
        {u"https://[::01.1.1.1]/x", kMalformed},
        {u"https://[fe80::1%25eth0]/x", kMalformed},
        // A bad port.
        {u"https://localhost:/x", kMalformed},
        {u"https://localhost:0/x", kMalformed},
        {u"https://localhost:65536/x", kMalformed},
        {u"https://localhost:99999999999999999999/x", kMalformed},
        {u"https://localhost:80a/x", kMalformed},
        {u"https://localhost:-1/x", kMalformed},
        {u"https://localhost:+443/x", kMalformed},
        {u"https://localhost:443:443/x", kMalformed},
        {u"https://localhost:\uFF18\uFF14/x", kMalformed},  // fullwidth digits are no digits
        // Control characters anywhere: cut short or silently dropped by other parsers.
        {std::u16string(u"https://localhost/a\0b", 21), kMalformed},
        {std::u16string(u"https://localhost\0.evil.example/x", 33), kMalformed},
        {u"https://local\thost/x", kMalformed},
        {u"https://localhost/a\r\nHost: evil.example", kMalformed},
        {u"https://localhost/a\x7F", kMalformed},
        {u"https://localhost/a\x1B", kMalformed},
        // Malformed comes before the scheme rule, the scheme rule before credentials.
        {u"ftp://localhost:99999/x", kMalformed},
        {u"https://user:pw@localhost:bad/x", kMalformed},
        {u"http://localhost/manifest.json", kNotHttps},
        {u"HTTP://localhost/manifest.json", kNotHttps},
        {u"ftp://localhost/manifest.json", kNotHttps},
        {u"file://localhost/etc/passwd", kNotHttps},
        {u"httpsx://localhost/x", kNotHttps},
        {u"http+s://localhost/x", kNotHttps},
        {u"https1://localhost/x", kNotHttps},
        {u"wss://localhost/x", kNotHttps},
        {u"http://user:pw@localhost/x", kNotHttps},
        {u"https://user@localhost/x", kCredentials},
        {u"https://user:pw@localhost/x", kCredentials},
        {u"https://user:@localhost/x", kCredentials},
        {u"https://:pw@localhost/x", kCredentials},
        {u"https://localhost@evil.example/x", kCredentials},
        {u"https://a@b@localhost/x", kCredentials},
        {u"https://user:pw@[::1]:8443/x", kCredentials},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.url));
        // Each case is expected to throw; only the message is compared, not how far parsing got
        // before it failed.
        EXPECT_EQ(patchErrorOf([&] { crackDownloadUrl(c.url); }), c.message);
    }
}

// ---------------------------------------------------------------------------------------------
// requireAllowedHost

TEST(RequireAllowedHostTest, AcceptsOnlyListedHostsIgnoringAsciiCase) {
    // Cases hold the allow list by pointer so one table can pair hosts with lists of different
    // sizes, including the empty one.
    const std::vector<std::u16string> one = {u"cdn.example.com"};
    const std::vector<std::u16string> two = {u"cdn.example.com", u"Backup.Example.NET"};
    struct Case {
        std::u16string host;
        const std::vector<std::u16string>* allowed;
        bool accepted;
    };
    const std::vector<std::u16string> ipv6 = {u"[::1]"};
    const std::vector<std::u16string> unicode = {u"\u00E4.example"};
    const std::vector<std::u16string> none;
    // Matching is whole-string equality after folding ASCII letters only. There is no suffix,
    // prefix or subdomain match, and a trailing dot or a fullwidth dot makes the host differ. An
    // IPv6 literal must be spelled exactly as listed, and an upper-case non-ASCII letter does not
    // fold to its lower-case entry. An xn-- spelling does not match a Unicode entry. An empty host
    // and an empty list are both refused.
    const Case cases[] = {
        {u"cdn.example.com", &one, true},
        {u"CDN.EXAMPLE.COM", &one, true},
        {u"Cdn.Example.Com", &one, true},
        {u"backup.example.net", &two, true},
        {u"cdn.example.com.", &one, false},
        {u"www.cdn.example.com", &one, false},
        {u"example.com", &one, false},
        {u"cdn.example.co", &one, false},
        {u"cdn.example.comm", &one, false},
        {u"backup.example.net", &one, false},
        {u"192.0.2.1", &one, false},
        {u"", &one, false},
        {u"cdn.example.com", &none, false},
        {u"[::1]", &ipv6, true},
        {u"[0:0:0:0:0:0:0:1]", &ipv6, false},
        {u"\u00E4.example", &unicode, true},
        {u"\u00C4.example", &unicode, false},  // only ASCII letters are folded
        {u"xn--4ca.example", &unicode, false},
        {u"cdn.example.com\uFF0E", &one, false},
        {u"cdn\uFF0Eexample.com", &one, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.host));
        if (c.accepted) {
            EXPECT_NO_THROW(requireAllowedHost(c.host, *c.allowed));
        } else {
            EXPECT_EQ(patchErrorOf([&] { requireAllowedHost(c.host, *c.allowed); }),
                      kHostNotAllowed);
        }
    }
}

TEST(RequireAllowedHostTest, ChecksTheHostAsCracked) {
    const std::vector<std::u16string> allowed = {u"localhost"};
    // Cracking first means only the host part reaches the check. "@evil.example" after "?" or "#"
    // is ignored, and LOCALHOST with a port and query passes by case folding. The trailing-dot,
    // suffix, IP-literal and percent-escape cases fail because the host is compared exactly as
    // cracked, with escapes undecoded.
    const auto check = [&](std::u16string_view url) {
        requireAllowedHost(crackDownloadUrl(url).host, allowed);
    };
    EXPECT_NO_THROW(check(u"https://LOCALHOST:8443/manifest.json?pair=1"));
    EXPECT_NO_THROW(check(u"https://localhost?x=@evil.example"));
    EXPECT_NO_THROW(check(u"https://localhost#@evil.example"));
    EXPECT_EQ(patchErrorOf([&] { check(u"https://localhost./x"); }), kHostNotAllowed);
    EXPECT_EQ(patchErrorOf([&] { check(u"https://evil.example/localhost"); }), kHostNotAllowed);
    EXPECT_EQ(patchErrorOf([&] { check(u"https://localhost.evil.example/x"); }), kHostNotAllowed);
    EXPECT_EQ(patchErrorOf([&] { check(u"https://127.0.0.1/x"); }), kHostNotAllowed);
    EXPECT_EQ(patchErrorOf([&] { check(u"https://local%68ost/x"); }), kHostNotAllowed);
}

// ---------------------------------------------------------------------------------------------
// downloadUrlToUtf8

TEST(DownloadUrlToUtf8Test, ConvertsValidUtf16Exactly) {
    EXPECT_EQ(downloadUrlToUtf8(u"https://localhost/manifest.json?pair=1"),
              "https://localhost/manifest.json?pair=1");
    // A character outside the BMP arrives as a surrogate pair and must come out as a single
    // four-byte sequence.
    EXPECT_EQ(downloadUrlToUtf8(u"https://localhost/\u6587\u4EF6/\U0001F600"),
              "https://localhost/\xE6\x96\x87\xE4\xBB\xB6/\xF0\x9F\x98\x80");
}

TEST(DownloadUrlToUtf8Test, RefusesEmptyAndUnpairedSurrogates) {
    // Refused inputs: the empty string, a high surrogate at the end, and a low surrogate with no
    // high one before it. Also refused are a high surrogate followed by another high one, even
    // though a valid pair comes next, and a lone low surrogate as the whole string.
    for (const std::u16string& url : {
             std::u16string(),
             std::u16string(u"https://localhost/\xD800"),
             std::u16string(u"https://localhost/\xDC00x"),
             std::u16string(u"https://localhost/\xD83D\xD83D\xDE00"),
             std::u16string(u"\xDFFF"),
         }) {
        // The trace shows only the length, since these inputs cannot be printed as text.
        SCOPED_TRACE(url.size());
        EXPECT_EQ(patchErrorOf([&] { downloadUrlToUtf8(url); }), kBadEncoding);
    }
}

}  // namespace
}  // namespace dorevodar

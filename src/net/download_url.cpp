#include "net/download_url.h"

#include <optional>

#include "core/patch_error.h"
#include "core/text.h"

namespace dorevodar {
namespace {

constexpr const char* kMalformed = "下载地址格式无效。";
constexpr const char* kNotHttps = "更新器只允许 HTTPS 下载。";
constexpr const char* kCredentials = "更新下载地址不允许包含登录凭据。";
constexpr const char* kHostNotAllowed = "下载地址不属于允许的 CDN 主机。";
constexpr const char* kBadEncoding = "下载地址编码无效。";

constexpr std::uint16_t kHttpsDefaultPort = 443;

// The components of a URL of the form scheme "://" [userinfo "@"] host [":" port] rest.
struct UrlComponents {
    std::u16string_view scheme;
    std::u16string_view userName;
    std::u16string_view password;
    std::u16string_view host;
    std::u16string_view rest;  // path, query and fragment as written
    std::optional<std::uint16_t> port;
};

bool isAsciiAlpha(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool isAsciiDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}
bool isHexDigit(char16_t c) {
    return isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

bool isValidScheme(std::u16string_view scheme) {
    if (scheme.empty() || !isAsciiAlpha(scheme.front()))
        return false;
    for (char16_t c : scheme) {
        if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != u'+' && c != u'-' && c != u'.') {
            return false;
        }
    }
    return true;
}

// A registered name: unreserved and sub-delimiter characters, percent escapes, and any
// non-ASCII unit (international names are kept as written, never converted).
bool isValidRegName(std::u16string_view host) {
    if (host.empty())
        return false;
    constexpr std::u16string_view kAllowedPunctuation = u"-._~!$&'()*+,;=";
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char16_t c = host[i];
        if (c >= 0x80 || isAsciiAlpha(c) || isAsciiDigit(c))
            continue;
        if (kAllowedPunctuation.find(c) != std::u16string_view::npos)
            continue;
        if (c == u'%' && i + 2 < host.size() && isHexDigit(host[i + 1]) &&
            isHexDigit(host[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

bool isDecOctet(std::u16string_view text) {
    if (text.empty() || text.size() > 3)
        return false;
    if (text.size() > 1 && text.front() == u'0')
        return false;
    unsigned value = 0;
    for (char16_t c : text) {
        if (!isAsciiDigit(c))
            return false;
        value = value * 10 + (c - u'0');
    }
    return value <= 255;
}

bool isIpv4Address(std::u16string_view text) {
    for (int octet = 0; octet < 4; ++octet) {
        const std::size_t dot = text.find(u'.');
        if ((octet < 3) != (dot != std::u16string_view::npos))
            return false;
        if (!isDecOctet(text.substr(0, dot)))
            return false;
        if (octet < 3)
            text.remove_prefix(dot + 1);
    }
    return true;
}

// An IPv6 address as written between the brackets of a URL host: eight groups of one to four
// hexadecimal digits, at most one "::" standing for one or more zero groups, optionally ending
// in a dotted IPv4 address that counts as two groups.
bool isIpv6Address(std::u16string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    int groups = 0;
    bool compressed = false;
    if (text.starts_with(u"::")) {
        compressed = true;
        i = 2;
    } else if (text.empty() || text.front() == u':') {
        return false;
    }
    while (i < n) {
        const std::size_t start = i;
        while (i < n && isHexDigit(text[i]) && i - start < 5)
            ++i;
        if (i < n && text[i] == u'.') {
            if (!isIpv4Address(text.substr(start)))
                return false;
            groups += 2;
            break;
        }
        if (i == start || i - start > 4)
            return false;
        ++groups;
        if (i == n)
            break;
        if (text[i] != u':')
            return false;
        ++i;
        if (i < n && text[i] == u':') {
            if (compressed)
                return false;
            compressed = true;
            ++i;
        } else if (i == n) {
            return false;  // a lone trailing ":"
        }
    }
    return compressed ? groups <= 7 : groups == 8;
}

std::optional<std::uint16_t> parsePort(std::u16string_view text) {
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char16_t c : text) {
        if (!isAsciiDigit(c))
            return std::nullopt;
        value = value * 10 + (c - u'0');
        if (value > 65535)
            return std::nullopt;
    }
    if (value == 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Splits by the generic URL syntax. Control characters are refused anywhere: libcurl receives
// the URL as a C string (a NUL would cut it short) and URL parsers disagree about tabs and line
// breaks (some drop them silently), so such a URL could reach another address than the one
// checked here.
std::optional<UrlComponents> splitUrl(std::u16string_view url) {
    for (char16_t c : url) {
        if (c < 0x20 || c == 0x7F)
            return std::nullopt;
    }

    UrlComponents parts;
    const std::size_t colon = url.find(u':');
    if (colon == std::u16string_view::npos || url.substr(colon, 3) != u"://")
        return std::nullopt;
    parts.scheme = url.substr(0, colon);
    if (!isValidScheme(parts.scheme))
        return std::nullopt;

    std::u16string_view afterScheme = url.substr(colon + 3);
    const std::size_t authorityEnd = afterScheme.find_first_of(u"/?#");
    std::u16string_view authority = afterScheme.substr(0, authorityEnd);
    parts.rest = authorityEnd == std::u16string_view::npos ? std::u16string_view()
                                                           : afterScheme.substr(authorityEnd);

    // A user name cannot hold an unescaped "@", so the host starts after the last one.
    const std::size_t at = authority.rfind(u'@');
    if (at != std::u16string_view::npos) {
        const std::u16string_view userInfo = authority.substr(0, at);
        const std::size_t separator = userInfo.find(u':');
        parts.userName = userInfo.substr(0, separator);
        if (separator != std::u16string_view::npos)
            parts.password = userInfo.substr(separator + 1);
        authority.remove_prefix(at + 1);
    }

    std::u16string_view portText;
    bool hasPort = false;
    if (authority.starts_with(u'[')) {
        const std::size_t close = authority.find(u']');
        if (close == std::u16string_view::npos)
            return std::nullopt;
        if (!isIpv6Address(authority.substr(1, close - 1)))
            return std::nullopt;
        parts.host = authority.substr(0, close + 1);
        const std::u16string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != u':')
                return std::nullopt;
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        const std::size_t portColon = authority.find(u':');
        parts.host = authority.substr(0, portColon);
        if (!isValidRegName(parts.host))
            return std::nullopt;
        if (portColon != std::u16string_view::npos) {
            hasPort = true;
            portText = authority.substr(portColon + 1);
        }
    }
    if (hasPort) {
        parts.port = parsePort(portText);
        if (!parts.port)
            return std::nullopt;
    }
    return parts;
}

}  // namespace

UrlParts crackDownloadUrl(std::u16string_view url) {
    const auto components = splitUrl(url);
    if (!components)
        throw PatchError(kMalformed);
    if (!equalUpperAscii(components->scheme, u"https"))
        throw PatchError(kNotHttps);
    if (!components->userName.empty() || !components->password.empty()) {
        throw PatchError(kCredentials);
    }

    UrlParts parts;
    parts.host = components->host;
    // The request target of an HTTP request must start with "/", also when the URL goes
    // straight from the host to its query ("https://host?x").
    if (!components->rest.starts_with(u'/'))
        parts.path = u"/";
    parts.path += components->rest;
    parts.port = components->port.value_or(kHttpsDefaultPort);
    return parts;
}

void requireAllowedHost(std::u16string_view host, const std::vector<std::u16string>& allowed) {
    for (const std::u16string& entry : allowed) {
        if (equalUpperAscii(host, entry))
            return;
    }
    throw PatchError(kHostNotAllowed);
}

std::string downloadUrlToUtf8(std::u16string_view url) {
    auto converted = utf16ToUtf8(url);
    if (!converted)
        throw PatchError(kBadEncoding);
    return std::move(*converted);
}

std::u16string cdnOrigin(std::u16string_view host, std::uint16_t port) {
    std::u16string origin = u"https://";
    origin += host;
    if (port != 443) {
        origin += u':';
        origin += asciiToUtf16(std::to_string(port));
    }
    return origin;
}

}  // namespace dorevodar

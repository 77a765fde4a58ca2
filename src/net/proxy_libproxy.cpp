// The Linux system transport's desktop proxy lookup through libproxy, which reads the proxy
// environment variables, GNOME and KDE settings, configuration scripts and WPAD the same way the
// desktop's own programs do.
#include <proxy.h>

#include <cstddef>
#include <memory>
#include <mutex>

#include "net/system_proxy.h"

namespace dorevodar {
namespace {

// One factory for the whole process: it caches downloaded configuration scripts, and its lookups
// are thread-safe. It is never freed, because a lookup on another thread may still be running
// while the process exits.
pxProxyFactory* processFactory() {
    static std::once_flag once;
    static pxProxyFactory* factory = nullptr;
    std::call_once(once, [] { factory = px_proxy_factory_new(); });
    return factory;
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The scheme libcurl is given for an answer's scheme, or nothing for kinds that cannot be used.
// "socks" without a version means "version 5 first"; libcurl's socks5 is the closest it has.
// A TLS connection to the proxy itself is not offered: the certificate checks of the transport
// are set up for the CDN host, not for a proxy.
const char* curlSchemeFor(std::string_view scheme) {
    if (scheme == "http")
        return "http";
    if (scheme == "socks" || scheme == "socks5")
        return "socks5";
    if (scheme == "socks5h")
        return "socks5h";
    if (scheme == "socks4")
        return "socks4";
    if (scheme == "socks4a")
        return "socks4a";
    return nullptr;
}

bool isPlainText(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F)
            return false;
    }
    return true;
}

}  // namespace

SystemProxy chooseSystemProxy(const std::vector<std::string>& answers) {
    SystemProxy result;
    if (answers.empty())
        return result;
    for (const std::string& answer : answers) {
        const std::size_t separator = answer.find("://");
        if (separator == std::string::npos || separator == 0)
            continue;
        std::string scheme;
        for (char c : std::string_view(answer).substr(0, separator))
            scheme += asciiLower(c);
        const std::string_view rest = std::string_view(answer).substr(separator + 3);
        if (scheme == "direct") {
            result.kind = SystemProxy::Kind::kDirect;
            return result;
        }
        const char* curlScheme = curlSchemeFor(scheme);
        if (curlScheme == nullptr || rest.empty() || rest.front() == '/' || !isPlainText(rest)) {
            continue;
        }
        result.kind = SystemProxy::Kind::kProxy;
        result.proxyUrl = std::string(curlScheme) + "://" + std::string(rest);
        return result;
    }
    result.kind = SystemProxy::Kind::kUnusable;
    result.proxyUrl = answers.front();
    return result;
}

SystemProxy systemProxyFor(std::string_view url) {
    pxProxyFactory* factory = processFactory();
    if (factory == nullptr)
        return SystemProxy{};
    const std::string address(url);
    struct FreeProxies {
        void operator()(char** list) const { px_proxy_factory_free_proxies(list); }
    };
    const std::unique_ptr<char*[], FreeProxies> proxies(
        px_proxy_factory_get_proxies(factory, address.c_str()));
    if (proxies == nullptr)
        return SystemProxy{};
    std::vector<std::string> answers;
    for (char** entry = proxies.get(); *entry != nullptr; ++entry)
        answers.emplace_back(*entry);
    return chooseSystemProxy(answers);
}

}  // namespace dorevodar

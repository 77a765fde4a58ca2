// The desktop's proxy for one address: what the user configured for their session (environment
// variables, desktop settings, a configuration script, automatic discovery), reduced to one
// answer the HTTPS transport can act on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorevodar {

struct SystemProxy {
    enum class Kind {
        kDirect,       // no proxy for this address
        kProxy,        // go through `proxyUrl`
        kUnavailable,  // the configuration could not be read at all
        kUnusable,     // it was read, but names only proxies of a kind that cannot be used
    };
    Kind kind = Kind::kUnavailable;
    // kProxy: "scheme://[user:password@]host:port" with a scheme libcurl understands (http,
    // socks4, socks4a, socks5, socks5h). kUnusable: the first entry of the answer, for diagnosis.
    std::string proxyUrl;
};

// url: the UTF-8 address to be fetched. Blocks while the configuration is read (a configuration
// script may have to be downloaded first); safe to call from several threads at once.
SystemProxy systemProxyFor(std::string_view url);

// The decision for an answer list in order of preference ("direct://", "http://host:port",
// "socks5://host:port", ...): the first entry that is direct or a usable proxy wins; entries of
// other kinds are skipped. An empty list counts as unavailable.
SystemProxy chooseSystemProxy(const std::vector<std::string>& answers);

}  // namespace dorevodar

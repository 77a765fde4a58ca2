// Download URL policy: HTTPS only, no credentials, the host one of the allowed CDN hosts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorevodar {

struct UrlParts {
    std::u16string host;  // as written in the URL
    std::u16string path;  // path plus query and fragment as written; "/" when both are empty
    std::uint16_t port = 443;
};

// url: the whole string (embedded NULs included) is parsed.
UrlParts crackDownloadUrl(std::u16string_view url);
// host: from crackDownloadUrl; allowed: the configured CDN hosts, compared ignoring ASCII case.
void requireAllowedHost(std::u16string_view host, const std::vector<std::u16string>& allowed);
// Strict UTF-8 form of the URL for libcurl.
std::string downloadUrlToUtf8(std::u16string_view url);
// The root of every CDN address: "https://" + host, with ":" + port when the port is not 443.
std::u16string cdnOrigin(std::u16string_view host, std::uint16_t port);

}  // namespace dorevodar
